#include "scanner.h"

#include "filter/rules.h"

ScannerState g_scanner = {0, 0, 0};

void ScannerReset() {
    g_scanner.inQuote = 0;
    g_scanner.hasPushback = 0;
    g_scanner.pushback = 0;
}

// One raw byte: its value 0..254, or -1 for a failed read and for 0xFF. The
// X11 rules read a byte 0xFF as text like any other (Latin-1 "y" with
// diaeresis in a comment or a name), 255; only a failed read ends their
// input.
static inline int32_t ReadRawByte(FltFileHandle file) {
    uint8_t byte;
    if (BufferedFileReadByte(file, &byte) != 1) return kScanEnd;
    if (!kX11Rules && byte == 0xFF) return kScanEnd;
    return byte;
}

// A raw byte as a result: signed, but the X11 rules' 0xFF is 255.
static inline int32_t AsResult(int32_t byte) {
    return kX11Rules && byte == 0xFF ? 0xFF : static_cast<int8_t>(byte);
}

int32_t ScannerGetCharSlow(FltFileHandle file) {
    if (g_scanner.hasPushback) {
        g_scanner.hasPushback = 0;
        return g_scanner.pushback;
    }
    for (;;) {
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
        // The module's own rules deliver the byte after the comment as it
        // is: a '"' here does not flip the quote state and a '/' does not
        // begin a comment. The X11 rules scan what follows a comment as
        // usual, so that a string or a second comment right after it is
        // read as such.
        if constexpr (!kX11Rules) {
            int32_t after = ReadRawByte(file);
            if (after == kScanEnd) return kScanEnd;
            return AsResult(after);
        }
    }
}
