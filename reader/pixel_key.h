// The per-character path for one pixel key: its characters taken through
// the scanner and the key looked up in the color key table. The driver's
// palette-form row decoder takes every key this way, the fast path each key
// it cannot decode from the read buffer.
#ifndef XPMFILTER_READER_PIXEL_KEY_H
#define XPMFILTER_READER_PIXEL_KEY_H

#include <stdint.h>

#include "color_key_table.h"
#include "filter/rules.h"
#include "scanner.h"

// X11 rules, set by each load: true when a key the color section did not
// define takes color index 0 (palettes), false when it fails the load (the
// module's own byte-key files, and always under the module's own rules).
extern bool g_undefinedKeyIsFirstColor;

// Reads a key of `length` (1 to 7) characters and stores its color index in
// *out. False at the end of input or for a key the color section did not
// define. X11 rules: also false at the row's closing quote (a row shorter
// than its width) and at a zero byte (the C string it stands for ends
// there), and an undefined key may take index 0 (above).
inline bool DecodePixelKey(FltFileHandle file, int32_t length, uint8_t* out) {
    char key[kColorKeyMaxLength + 1];
    for (int32_t k = 0; k < length; ++k) {
        const int32_t c = ScannerGetChar(file);
        if (c == kScanEnd) return false;
        if (kX11Rules && (c == '"' || c == 0)) return false;
        key[k] = static_cast<char>(c);
    }
    key[length] = '\0';
    const ColorKeyEntry* entry = ColorKeyTableLookup(key);
    if (kX11Rules && entry == nullptr && g_undefinedKeyIsFirstColor) {
        *out = 0;
        return true;
    }
    if (entry == nullptr) return false;
    *out = entry->colorData[0];
    return true;
}

#endif
