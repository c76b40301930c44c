// Hosts for the fuzz targets and the tests. The load host's
// storeRow records every row it is handed; the save host's row access records
// every call. Both note each argument that does not come back as the host gave
// it, so that callers can check the module's side of the host contract.
#ifndef XPMFILTER_TESTS_SUPPORT_HOSTS_H
#define XPMFILTER_TESTS_SUPPORT_HOSTS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "xpmfilter.h"

// The value the bitmap's palette field holds before a load: a load writes it
// only once it has reached the palette step.
constexpr uint32_t kUntouchedPalette = 0xA5A5A5A5u;

struct LoadedRow {
    int32_t index;
    uint32_t flags;
    std::vector<uint8_t> bytes;  // the first rowBytes bytes of the row buffer
    bool operator==(const LoadedRow& o) const {
        return index == o.index && flags == o.flags && bytes == o.bytes;
    }
};

struct LoadHost {
    // Set by the caller before HostLoad.
    size_t rowBytes = 0;     // bytes of each row that storeRow copies (and so touches)
    int32_t failAtRow = -1;  // storeRow returns failValue for this row index
    int32_t failValue = 0;
    int32_t widthSkew = 0;  // added to the width the bitmap is sized with (a file that changed)

    // Filled by HostLoad.
    int32_t result = 0;
    BitmapRecord bitmap{};           // as the load left it
    uint32_t paletteAtFirstRow = 0;  // the palette field when the first row came
    std::vector<LoadedRow> rows;
    std::vector<std::string> problems;  // host-contract violations seen by storeRow
};

// Gives `bitmap` the width, height and depth of the values line of `path` as
// a load reads it, as a host sizes its bitmap from fltInfo, also for files
// that fltInfo refuses and a load still reads (no signature). The kernel's
// fault plan and counters are as they were afterwards. False when the file
// has no values line a load accepts; the bitmap is then left as it was.
bool SizeBitmapForLoad(const char* path, BitmapRecord* bitmap);

// Runs fltLoad on `path` with this host, its bitmap sized by
// SizeBitmapForLoad. The palette object a load makes
// belongs to the bitmap: the caller releases it (ReleaseLoadedPalette).
int32_t HostLoad(LoadHost* host, const char* path);

// Releases the palette object the load gave the bitmap, if it gave one; its
// entries (blue, green, red, fourth byte) go to `entries` when that is not null.
void ReleaseLoadedPalette(LoadHost* host, std::vector<uint8_t>* entries);

// Checks the rows against what a load of `height` rows promises: indices 0,
// 1, 2 ... in order, flags FLT_ROW_BASE (with FLT_ROW_FIRST on row 0 and
// FLT_ROW_LAST on row height - 1), each row
// once, all of them when the load succeeded, and none after a failing
// storeRow. Appends what is wrong to `problems`.
void CheckRowSequence(const LoadHost& host, int32_t height, std::vector<std::string>* problems);

struct SaveHost {
    // Set by the caller before HostSave.
    BitmapRecord bitmap{};
    std::vector<uint8_t> pixels;  // height rows of rowBytes bytes, by row index
    size_t rowBytes = 0;          // width * bytes per pixel of the bitmap's depth
    int32_t beginResult = 1;      // what beginRowAccess returns
    int32_t failAtFetch = -1;     // the fetchRow call (counting from 0) that fails
    int32_t fetchFailValue = 0;   // what that call returns
    int32_t changeAtFetch = -1;   // the fetchRow call whose row comes with its last byte changed

    // Filled by HostSave.
    int32_t result = 0;
    int beginCalls = 0;
    int endCalls = 0;
    std::vector<int32_t> fetchedRows;   // row indices in the order asked for
    std::vector<std::string> problems;  // host-contract violations
};

// Runs fltSave with this host; returns its result (also in host->result).
int32_t HostSave(SaveHost* host, const char* path);

// Checks the row-access calls of a finished save: endRowAccess exactly once
// when beginRowAccess succeeded and never otherwise, the rows asked for in
// rowOrder's direction (twice for a 16-, 24- or 32-bit bitmap under the X11
// rules) with none after a failing fetchRow. Appends what is wrong to
// `problems`.
void CheckRowAccess(const SaveHost& host, std::vector<std::string>* problems);

#endif
