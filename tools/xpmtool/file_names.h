// xpmtool: file names, which are UTF-8 inside the tool on every system; on
// Windows they reach the system through its wide (UTF-16) calls.
#ifndef XPMTOOL_FILE_NAMES_H
#define XPMTOOL_FILE_NAMES_H

#include <stdio.h>

#include <filesystem>
#include <string>

// A name as a path, and back.
inline std::filesystem::path PathOf(const std::string& name) {
    return std::filesystem::u8path(name);
}
inline std::string NameOf(const std::filesystem::path& path) {
    return path.u8string();
}

// fopen of a name.
FILE* OpenNamedFile(const std::string& name, const char* mode);

#if defined(_WIN32)
// UTF-8 to UTF-16; a name that is not UTF-8 is taken in the system's code
// page, as the narrow calls would take it.
std::wstring WideName(const std::string& name);
// UTF-16 to UTF-8.
std::string Utf8Name(const wchar_t* name);
#endif

#endif
