// The reference host: a bitmap with its pixel storage, the host operations
// that the filter module calls back (storeRow for a load; beginRowAccess,
// fetchRow and endRowAccess for a save), and a loader that opens the module
// at run time and takes its three exports.
#ifndef XPMHOST_XPMHOST_H
#define XPMHOST_XPMHOST_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "xpmfilter.h"

struct HostBitmap;

// Receives every storeRow call of a load instead of the bitmap's own storage
// (for streaming a load into a file, or recording it); it checks the call
// itself (HostRowInSequence). Returns 1 to go on; any other value ends the
// load with that value.
typedef int32_t (*HostRowSink)(void* sinkData, HostBitmap* bitmap, const uint8_t* row,
                               uint32_t flags, int32_t rowIndex, int32_t rowCount);
// Fills `row` (rowBytes bytes) with row `rowIndex` during a save instead of
// the bitmap's own storage. Returns 1 on success.
typedef int32_t (*HostRowSource)(void* sourceData, HostBitmap* bitmap, uint8_t* row,
                                 int32_t rowIndex);

// A host bitmap. `record` comes first, so the BitmapRecord* that the module
// passes back to the host operations is the address of the whole bitmap (the
// records' host values are 32-bit and cannot carry a pointer).
//
// Pixels are kept rows top-down (index 0 is the first row of an XPM file and
// the top of the picture), each row `rowBytes` = width x bytes per pixel
// bytes with no padding, in the order of a device-independent bitmap's
// pixels: a palette index, a 5-5-5 word, or blue, green, red[, fourth byte].
struct HostBitmap {
    BitmapRecord record;     // must stay the first member
    uint32_t bytesPerPixel;  // bitsPerPixel / 8
    size_t rowBytes;         // width x bytesPerPixel
    uint8_t* pixels;         // height x rowBytes bytes, or null
    HostRowSink sink;        // load: rows go here when set, not into `pixels`
    void* sinkData;
    HostRowSource source;  // save: rows come from here when set, not from `pixels`
    void* sourceData;
    int32_t rowsStored;    // storeRow calls accepted since the last reset
    int32_t lastRowIndex;  // row index of the last accepted storeRow, -1 before
    uint8_t* accessRow;    // the row buffer lent to a save, between begin and end
    int32_t accessOpen;    // beginRowAccess succeeded and endRowAccess is due
    int32_t accessBegins;  // calls of beginRowAccess, endRowAccess, fetchRow (for checks)
    int32_t accessEnds;
    int32_t rowsFetched;
};

// A bitmap of the given size and depth with no storage yet, no palette and
// rowOrder 0. False (and the bitmap left empty) when the depth is not 8,
// 16, 24 or 32 or a size is negative.
bool HostBitmapInit(HostBitmap* bitmap, int32_t width, int32_t height, uint32_t bitsPerPixel);
// Gives the bitmap zeroed storage for all its rows; false when the size does
// not fit in memory.
bool HostBitmapAllocate(HostBitmap* bitmap);
// Releases the storage, the palette object and a row buffer still lent out.
void HostBitmapFree(HostBitmap* bitmap);
// Row `y` of the storage (null without storage or out of range).
uint8_t* HostBitmapRow(HostBitmap* bitmap, int32_t y);
// Makes a palette object from `count` entries of blue, green, red, x and
// gives it to the bitmap (replacing its own); sets colorCount. False on
// failure.
bool HostBitmapSetPalette(HostBitmap* bitmap, const uint8_t* entries, uint32_t count);
// Entries of the bitmap's palette object (at most 256 x 4 bytes into
// `entries`); returns their number, 0 when the bitmap has no palette.
uint32_t HostBitmapGetPalette(const HostBitmap* bitmap, uint8_t* entries);

// Pixels of a bitmap's rows as 8-bit channels, for hosts that hand them on
// to other formats and toolkits.
//
// A 5-bit channel of a 5-5-5 pixel as 8 bits (its high bits repeated below,
// so that 31 becomes 255).
inline uint8_t HostExpand5(uint32_t v) {
    return static_cast<uint8_t>((v << 3) | (v >> 2));
}
// `width` 5-5-5 pixels (little-endian words, red in the high bits) as 8-bit
// triples: red, green, blue, or blue, green, red when `blueFirst`.
void HostRow555To24(const uint8_t* in, size_t width, bool blueFirst, uint8_t* out);
// `width` pixels of `inBytes` (3 or 4) bytes, blue, green, red[, fourth], as
// red, green, blue, followed by the fourth byte when `keepFourth`.
void HostRowBgrToRgb(const uint8_t* in, size_t width, size_t inBytes, bool keepFourth,
                     uint8_t* out);

