// The load driver: an XPM file read row by row into the host's bitmap.
#ifndef XPMFILTER_READER_LOAD_DRIVER_H
#define XPMFILTER_READER_LOAD_DRIVER_H

#include <stdint.h>

#include "xpmfilter.h"

// Reads request->fileName and delivers every row through storeRow. Returns
// FLT_SUCCESS, a negative result code, or storeRow's result when it is not 1.
int32_t LoadXpmFile(LoadRequest* request);

// Palette entries (blue, green, red, 0) of the first `count` color indices,
// from the runtime heap; null when no memory was available.
uint8_t* BuildPaletteQuads(uint32_t count, const uint8_t* red, const uint8_t* green,
                           const uint8_t* blue);
// Releases entries from BuildPaletteQuads; null is ignored.
void FreePaletteQuads(uint8_t* quads);

// Gives back whatever an interrupted load still holds (palette entries,
// definition array, row buffer, key table, file), in the usual order. Safe
// to call when nothing is held.
void LoadXpmAbandon();

#endif
