// xpmtool: what the commands share.
#ifndef XPMTOOL_TOOL_H
#define XPMTOOL_TOOL_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "xpmhost.h"

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The environment variable that names the module file xpmtool opens
// instead of the one beside it (for whichever rules are chosen).
#define XPMTOOL_MODULE_ENV "XPMTOOL_MODULE"

// The most worker processes -j takes; XPMTOOL_MAX_JOBS_TEXT is it as text,
// for the help and messages.
#define XPMTOOL_MAX_JOBS 64
#define XPMTOOL_TEXT_(x) #x
#define XPMTOOL_TEXT(x) XPMTOOL_TEXT_(x)
#define XPMTOOL_MAX_JOBS_TEXT XPMTOOL_TEXT(XPMTOOL_MAX_JOBS)
constexpr int kMaxJobs = XPMTOOL_MAX_JOBS;

// "the pixel data ends early or uses an undefined key (FLT_ERR_READ, -7)";
// for a value outside the list, what it means for the operation ("load",
// "save": a host operation's own result).
std::string ResultText(int32_t code, const char* operation);

// `text` as a terminal may show it: control characters (and on POSIX the
// backslash) escaped as `ls -b` does ("\n", "\033", "\\"); on POSIX bytes
// that are not UTF-8 and C1 control characters as octal escapes too.
std::string Printable(const std::string& text);

// Where the lines of the tool go: messages (stream 2, stderr) and results
// (stream 1, stdout), whole lines. Normally to the streams, above a
// progress line; a batch worker collects them for its parent instead: from
// CollectLines on, into collected[stream - 1] (null: back to the streams).
void WriteLines(int stream, const std::string& text);
void CollectLines(std::string (*collected)[2]);
// Writes out what standard output holds at the end of a command: `status`,
// or kExitFailure after "xpmtool: write error: ..." when standard output
// could not take it (a full device, a closed descriptor); a closed pipe
// ends the process quietly.
int FinishStandardOutput(int status);

// Prints "xpmtool: FILE: MESSAGE" (or "xpmtool: MESSAGE" without a file)
// through WriteLines, with control characters escaped.
void PrintError(const std::string& file, const std::string& message);
// PrintError, then false: `return Fail(file, why);`.
bool Fail(const std::string& file, const std::string& message);
// Prints a usage error and the hint to --help; returns kExitUsage.
int UsageError(const char* command, const std::string& message);

// The rules the module is opened with: --rules module|x11 on every command,
// else XPMFILTER_RULES, else the X11 rules.
XpmRules ToolRules();
// Takes "--rules RULES" or "--rules=RULES" at argv[*at] (before the command
// or among a command's options), advancing *at past it. 1 when taken; 0
// when argv[*at] is not the option; -1 after a usage error, which it has
// printed (`command` names the command, or null).
int TakeRulesOption(const char* command, int argc, char** argv, int* at);
// The option's lines in every command's help.
#define XPMTOOL_RULES_HELP                                                            \
    "  --rules RULES        read and write XPM files by these rules: x11 (as X11\n"   \
    "                       programs, gdk-pixbuf, ImageMagick and Pillow read and\n"  \
    "                       write them) or module (the module's own: its 234 color\n" \
    "                       names, None as written, byte keys above 256 colors);\n"   \
    "                       default from XPMFILTER_RULES, else x11\n"

// Opens the filter module of the tool's rules, or the file XPMTOOL_MODULE
// names (printing the reason when that fails).
bool OpenModule(XpmModule* module);

// What a failed load of `path` says: the result's meaning; under the
// module's own rules, for a file of more than 256 colors in the palette
// form (which only the X11 rules read), that instead, naming --rules x11.
std::string LoadFailureText(const std::string& path, int32_t result);
// Under the module's own rules, for a file they refuse: whether the X11
// rules read it ("; the X11 rules read it (--rules x11)", without the hint
// when the line has it already), or "" when the X11 build cannot tell or
// under the X11 rules.
std::string X11RulesVerdict(const std::string& path, bool hinted = false);

// Opens `path` through the kernel, asks the module's fltInfo about it and
// closes it again. False when the file could not be opened (*why says why);
// otherwise true, with fltInfo's result in *result and *info as it left it.
bool QueryFileInfo(const XpmModule& module, const std::string& path, FileInfoRecord* info,
                   int32_t* result, std::string* why);

// fltLoad of `path` into `bitmap`, whose rows go to `sink` (see
// HostRowSink); the load's result.
int32_t LoadRows(const XpmModule& module, const std::string& path, HostBitmap* bitmap,
                 HostRowSink sink, void* sinkData);
// A sink for a load that keeps no row: takes rows in order; one out of
// order is refused, and marked in *data (a bool) unless data is null.
int32_t SkipRow(void* data, HostBitmap* bitmap, const uint8_t* row, uint32_t flags,
                int32_t rowIndex, int32_t rowCount);

// An option of a command, by its names ("-j", "--jobs"). A flag sets
// *flag; an option with a value (the next argument, "--name=VALUE", or
// "-jVALUE" for a short name) hands the value to `take`, which returns
// false after printing a usage error.
struct Option {
    using Take = std::function<bool(const std::string& value)>;
    Option(std::vector<std::string> names, bool* flag) : names(std::move(names)), flag(flag) {}
    Option(std::vector<std::string> names, Take take)
        : names(std::move(names)), take(std::move(take)) {}

    std::vector<std::string> names;
    bool* flag = nullptr;
    Take take;
};
// The options that several commands take.
Option JobsOption(const char* command, int* jobs);
Option RowLimitOption(const char* command, uint64_t* limit);
Option InputLimitOption(const char* command);  // sets the limit of input copies

// A command's arguments split by its options. Every argument that starts
// with "-" (other than "-" itself) before "--" is an option; --rules and
// -h/--help are taken by every command. The values are checked, in the
// order given, only by TakeValues, so that a command may answer --help
// first.
struct ParsedArgs {
    std::vector<std::string> operands;
    bool help = false;
    std::vector<std::pair<Option::Take, std::string>> values;
    // False after a usage error about a value, which it has printed.
    bool TakeValues() const;
};
// False after a usage error, which it has printed.
bool ParseArgs(const char* command, int argc, char** argv, const std::vector<Option>& options,
               ParsedArgs* parsed);

// The arguments xpmtool was started with, which batch workers are started
// with too (main sets them).
void SetToolArguments(int argc, char** argv);
const std::vector<std::string>& ToolArguments();

int RunInfo(int argc, char** argv);
int RunCheck(int argc, char** argv);
int RunDump(int argc, char** argv);
int RunConvert(int argc, char** argv);

#endif