// True when a storeRow call keeps the contract: the next row in order,
// within the height, a row count of 1, and row data where the row has bytes.
bool HostRowInSequence(const HostBitmap* bitmap, const uint8_t* row, int32_t rowIndex,
                       int32_t rowCount);

// The host operations, as the module calls them. Each checks its arguments
// against the bitmap's state and refuses (returns 0) what breaks the
// contract instead of writing out of bounds.
extern "C" {
int32_t FLT_STDCALL HostStoreRow(uint32_t storeRowContext, BitmapRecord* bitmap, uint8_t* row,
                                 uint32_t flags, int32_t rowIndex, int32_t rowCount,
                                 uint32_t storeRowData);
int32_t FLT_STDCALL HostBeginRowAccess(BitmapRecord* bitmap, uint32_t* accessState,
                                       uint32_t bitsPerPixel, uint32_t* rowContext,
                                       uint8_t** rowBuffer, int32_t one, uint32_t rowParamA,
                                       uint32_t rowParamB, uint32_t* accessAux);
int32_t FLT_STDCALL HostFetchRow(BitmapRecord* bitmap, uint32_t accessState, uint8_t* rowBuffer,
                                 int32_t rowIndex, int32_t one, uint32_t rowContext,
                                 uint32_t rowParamA, uint32_t rowParamB, uint32_t accessAux);
int32_t FLT_STDCALL HostEndRowAccess(BitmapRecord* bitmap, uint32_t* accessState,
                                     uint32_t* rowContext, uint8_t** rowBuffer,
                                     uint32_t* accessAux);
}

// Fills a LoadRequest for `bitmap` with the host's storeRow.
void HostPrepareLoad(LoadRequest* request, const char* fileName, HostBitmap* bitmap);
// Fills a SaveRequest for `bitmap` with the host's row access operations.
void HostPrepareSave(SaveRequest* request, const char* fileName, HostBitmap* bitmap);

// The two builds of the module: its own rules, and the X11 rules that read
// XPM files as X11 programs write them (xpmfilter.h).
enum class XpmRules { kModule, kX11 };

// The filter module opened at run time.
struct XpmModule {
    void* handle;
    FltInfoProc info;
    FltLoadProc load;
    FltSaveProc save;
    std::string path;  // the file that was opened
    XpmRules rules;    // the rules it was opened for
};

// Name of the environment variable that chooses the rules: "module" or "x11".
#define XPMHOST_RULES_ENV "XPMFILTER_RULES"

// A module result in words: "MEANING (NAME, CODE)" for the codes of
// FLT_RESULT_LIST ("the pixel data ends early or uses an undefined key
// (FLT_ERR_READ, -7)"), else "OTHER (CODE)": a value of the host's own
// (what a row sink returned), which `other` explains.
std::string HostResultText(int32_t code, const char* other);
// The name of a result code ("FLT_ERR_READ"), null outside the list.
const char* HostResultName(int32_t code);

// The rules a name gives ("module", "x11"); false for any other name.
bool XpmRulesFromName(const char* name, XpmRules* rules);
// The rules XPMFILTER_RULES names, or `fallback` when it is unset or empty;
// false with *error set when it names no rules.
bool XpmRulesFromEnvironment(XpmRules fallback, XpmRules* rules, std::string* error);
// "module" or "x11".
const char* XpmRulesName(XpmRules rules);

// The module's file name on this platform ("libxpmfilter.so", "xpmfilter.dll";
// "libxpmfilter-x11.so", "xpmfilter-x11.dll" for the X11 rules).
const char* XpmModuleFileName(XpmRules rules = XpmRules::kModule);
// Opens the module: `path` when it is not empty, else the module file of
// `rules` in the folder of the running executable (natively, when there is
// none, the module's versioned name through the dynamic loader's search,
// which finds an installed module through xpmtool's run path). Natively the
// exports are taken by name; on Windows by ordinal (100, 101, 102). False
// with *error set when it fails.
bool XpmModuleOpen(const char* path, XpmModule* module, std::string* error,
                   XpmRules rules = XpmRules::kModule);
void XpmModuleClose(XpmModule* module);

// The folder of the running executable, with a trailing separator ("" when
// it cannot be found).
std::string HostExecutableFolder();

#endif
