// Crafted XPM files for the key tables: keys chosen to meet in one place of
// a fixed, unkeyed hash, beside as many keys spread at random, and values
// lines that claim far more colors than the file defines. The tests load
// them to show that what a load does follows the file, and the hostile-file
// benchmark times them side by side with gdk-pixbuf's own loader.
#ifndef XPMFILTER_TESTS_SUPPORT_HOSTILE_XPM_H
#define XPMFILTER_TESTS_SUPPORT_HOSTILE_XPM_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum class KeyChoice { kRandom, kColliding };

// `count` distinct keys of four printable characters (no '"' or '\').
// Colliding keys all fall into the first eighth of the slots that a
// multiplicative hash (the key's bytes, little-endian, with bit 63 set,
// times 0x9E3779B97F4A7C15, bits 32 and up) gives in a table of the
// smallest power of two of at least 2 x count slots: one cluster for a
// linear probe. Random keys are drawn by a fixed generator.
std::vector<std::string> WideKeys(uint32_t count, KeyChoice choice);

// 256 distinct keys of three characters. Colliding keys share one byte sum
// (the bucket of a byte-sum table); random ones are drawn.
std::vector<std::string> PaletteKeys(KeyChoice choice);

// An XPM file of `keys` (one color each, all of one length) and width x
// height pixels that cycle through the keys.
std::string KeysXpm(const std::vector<std::string>& keys, int32_t width, int32_t height);

// A file whose values line claims `claimed` colors of four characters, with
// one definition and one row, then a comment of `padding` blanks.
std::string ClaimedColorsXpm(uint32_t claimed, size_t padding);

#endif
