// xpmtool: result texts, messages, argument parsing and opening files and
// the module.
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "imgkernel.h"
#include "tool.h"

namespace {

struct ResultInfo {
    int32_t code;
    const char* name;
    const char* meaning;
};

#define XPMTOOL_RESULT_ITEM(name, value, meaning) {value, #name, meaning},
constexpr ResultInfo kResults[] = {FLT_RESULT_LIST(XPMTOOL_RESULT_ITEM)};
#undef XPMTOOL_RESULT_ITEM

const ResultInfo* FindResult(int32_t code) {
    for (const ResultInfo& r : kResults)
        if (r.code == code) return &r;
    return nullptr;
}

}  // namespace

const char* ResultName(int32_t code) {
    const ResultInfo* r = FindResult(code);
    return r ? r->name : nullptr;
}

std::string ResultMeaning(int32_t code, const char* operation) {
    if (const ResultInfo* r = FindResult(code)) return r->meaning;
    // Any other value is a host operation's own result passed on.
    std::string op = operation ? operation : "";
    if (op == "load") return "the host stopped the load while storing a row";
    if (op == "save") return "the host could not provide the rows";
    return "unexpected result";
}

std::string ResultText(int32_t code, const char* operation) {
    std::string text = ResultMeaning(code, operation) + " (";
    if (const char* name = ResultName(code)) text += std::string(name) + ", ";
    return text + std::to_string(code) + ")";
}

void PrintError(const std::string& file, const std::string& message) {
    if (file.empty())
        fprintf(stderr, "xpmtool: %s\n", message.c_str());
    else
        fprintf(stderr, "xpmtool: %s: %s\n", file.c_str(), message.c_str());
}

int UsageError(const char* subcommand, const std::string& message) {
    if (subcommand != nullptr) {
        fprintf(stderr, "xpmtool %s: %s\nTry 'xpmtool %s --help'.\n", subcommand, message.c_str(),
                subcommand);
    } else {
        fprintf(stderr, "xpmtool: %s\nTry 'xpmtool --help'.\n", message.c_str());
    }
    return kExitUsage;
}

int OpenModule(XpmModule* module) {
    std::string error;
    if (XpmModuleOpen(nullptr, module, &error)) return 1;
    PrintError("", error);
    return 0;
}

FltFileHandle OpenInputFile(const std::string& path, std::string* why) {
    std::error_code ec;
    // A folder opens on some systems; say what it is rather than "not XPM".
    if (std::filesystem::is_directory(path, ec)) {
        *why = "cannot open: it is a folder";
        return 0;
    }
    FltFileHandle file = KernelFileOpen(path.c_str(), 0, KERNEL_MODE_READ);
    if (file != 0) return file;
    auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status))
        *why = "cannot open: no such file";
    else if (std::filesystem::is_directory(status))
        *why = "cannot open: it is a folder";
    else
        *why = "cannot open: permission denied or not readable";
    return 0;
}

bool QueryFileInfo(const XpmModule& module, const std::string& path, FileInfoRecord* info,
                   int32_t* result, std::string* why) {
    FltFileHandle file = OpenInputFile(path, why);
    if (file == 0) return false;
    *info = FileInfoRecord{};
    InfoRequest request = {};
    request.fileHandle = file;
    request.info = info;
    *result = module.info(&request);
    KernelFileClose(file);
    return true;
}

int ParseArgs(const char* subcommand, int argc, char** argv, const std::vector<std::string>& flags,
              const std::vector<std::string>& withValue, ParsedArgs* parsed) {
    auto has = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed->operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed->help = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool attached = false;
        if (arg.compare(0, 2, "--") == 0) {
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                attached = true;
            }
        } else if (arg.size() > 2 && has(withValue, arg.substr(0, 2))) {
            name = arg.substr(0, 2);  // "-j4"
            value = arg.substr(2);
            attached = true;
        }
        if (has(flags, name)) {
            if (attached) return UsageError(subcommand, "option '" + name + "' takes no value"), 0;
            parsed->options.emplace_back(name, "");
        } else if (has(withValue, name)) {
            if (!attached) {
                if (i + 1 >= argc)
                    return UsageError(subcommand, "option '" + name + "' needs a value"), 0;
                value = argv[++i];
            }
            parsed->options.emplace_back(name, value);
        } else {
            return UsageError(subcommand, "unknown option '" + arg + "'"), 0;
        }
    }
    return 1;
}
