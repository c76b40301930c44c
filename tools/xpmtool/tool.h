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

// Prints "xpmtool: FILE: MESSAGE" (or "xpmtool: MESSAGE" without a file) to stderr.
void PrintError(const std::string& file, const std::string& message);
// Prints a usage error and the hint to --help; returns kExitUsage.
int UsageError(const char* subcommand, const std::string& message);

// Opens the filter module (printing the reason when that fails).
int OpenModule(XpmModule* module);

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
// "=VALUE"). Returns 0 after a usage error, which it has printed.
struct ParsedArgs {
    std::vector<std::pair<std::string, std::string>> options;  // name, value
    std::vector<std::string> operands;
    bool help = false;
};
int ParseArgs(const char* subcommand, int argc, char** argv, const std::vector<std::string>& flags,
              const std::vector<std::string>& withValue, ParsedArgs* parsed);

class Progress;
// Runs xpmtool with the arguments `common` followed by those of one item,
// in up to `jobs` child processes at a time, until every item is done; each
// child prints its own messages and says by its exit status whether its
// item succeeded. Returns the number of items that failed.
int RunInWorkers(const std::vector<std::string>& common,
                 const std::vector<std::vector<std::string>>& items, int jobs, Progress* progress);

int RunInfo(int argc, char** argv);
int RunCheck(int argc, char** argv);
int RunDump(int argc, char** argv);
int RunConvert(int argc, char** argv);

#endif
