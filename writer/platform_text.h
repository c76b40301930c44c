// The platform's text services that the writer uses: the title of a file
// (its name without directories), printf-style formatting of one output
// line, and the length of a zero-terminated text. On Windows these are the
// system's own GetFileTitleA, wsprintfA and lstrlenA; elsewhere a small layer
// that behaves the same.
#ifndef XPMFILTER_WRITER_PLATFORM_TEXT_H
#define XPMFILTER_WRITER_PLATFORM_TEXT_H

#include <stdint.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

// Size of the title buffer: a title of at most 39 characters and its zero.
constexpr uint32_t kFileTitleSize = 40;
// Size of the line buffer in which each formatted piece of output is built.
constexpr uint32_t kTextLineSize = 200;

// Puts the title of `path` into `title` (kFileTitleSize bytes): the last
// path component, '/' and '\\' both separating. A title that does not fit
// is cut to its first kFileTitleSize - 1 characters, so the buffer always
// holds a zero-terminated text (empty when the path names no file).
void PlatformGetFileTitle(const char* path, char (&title)[kFileTitleSize]);

// Number of bytes of `text` before its zero.
int32_t PlatformTextLength(const char* text);

#if defined(_WIN32)
// Formats into the line buffer with the system's wsprintfA; returns the
// number of characters stored. The writer's pieces are far shorter than the
// buffer: the only text argument is the array name of at most 39 characters.
template <typename... Args>
inline int32_t PlatformFormatText(char (&line)[kTextLineSize], const char* format, Args... args) {
    return wsprintfA(line, format, args...);
}
#else
// Formats with the printf conventions into the line buffer, never past its
// end (a longer text is cut, and always zero-terminated); returns the number
// of characters stored.
int32_t PlatformFormatText(char (&line)[kTextLineSize], const char* format, ...)
    __attribute__((format(printf, 2, 3)));
#endif

#endif
