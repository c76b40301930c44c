// The load driver: an XPM file read row by row into the host's bitmap.
#ifndef XPMFILTER_READER_LOAD_DRIVER_H
#define XPMFILTER_READER_LOAD_DRIVER_H

#include <stdint.h>

#include "xpmfilter.h"

// Reads request->fileName and delivers every row through storeRow. Returns
// FLT_SUCCESS, a negative result code, or storeRow's result when it is not 1;
// FLT_ERR_FORMAT, before any row or palette, when the values line gives
// another width, height or depth than request->bitmap holds.
int32_t LoadXpmFile(LoadRequest* request);

// Gives back whatever an interrupted load still holds (palette entries,
// definition array, row buffer, key tables, file), in the usual order. Safe
// to call when nothing is held.
void LoadXpmAbandon();

#endif
