// xpmtool: file names, UTF-8 inside, UTF-16 at the Windows system calls.
#include "file_names.h"

#if defined(_WIN32)
#include <windows.h>

// Converts names between UTF-8 and UTF-16 on Windows and opens files by name, through _wfopen
// there and plain fopen elsewhere. Each conversion asks the system for the length first and then
// fills a buffer of that size.
std::wstring WideName(const std::string& name) {
    if (name.empty()) return std::wstring();
    const int size = static_cast<int>(name.size());
    UINT page = CP_UTF8;
    int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, name.data(), size, nullptr, 0);
    if (n <= 0) {
        page = CP_ACP;
        n = MultiByteToWideChar(page, 0, name.data(), size, nullptr, 0);
    }
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(page, 0, name.data(), size, &wide[0], n);
    return wide;
}

std::string Utf8Name(const wchar_t* name) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    // With -1 as the length, n counts the terminating null: 1 is an empty name, 0 a failure. The
    // null is cut off again below.
    if (n <= 1) return std::string();
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, -1, &text[0], n, nullptr, nullptr);
    text.resize(static_cast<size_t>(n - 1));
    return text;
}

FILE* OpenNamedFile(const std::string& name, const char* mode) {
    return _wfopen(WideName(name).c_str(), WideName(mode).c_str());
}
#else
FILE* OpenNamedFile(const std::string& name, const char* mode) {
    return fopen(name.c_str(), mode);
}
#endif
