#include "module_access.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_callMutex;
bool g_searched = false;
XpmRules g_rules = XpmRules::kX11;
XpmModule g_module{};
std::string g_openError;

// An object of this library, whose address tells dladdr which file the
// loader was loaded from.
const char kLoaderAnchor = 0;

std::string LoaderFolder() {
    Dl_info info;
    if (dladdr(&kLoaderAnchor, &info) == 0 || info.dli_fname == nullptr) return "";
    std::string file = info.dli_fname;
    size_t cut = file.find_last_of('/');
    return cut == std::string::npos ? "" : file.substr(0, cut + 1);
}

// Candidates in the order they are tried: the override alone when it is
// set; else the module in the library folder of the install the loader
// belongs to (its place relative to the loader folder fixed at build time),
// then a module beside the loader (the build tree), then the dynamic
// loader's search for the module's SONAME (the loader's run path, the
// system's library folders).
std::vector<std::string> Candidates(bool* overridden) {
    const char* file = secure_getenv(XPMPIXBUF_MODULE_ENV);
    *overridden = file != nullptr && file[0] != 0;
    if (*overridden) return {file};
    const char* soname =
        g_rules == XpmRules::kX11 ? XPMPIXBUF_X11_MODULE_SONAME : XPMPIXBUF_MODULE_SONAME;
    std::vector<std::string> files;
    const std::string folder = LoaderFolder();
    if (!folder.empty()) {
        files.push_back(folder + XPMPIXBUF_LIBDIR_FROM_LOADER "/" + soname);
        files.push_back(folder + XpmModuleFileName(g_rules));
    }
    files.push_back(soname);
    return files;
}

void Search() {
    g_searched = true;
    std::string rulesError;
    if (!XpmRulesFromEnvironment(XpmRules::kX11, &g_rules, &rulesError)) {
        g_openError = rulesError;
        return;
    }
    bool overridden = false;
    const std::vector<std::string> files = Candidates(&overridden);
    std::string firstError;
    for (const std::string& file : files) {
        // Paths that do not exist are passed over; a bare name is the
        // dynamic loader's to find, and an override must open.
        if (!overridden && file.find('/') != std::string::npos && access(file.c_str(), F_OK) != 0)
            continue;
        std::string error;
        if (XpmModuleOpen(file.c_str(), &g_module, &error, g_rules)) return;
        if (firstError.empty()) firstError = error;
    }
    g_openError = firstError;
}

}  // namespace

ModuleCall::ModuleCall() : lock_(g_callMutex) {}

const XpmModule* ModuleCall::Module(std::string* error) {
    if (!g_searched) Search();
    if (g_module.handle == nullptr) {
        *error = g_openError.empty() ? "the filter module was not found" : g_openError;
        return nullptr;
    }
    return &g_module;
}

XpmRules ModuleCall::Rules() const {
    return g_rules;
}
