#include "scanner.h"

ScannerState g_scanner = {0, 0, 0};

void ScannerReset() {
    g_scanner.inQuote = 0;
    g_scanner.hasPushback = 0;
    g_scanner.pushback = 0;
}

#if XPMFILTER_X11_RULES
// X11 rules: a byte 0xFF is text like any other (Latin-1 "y" with diaeresis
// in a comment or a name), delivered as 255; only a failed read ends the
// input.
static inline int32_t ReadRawByte(FltFileHandle file) {
    uint8_t byte;
    if (BufferedFileReadByte(file, &byte) != 1) return kScanEnd;
    return byte;
}

static inline int32_t AsResult(int32_t byte) {
    return byte == 0xFF ? 0xFF : static_cast<int8_t>(byte);
}
#else
// One raw byte: its value 0..254, or -1 for a failed read and for 0xFF.
static inline int32_t ReadRawByte(FltFileHandle file) {
    uint8_t byte;
    if (BufferedFileReadByte(file, &byte) != 1) return kScanEnd;
    if (byte == 0xFF) return kScanEnd;
    return byte;
}

static inline int32_t AsResult(int32_t byte) {
    return static_cast<int8_t>(byte);
}
#endif

int32_t ScannerGetCharSlow(FltFileHandle file) {
    if (g_scanner.hasPushback) {
        g_scanner.hasPushback = 0;
        return g_scanner.pushback;
    }
#if XPMFILTER_X11_RULES
    // X11 rules: what follows a comment is scanned as usual, so that a
    // string or a second comment right after it is read as such.
    for (;;) {
#endif
        int32_t byte = ReadRawByte(file);
        if (byte == kScanEnd) return kScanEnd;
        if (byte == '"') {
            g_scanner.inQuote ^= 1;
            return '"';
        }
        if (g_scanner.inQuote || byte != '/') return AsResult(byte);

        // A '/' outside a string: a comment begins only if '*' follows.
        int32_t next = ReadRawByte(file);
        if (next == kScanEnd) return kScanEnd;
        if (next != '*') {
            g_scanner.hasPushback = 1;
            g_scanner.pushback = AsResult(next);
            return '/';
        }
        // Inside the comment: the first "*/" ends it; the byte right after "/*"
        // cannot close it, so "/*/" is still open.
        int32_t previous = ReadRawByte(file);
        if (previous == kScanEnd) return kScanEnd;
        for (;;) {
            int32_t current = ReadRawByte(file);
            if (current == kScanEnd) return kScanEnd;
            if (previous == '*' && current == '/') break;
            previous = current;
        }
#if XPMFILTER_X11_RULES
    }
#else
    // The byte after the comment is delivered as it is: a '"' here does not
    // flip the quote state and a '/' does not begin a comment.
    int32_t after = ReadRawByte(file);
    if (after == kScanEnd) return kScanEnd;
    return AsResult(after);
#endif
}
