// The X11 rules' color definitions: a definition's key, then the rest of its
// string read word by word into pairs of key type and value, and the color
// of the pair that counts (X11's names in any case, with or without spaces,
// every "#" form, None in any case). Compiled into the X11 build only; the
// load driver calls it under `if constexpr (kX11Rules)`.
#ifndef XPMFILTER_READER_X11_DEFINITIONS_H
#define XPMFILTER_READER_X11_DEFINITIONS_H

#include <stdint.h>

#include "color_spec.h"
#include "xpmfilter.h"

// Reads one color definition, from the quote that opens it to the quote that
// closes it: its first `keyLength` characters (1 to 31) into `key`, with a
// zero after them, and its color into *color. The pairs: the key types c, m,
// g, g4 and s start a pair unless they stand right after a key type (the
// first word after one is always its value, so "s c c red" is the symbol
// "c" and the color "red"); the words of a value, up to the next key type,
// are joined by single spaces, so that names of several words are read
// whole; the first pair of each type counts. The color is that of c, else
// g, else g4, else m. None in any case, a definition with none of these
// pairs, a value longer than 255 characters and a value that is no color (an
// unknown name, a bad "#" form) are transparent: *transparent true and
// *color the None color, as GTK programs show them. FLT_SUCCESS, or
// FLT_ERR_READ when the input ends or the string is shorter than its key.
int32_t X11ReadColorDefinition(FltFileHandle file, int32_t keyLength, char* key, RgbColor* color,
                               bool* transparent);

// The X11 rules' reading of a color value: true with `color` filled for a
// "#" form of 1 to 4 hexadecimal digits per channel, each scaled to 8 bits
// (#F is FF, #FFF is FFF >> 4, #FFFF is FFFF >> 8), or for one of X11's
// color names in any case, with or without spaces. False, `color` left as
// it was, for anything else.
bool X11ColorSpecToRgb(const char* spec, RgbColor* color);
// True for "None" in any letter case: the transparent color.
bool X11IsNoneValue(const char* value);

#endif
