#include "platform_text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <commdlg.h>
#endif

namespace {

// The last path component of `path`, cut to fit the title buffer.
void TakeLastPathComponent(const char* path, char (&title)[kFileTitleSize]) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    uint32_t length = 0;
    while (length < kFileTitleSize - 1 && name[length] != '\0') {
        title[length] = name[length];
        ++length;
    }
    title[length] = '\0';
}

}  // namespace

void PlatformGetFileTitle(const char* path, char (&title)[kFileTitleSize]) {
    title[0] = '\0';
#if defined(_WIN32)
    // 0: the title is in the buffer. Otherwise the buffer is too small (the
    // size needed is returned) or the path names no file: our own rule then
    // gives the same name, cut to fit.
    if (GetFileTitleA(path, title, static_cast<WORD>(kFileTitleSize)) == 0) return;
#endif
    TakeLastPathComponent(path, title);
}

int32_t PlatformTextLength(const char* text) {
#if defined(_WIN32)
    return lstrlenA(text);
#else
    return static_cast<int32_t>(strlen(text));
#endif
}

#if !defined(_WIN32)
int32_t PlatformFormatText(char (&line)[kTextLineSize], const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, kTextLineSize, format, args);
    va_end(args);
    if (n < 0) {
        line[0] = '\0';
        return 0;
    }
    return n < static_cast<int>(kTextLineSize) ? n : static_cast<int32_t>(kTextLineSize - 1);
}
#endif
