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

// The environment variable that names the module file xpmtool opens
// instead of the one beside it (for whichever rules are chosen).
#define XPMTOOL_MODULE_ENV "XPMTOOL_MODULE"

// "the pixel data ends early or uses an undefined key (FLT_ERR_READ, -7)";
// for a value outside the list, what it means for the operation ("load",
// "save": a host operation's own result).
std::string ResultText(int32_t code, const char* operation);

// The most worker processes -j takes; XPMTOOL_MAX_JOBS_TEXT is it as text,
// for the help and messages.
#define XPMTOOL_MAX_JOBS 64
#define XPMTOOL_TEXT_(x) #x
#define XPMTOOL_TEXT(x) XPMTOOL_TEXT_(x)
#define XPMTOOL_MAX_JOBS_TEXT XPMTOOL_TEXT(XPMTOOL_MAX_JOBS)
constexpr int kMaxJobs = XPMTOOL_MAX_JOBS;
// The value of -j N into *jobs; false after a usage error, which it has
// printed.
bool ParseJobs(const char* subcommand, const std::string& value, int* jobs);

// `text` as a terminal may show it: control characters (and on POSIX the
// backslash) escaped as `ls -b` does ("\n", "\033", "\\"); on POSIX bytes
// that are not UTF-8 and C1 control characters as octal escapes too.
std::string Printable(const std::string& text);

// Where the lines of the tool go: messages (stream 2, stderr) and results
// (stream 1, stdout). Normally to the streams, above a progress line; a
// batch worker collects them for its parent instead (CollectLines). `text`
// is whole lines.
void WriteLines(int stream, const std::string& text);
// From now on WriteLines appends to collected[stream - 1] instead; null:
// back to the streams.
void CollectLines(std::string (*collected)[2]);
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

// Opens the filter module of the tool's rules, or the file XPMTOOL_MODULE
// names (printing the reason when that fails).
int OpenModule(XpmModule* module);

// What a failed load of `path` says: the result's meaning; under the
// module's own rules, for a file of more than 256 colors in the palette
// form (which only the X11 rules read), that instead, naming --rules x11.
std::string LoadFailureText(const std::string& path, int32_t result);
// Under the module's own rules, for a file they refuse: whether the X11
// rules read it ("; the X11 rules read it (--rules x11)"), or "" when the
// X11 build cannot tell or under the X11 rules.
std::string X11RulesVerdict(const std::string& path);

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

// The value of --max-input-bytes, set as the limit of input copies; false
// after a usage error about it, which it has printed.
bool TakeInputLimit(const char* subcommand, const std::string& value);

// The arguments xpmtool was started with, which batch workers are started
// with too (main sets them).
void SetToolArguments(int argc, char** argv);
const std::vector<std::string>& ToolArguments();

int RunInfo(int argc, char** argv);
int RunCheck(int argc, char** argv);
int RunDump(int argc, char** argv);
int RunConvert(int argc, char** argv);

#endif
