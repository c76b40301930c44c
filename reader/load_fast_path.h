// The load driver's fast path for keys of one and two characters: pixel rows
// decoded straight from the read buffer through a direct key table derived
// from the color key table. It gives the same rows, palette and result as
// the per-character path with a hash look-up per key, which stays in the
// driver for keys of other lengths and for any key the fast path cannot take.
#ifndef XPMFILTER_READER_LOAD_FAST_PATH_H
#define XPMFILTER_READER_LOAD_FAST_PATH_H

#include <stdint.h>

// 1 (the default): loads use the fast path where they can. 0: every key
// takes the per-character path; the reference against which tests compare
// the fast path. Read once at the start of each pixel section.
extern int32_t g_loadFastPath;

#endif
