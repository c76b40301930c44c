// xpmtool: shared pieces of the subcommands.
#ifndef XPMTOOL_TOOL_H
#define XPMTOOL_TOOL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "xpmhost.h"

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// "FLT_ERR_READ" for -7; null for a value outside the list.
const char* ResultName(int32_t code);
// The plain-words meaning of a result code; for a value outside the list,
// what it means for the operation (a host operation's own result).
std::string ResultMeaning(int32_t code, const char* operation);
// "the pixel data ends early or uses an undefined key (FLT_ERR_READ, -7)"
std::string ResultText(int32_t code, const char* operation);

// `text` as a terminal may show it: control characters (and on POSIX the
// backslash) escaped as `ls -b` does ("\n", "\033", "\\"); on POSIX bytes
// that are not UTF-8 and C1 control characters as octal escapes too.
std::string Printable(const std::string& text);

// Where the lines of the tool go: messages (stream 2, stderr) and results
// (stream 1, stdout). Normally to the streams, above a progress line; a
// batch worker sends them to its parent instead. `text` is whole lines.
using LineWriter = void (*)(int stream, const std::string& text);
void SetLineWriter(LineWriter writer);  // null: back to the streams
void WriteLines(int stream, const std::string& text);
// Writes out what standard output holds at the end of a command: `status`,
// or kExitFailure after "xpmtool: write error: ..." when standard output
// could not take it (a full device, a closed descriptor); a closed pipe
// ends the process quietly.
int FinishStandardOutput(int status);

// Prints "xpmtool: FILE: MESSAGE" (or "xpmtool: MESSAGE" without a file) to
// stderr, with control characters escaped. A message that cannot be written
// (a closed stderr) is dropped.
void PrintError(const std::string& file, const std::string& message);
// Prints a usage error and the hint to --help; returns kExitUsage.
int UsageError(const char* subcommand, const std::string& message);

// The rules the module is opened with: --rules module|x11 on every command,
// else XPMFILTER_RULES, else the X11 rules. ParseArgs sets them.
XpmRules ToolRules();
// Takes "--rules RULES" or "--rules=RULES" at argv[*at] (before the command
// or among a command's options), advancing *at past it. 1 when taken; 0
// when argv[*at] is not the option; -1 after a usage error, which it has
// printed (`subcommand` names the command, or null).
int TakeRulesOption(const char* subcommand, int argc, char** argv, int* at);
// The option's lines in every command's help.
#define XPMTOOL_RULES_HELP                                                            \
    "  --rules RULES        read and write XPM files by these rules: x11 (as X11\n"   \
    "                       programs, gdk-pixbuf, ImageMagick and Pillow read and\n"  \
    "                       write them) or module (the module's own: its 234 color\n" \
    "                       names, None as written, byte keys above 256 colors);\n"   \
    "                       default from XPMFILTER_RULES, else x11\n"

// "info failed: MEANING (NAME, CODE)", and for a values line whose numbers
// do not fit the module's fields, which of them and its range.
std::string InfoFailure(const std::string& path, int32_t result);

// Opens the filter module of the tool's rules (printing the reason when
// that fails).
int OpenModule(XpmModule* module);

// What a failed load of `path` says: the result's meaning; under the
// module's own rules, for a file of more than 256 colors in the palette
// form (which only the X11 rules read), that instead, naming --rules x11.
std::string LoadFailureText(const std::string& path, int32_t result);
// Under the module's own rules, for a file they refuse: whether the X11
// rules read it ("; the X11 rules read it (--rules x11)"), or "" when the
// X11 build cannot tell or under the X11 rules.
std::string X11RulesVerdict(const std::string& path);

// A file opened through the kernel for reading, or a message why not.
FltFileHandle OpenInputFile(const std::string& path, std::string* why);

// Opens `path` through the kernel, asks the module's fltInfo about it and
// closes it again. False when the file could not be opened (*why says why);
// otherwise true, with fltInfo's result in *result and *info as it left it.
bool QueryFileInfo(const XpmModule& module, const std::string& path, FileInfoRecord* info,
                   int32_t* result, std::string* why);

// Splits the arguments of a subcommand into options and operands. Every
// argument that starts with "-" (other than "-" itself) before "--" is an
// option; `withValue` lists the options that take the next argument (or
// "=VALUE"). --rules RULES is taken by every command (and sets ToolRules()).
// Returns 0 after a usage error, which it has printed.
struct ParsedArgs {
    std::vector<std::pair<std::string, std::string>> options;  // name, value
    std::vector<std::string> operands;
    bool help = false;
};
int ParseArgs(const char* subcommand, int argc, char** argv, const std::vector<std::string>& flags,
              const std::vector<std::string>& withValue, ParsedArgs* parsed);

// Sets the limit of a --max-input-bytes among the parsed options; false
// after a usage error about its value, which it has printed.
bool TakeInputLimit(const char* subcommand, const ParsedArgs& args);
// The value of one --max-input-bytes into *limit; false after the same
// usage error.
bool ParseInputLimit(const char* subcommand, const std::string& value, uint64_t* limit);

int RunInfo(int argc, char** argv);
int RunCheck(int argc, char** argv);
int RunDump(int argc, char** argv);
int RunConvert(int argc, char** argv);

#endif
