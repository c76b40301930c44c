// The XPM writer: a host bitmap of 8, 16, 24 or 32 bits per pixel written as
// an XPM file, rows taken one at a time from the host.
#ifndef XPMFILTER_WRITER_XPM_WRITER_H
#define XPMFILTER_WRITER_XPM_WRITER_H

#include <stdint.h>

#include "xpmfilter.h"

// Writes the request's bitmap to request->fileName. Returns FLT_SUCCESS;
// FLT_ERR_BPP for a negative width or height, a depth other than 8, 16, 24,
// 32 or an 8-bit bitmap without 1 to 256 colors (nothing touched);
// FLT_ERR_OPEN; beginRowAccess's own result when it is not 1 (the file left
// empty); FLT_ERR_NOMEM when the key table cannot be had; FLT_ERR_FORMAT
// when fetchRow fails; FLT_ERR_WRITE when a write or the final flush fails.
// Once row access has begun, endRowAccess is called exactly once on every
// way out, and the file is always closed. A host operation that throws
// leaves the save where it was: WriteXpmAbandon finishes it.
int32_t WriteXpmFile(SaveRequest* request);

// Finishes a save that an exception from a host operation cut short, as a
// failed row ends one: row access ended unless the exception came from
// beginRowAccess or endRowAccess, the key table freed, the file closed.
// Returns FLT_ERR_FORMAT. Safe to call when the save holds nothing.
int32_t WriteXpmAbandon();

#endif
