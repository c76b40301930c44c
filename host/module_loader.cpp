// Opens the filter module at run time and takes its exports: by name
// natively (dlopen, dlsym), by ordinal on Windows (LoadLibraryA,
// GetProcAddress), as a host of the module does.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "xpmhost.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace {

// These numbers must match the ordinals the Windows module gives its exports. A lookup by ordinal
// carries no name to check, so a wrong number that exists would yield a pointer to a different
// function.
constexpr int kOrdinalInfo = 100;
constexpr int kOrdinalLoad = 101;
constexpr int kOrdinalSave = 102;

#if defined(_WIN32)
// Fetches the error code before anything else, since later system calls, FormatMessageA among
// them, may replace it.
std::string LastErrorText() {
    DWORD code = GetLastError();
    char text[256] = {};
    // No insert arguments are passed, so placeholders in the message must be left unexpanded. The
    // return value is the text length, 0 on failure.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    // System messages end in a period and a line break: "Access is denied.\r\n" becomes "Access is
    // denied", which fits inside a longer message.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.'))
        text[--n] = 0;
    if (n == 0) return "error " + std::to_string(code);
    return text;
}

// A function pointer from an export, taken by its ordinal.
template <typename Proc>
Proc ExportByOrdinal(HMODULE module, int ordinal) {
    // A missing ordinal gives null, which passes through the copy unchanged and is caught by
    // XpmModuleOpen.
    FARPROC proc = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    Proc result = nullptr;
    static_assert(sizeof proc == sizeof result, "function pointers of one size");
    memcpy(&result, &proc, sizeof result);
    return result;
}
#else
// dlsym returns an object pointer, and C++ does not guarantee a cast from that to a function
// pointer, so the bytes are copied instead.
template <typename Proc>
Proc ExportByName(void* module, const char* name) {
    void* symbol = dlsym(module, name);
    Proc result = nullptr;
    static_assert(sizeof symbol == sizeof result, "function pointers of one size");
    memcpy(&result, &symbol, sizeof result);
    return result;
}
#endif

}  // namespace

namespace {

struct ResultInfo {
    int32_t code;
    const char* name;
    const char* meaning;
};
// Turns each list entry into a table row, with the code's own identifier as text: FLT_ERR_READ
// becomes {-7, "FLT_ERR_READ", its meaning}.
#define XPMHOST_RESULT_ITEM(name, value, meaning) {value, #name, meaning},
constexpr ResultInfo kResults[] = {FLT_RESULT_LIST(XPMHOST_RESULT_ITEM)};
#undef XPMHOST_RESULT_ITEM

const ResultInfo* FindResult(int32_t code) {
    for (const ResultInfo& r : kResults)
        if (r.code == code) return &r;
    return nullptr;
}

}  // namespace

const char* HostResultName(int32_t code) {
    const ResultInfo* r = FindResult(code);
    return r ? r->name : nullptr;
}

// `other` is read only for a code outside the list, and must not be null then. With an unlisted 5
// and "stopped", the result is "stopped (5)".
std::string HostResultText(int32_t code, const char* other) {
    if (const ResultInfo* r = FindResult(code))
        return std::string(r->meaning) + " (" + r->name + ", " + std::to_string(code) + ")";
    return std::string(other) + " (" + std::to_string(code) + ")";
}

// The match is exact and case-sensitive; on false, `*rules` keeps its value.
bool XpmRulesFromName(const char* name, XpmRules* rules) {
    if (strcmp(name, "module") == 0) {
        *rules = XpmRules::kModule;
        return true;
    }
    if (strcmp(name, "x11") == 0) {
        *rules = XpmRules::kX11;
        return true;
    }
    return false;
}

bool XpmRulesFromEnvironment(XpmRules fallback, XpmRules* rules, std::string* error) {
    const char* env = getenv(XPMHOST_RULES_ENV);
    if (env == nullptr || env[0] == '\0') {
        *rules = fallback;
        return true;
    }
    // An unknown name is an error rather than a silent use of `fallback`, so a misspelled setting
    // cannot load the wrong build.
    if (XpmRulesFromName(env, rules)) return true;
    *error = std::string(XPMHOST_RULES_ENV "=") + env + " names no rules (module or x11)";
    return false;
}

