// The XPM writer: a host bitmap of 8, 16, 24 or 32 bits per pixel written as
// an XPM file, rows taken one at a time from the host.
#ifndef XPMFILTER_WRITER_XPM_WRITER_H
#define XPMFILTER_WRITER_XPM_WRITER_H

#include <stdint.h>

#include "xpmfilter.h"

// Writes the request's bitmap to request->fileName. Returns FLT_SUCCESS or a
// negative result code, or beginRowAccess's own result when it fails.
int32_t WriteXpmFile(SaveRequest* request);

#endif
