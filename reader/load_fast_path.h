// The load's fast path for keys of one and two characters: pixel rows decoded
// straight from the read buffer through the fast path's key table, derived
// from the color key table once the color section is complete. It gives the
// same rows, palette and result as the per-character path, with a hash
// look-up per key, which the driver keeps for keys of other lengths and
// which the fast path itself takes for any key it cannot decode.
#ifndef XPMFILTER_READER_LOAD_FAST_PATH_H
#define XPMFILTER_READER_LOAD_FAST_PATH_H

#include <stdint.h>

#include "xpmfilter.h"

// 1 (the default): loads use the fast path where they can, with the table's
// form chosen by the image's size (kFastPathDirectPixels). 2 and 3: the
// direct or the paged form for keys of two characters at every size, so
// that tests run each form on small files. 0: every key takes the
// per-character path; the reference against which tests compare the fast
// path. Read once per load, when the color section is complete. A switch of
// the module's test build only; the module that is installed always behaves
// as with 1.
#if XPMFILTER_TEST_AIDS
extern int32_t g_loadFastPath;
#else
constexpr int32_t g_loadFastPath = 1;
#endif

// The fewest pixels for which keys of two characters get the direct table
// (65536 cells, 128 KiB, one load per key) rather than the paged one (a page
// per first byte in use, as wide as the range of second bytes in use; two
// loads and a compare per key). Below it the direct table's allocation and
// filling cost more than the paged table's extra work saves.
constexpr uint64_t kFastPathDirectPixels = 2048;

// The fast path's key table for keys of `charsPerKey` characters in an image
// of `pixelCount` pixels, filled from the color key table as the color
// section left it; from the runtime heap (at most 128 KiB and a few bytes).
// Null when the fast path is off, the keys are not of one or two characters,
// or no memory was had: the rows then take the per-character path, with the
// same result.
uint16_t* FastPathKeyTableCreate(int32_t charsPerKey, uint64_t pixelCount);
// Releases a table from FastPathKeyTableCreate; null is ignored.
void FastPathKeyTableFree(uint16_t* table);

// Decodes the `count` keys of one row into `out`, one byte each, after the
// row's opening quote. Keys are taken straight from the read buffer while
// the scanner is inside the row's string and the table holds them; every
// other key goes through the scanner and the color key table, exactly as on
// the per-character path. False at the end of input or an undefined key.
bool DecodeRowFastPath(FltFileHandle file, const uint16_t* table, int32_t charsPerKey,
                       uint32_t count, uint8_t* out);

#endif