const char* XpmRulesName(XpmRules rules) {
    return rules == XpmRules::kX11 ? "x11" : "module";
}

const char* XpmModuleFileName(XpmRules rules) {
    const bool x11 = rules == XpmRules::kX11;
#if defined(_WIN32)
    return x11 ? "xpmfilter-x11.dll" : "xpmfilter.dll";
#else
    return x11 ? "libxpmfilter-x11.so" : "libxpmfilter.so";
#endif
}

std::string HostExecutableFolder() {
#if defined(_WIN32)
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A path that does not fit is cut and reported with the full buffer size, so that length
    // counts as failure too.
    if (n == 0 || n >= MAX_PATH) return "";
    std::string folder(path, n);
    size_t cut = folder.find_last_of("\\/");
    return cut == std::string::npos ? "" : folder.substr(0, cut + 1);
#else
    char path[PATH_MAX + 1] = {};
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) return "";
    std::string folder(path, static_cast<size_t>(n));
    size_t cut = folder.find_last_of('/');
    // Keeps the separator so a file name can be appended directly: "/opt/bin/xpmtool" has its last
    // slash at 8, giving "/opt/bin/".
    return cut == std::string::npos ? "" : folder.substr(0, cut + 1);
#endif
}

// The handle and pointers are cleared first, so after any failure the module is in the closed
// state and XpmModuleClose does nothing.
bool XpmModuleOpen(const char* path, XpmModule* module, std::string* error, XpmRules rules) {
    module->rules = rules;
    module->handle = nullptr;
    module->info = nullptr;
    module->load = nullptr;
    module->save = nullptr;
    std::string file;
    if (path != nullptr && path[0] != '\0') {
        file = path;
    } else {
        file = HostExecutableFolder() + XpmModuleFileName(rules);
#if !defined(_WIN32) && defined(XPMHOST_MODULE_SONAME)
        // An installed xpmtool has the module in the library folder, which
        // its run path names: let the dynamic loader search for it there.
        if (access(file.c_str(), F_OK) != 0)
            file = rules == XpmRules::kX11 ? XPMHOST_X11_MODULE_SONAME : XPMHOST_MODULE_SONAME;
#endif
    }
    module->path = file;

#if defined(_WIN32)
    HMODULE handle = LoadLibraryA(file.c_str());
    if (handle == nullptr) {
        *error = "cannot load the filter module " + file + ": " + LastErrorText();
        return false;
    }
    module->info = ExportByOrdinal<FltInfoProc>(handle, kOrdinalInfo);
    module->load = ExportByOrdinal<FltLoadProc>(handle, kOrdinalLoad);
    module->save = ExportByOrdinal<FltSaveProc>(handle, kOrdinalSave);
    module->handle = handle;
#else
    (void)kOrdinalInfo;
    (void)kOrdinalLoad;
    (void)kOrdinalSave;
    // RTLD_NOW makes unresolved functions fail here instead of at a first call. RTLD_LOCAL keeps
    // the exports out of global lookup, as both builds use the same names.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears the message it returns, so it is called once and kept.
        const char* why = dlerror();
        *error = "cannot load the filter module " + file + ": " + (why ? why : "unknown error");
        return false;
    }
    module->info = ExportByName<FltInfoProc>(handle, "fltInfo");
    module->load = ExportByName<FltLoadProc>(handle, "fltLoad");
    module->save = ExportByName<FltSaveProc>(handle, "fltSave");
    // Stored before the exports are checked, so that XpmModuleClose can unload a module that lacks
    // one.
    module->handle = handle;
#endif
    if (module->info == nullptr || module->load == nullptr || module->save == nullptr) {
        *error = "the filter module " + file + " lacks fltInfo, fltLoad or fltSave";
        XpmModuleClose(module);
        return false;
    }
    return true;
}

// Function pointers taken from the module are invalid once it is unloaded, so copies must not be
// used afterwards. Closing twice is harmless, but a module never passed to XpmModuleOpen has an
// indeterminate handle unless it was zeroed.
void XpmModuleClose(XpmModule* module) {
    if (module->handle != nullptr) {
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(module->handle));
#else
        dlclose(module->handle);
#endif
    }
    module->handle = nullptr;
    module->info = nullptr;
    module->load = nullptr;
    module->save = nullptr;
}
