// The color key table: pixel keys of the color section mapped to their color
// data. A chained hash table of 257 buckets, newest entry first in a chain;
// one module-wide table, used by one load at a time.
#ifndef XPMFILTER_READER_COLOR_KEY_TABLE_H
#define XPMFILTER_READER_COLOR_KEY_TABLE_H

#include <stdint.h>

constexpr int kColorKeyMaxLength = 7;

struct ColorKeyEntry {
    char key[kColorKeyMaxLength + 1];  // 1 to 7 characters and a zero byte; case matters
    uint8_t colorData[3];              // the caller's data; [0] is the color index
    ColorKeyEntry* next;               // chain link; replaced on insertion
};

struct ColorKeyTableState {
    ColorKeyEntry** buckets;  // chain heads, null when no table exists
    int32_t bucketCount;      // 257 once created
};

extern ColorKeyTableState g_colorKeyTable;

constexpr int32_t kColorKeyBuckets = 257;

// True when the table was made (257 empty buckets).
bool ColorKeyTableCreate();
// True when a copy of `entry` was added at the head of its chain; false when
// no memory could be had (the table is unchanged). Keys longer than 7
// characters must not be inserted.
bool ColorKeyTableInsert(const ColorKeyEntry* entry);
// The newest entry whose key equals `key`, or null.
const ColorKeyEntry* ColorKeyTableLookup(const char* key);
// Frees every entry and the bucket array; a no-op when no table exists.
void ColorKeyTableFree();
// Bucket index 0..256: the signed byte sum's least non-negative remainder.
int32_t ColorKeyHash(const char* key);

#endif
