// The character scanner: the characters of an XPM file one at a time, with
// every comment outside a double-quoted string removed. Results are signed:
// -1 is the end of input (also a failed read and a 0xFF byte), other bytes
// come back as signed 8-bit values (0x80..0xFE give -128..-2).
#ifndef XPMFILTER_READER_SCANNER_H
#define XPMFILTER_READER_SCANNER_H

#include <stdint.h>

#include "filter/buffered_file.h"

struct ScannerState {
    int32_t inQuote;      // 1 inside a double-quoted string, 0 outside
    int32_t hasPushback;  // 1 when `pushback` still has to be delivered
    int32_t pushback;     // the byte read ahead after a lone '/', as a result value
};

extern ScannerState g_scanner;

constexpr int32_t kScanEnd = -1;

// Outside any string, pushback slot empty. Called before each pass over a file.
void ScannerReset();

// Everything but the common case: the pushback slot, a byte that is not in
// the buffer, and a '/' outside a string.
int32_t ScannerGetCharSlow(FltFileHandle file);

// The next character, or -1 at the end of input. The common case (no
// pushback, a buffered byte that is neither '/' nor 0xFF, or any byte but
// 0xFF inside a string; a '"' flips the quote state) stays inline.
inline int32_t ScannerGetChar(FltFileHandle file) {
    ReadBufferState& rb = g_readBuffer;
    if (!g_scanner.hasPushback && rb.count != 0 && rb.size > 1) {
        uint8_t byte = rb.buffer[rb.position];
        if (byte != 0xFF && (g_scanner.inQuote || byte != '/')) {
            ++rb.position;
            --rb.count;
            if (byte == '"') g_scanner.inQuote ^= 1;
            return static_cast<int8_t>(byte);
        }
    }
    return ScannerGetCharSlow(file);
}

// Takes characters up to and with the next double quote, or to the end;
// returns the last one taken ('"' or kScanEnd).
inline int32_t ScannerSkipToQuote(FltFileHandle file) {
    int32_t c;
    do {
        c = ScannerGetChar(file);
    } while (c != '"' && c != kScanEnd);
    return c;
}

// The bytes that the next ScannerGetChar calls would take straight from the
// read buffer inside a string: nonzero only inside a string, with the
// pushback slot empty and bytes buffered on the buffered path (the same
// conditions as ScannerGetChar's inline case). Every one of them up to the first
// '"' or 0xFF is delivered unchanged by ScannerGetChar (a '/' inside a
// string is an ordinary byte), so a caller may take such a prefix at once
// with ScannerTakeSpan instead of a call per byte.
inline uint32_t ScannerStringSpan(const uint8_t** bytes) {
    const ReadBufferState& rb = g_readBuffer;
    if (!g_scanner.inQuote || g_scanner.hasPushback || rb.count == 0 || rb.size <= 1) return 0;
    *bytes = rb.buffer + rb.position;
    return rb.count;
}

// Takes the first n bytes of the span, none of them a '"' or 0xFF: the same
// as n calls of ScannerGetChar.
inline void ScannerTakeSpan(uint32_t n) {
    g_readBuffer.position += n;
    g_readBuffer.count -= n;
}

#endif
