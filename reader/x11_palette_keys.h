// The X11 rules' key table for the keys that the color key table cannot
// hold: the keys of a palette of more than 256 colors (whose rows are
// delivered as 32-bit blue, green, red, alpha) and keys of 8 to 31
// characters. Compiled into the X11 build only.
//
// Open addressing with linear probing over the load's keyed hash
// (filter/keyed_hash.h), so that no choice of keys makes a long probe run;
// a slot holds the index of the latest definition of its key, whose bytes
// stand in the key block in the order of the definitions. The slots, the
// key block and a wide palette's colors all grow as definitions are read:
// what the table takes follows the definitions the file holds, whatever
// number of colors its values line announces.
#ifndef XPMFILTER_READER_X11_PALETTE_KEYS_H
#define XPMFILTER_READER_X11_PALETTE_KEYS_H

#include <stdint.h>

#include "xpmfilter.h"

// The longest key the X11 rules read.
constexpr int32_t kX11MaxKeyLength = 31;

struct X11PaletteKeysState {
    uint32_t* slots;    // definition index + 1, 0 for an empty slot
    uint32_t slotMask;  // slots - 1 (a power of two)
    uint32_t keysUsed;  // distinct keys
    uint8_t* keys;      // keyLength bytes for each definition, in order
    uint8_t* colors;    // a wide palette's blue, green, red, alpha for each definition; else null
    uint32_t capacity;  // definitions the key and color blocks have room for
    uint32_t defined;   // definitions stored (0, 1, 2, ...)
    int32_t keyLength;  // 1 to 31
    bool wide;          // rows of 32-bit colors rather than color indices
};

extern X11PaletteKeysState g_x11Keys;

// An empty table for keys of `keyLength` characters; `wide` keeps a color
// for each definition. It has room for the `announced` definitions of the
// values line up to a few thousand, and grows beyond. False when no memory
// was had.
bool X11PaletteKeysCreate(int32_t keyLength, bool wide, uint32_t announced);
// Stores definition `index` (one more than the last one stored): its key,
// and in a wide palette its color (blue, green, red, alpha). A key defined
// before now yields this definition. False when no memory was had.
bool X11PaletteKeysDefine(const char* key, uint32_t index, const uint8_t* color);
// One row of `width` keys after the row's opening quote: a color index a
// pixel (at most 256 definitions) or the four bytes of a wide palette's
// color. A key no definition gave is the first definition. False at the
// end of input, at the row's closing quote (a row shorter than its width)
// and at a zero byte (a string that ends there in the C text the file
// stands for).
bool X11PaletteKeysDecodeRow(FltFileHandle file, int32_t width, uint8_t* out);
// Gives back what the table holds; a no-op when it holds nothing.
void X11PaletteKeysFree();
// True while the table holds memory.
bool X11PaletteKeysHeld();

#endif
