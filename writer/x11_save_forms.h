// The X11 build's forms of a saved file: a 16, 24 or 32-bit bitmap in the
// palette form of exactly the colors its rows use (a first pass over the
// rows collects them, in the order in which the rows first show them),
// transparency written as None (from a palette entry's mark, or from 32-bit
// alpha below 128), and the array named as a C identifier. Compiled into the
// X11 build only; the writer calls it under `if constexpr (kX11Rules)`.
//
// The used colors are an open-addressing table (linear probing, at most
// three quarters full) on the runtime heap, probed by the save's keyed hash
// (filter/keyed_hash.h), so that no bitmap can choose colors that crowd one
// probe run; they are also listed in the order of first use, the order of
// their color lines and keys, so that a bitmap is always saved as the same
// text whatever the hash.
#ifndef XPMFILTER_WRITER_X11_SAVE_FORMS_H
#define XPMFILTER_WRITER_X11_SAVE_FORMS_H

#include <stdint.h>

#include "xpmfilter.h"

// The most characters of a key the X11 save writes (92^4 keys).
constexpr uint32_t kX11MaxCharsPerPixel = 4;

// A fresh table of used colors for the save in progress, under a new seed
// of the keyed hash. False when the heap has no room for it.
bool X11UsedColorsBegin();
// The colors of one row of the first pass: `width` pixels of
// `bytesPerPixel` (2, 3 or 4) bytes. False when the table cannot grow.
bool X11UsedColorsAddRow(const uint8_t* row, int32_t width, uint32_t bytesPerPixel);
// After the first pass: the number of color lines (one per opaque color,
// one for all transparent ones, one black line when there were no pixels),
// with the fewest characters per pixel that give each its own key in
// *charsPerPixel.
uint32_t X11UsedColorsEndPass(uint32_t* charsPerPixel);
// Writes the color lines of the collected colors, in the order of first
// use, each in one write; false at the first write that fails.
bool X11UsedColorsWriteLines(FltFileHandle file);
// The keys of `count` pixels of `bytesPerPixel` bytes put together at
// `out`, which has room for kX11MaxCharsPerPixel characters past the last
// key; false for a color the first pass did not collect (the host gave
// another row the second time).
bool X11UsedColorsRowKeys(const uint8_t* pixels, uint32_t count, uint32_t bytesPerPixel, char* out);
// Gives back the table; a no-op when there is none.
void X11UsedColorsFree();

// One color line in `line` (room for 20 bytes and the key): the `cpp`
// characters of `key`, then None or #RRGGBB of `rgb` (0xRRGGBB). Returns its
// length. Put together here rather than formatted: a photo has hundreds of
// thousands of these lines.
uint32_t X11ColorLine(char* line, const char* key, uint32_t cpp, bool transparent, uint32_t rgb);

// Makes the array name in `name` (a buffer of `size` bytes) a C
// identifier: every byte other than a letter, a digit or '_' becomes '_'; a
// name that starts with a digit or is a C keyword gets "xpm_" in front when
// it has room; an empty name becomes "image".
void X11MakeCIdentifier(char* name, uint32_t size);

#endif
