// The color key table: pixel keys of the color section mapped to their color
// data. A chained hash table of 257 buckets; one module-wide table, used by
// one load at a time. Buckets are chosen by the small keyed hash of the
// load (filter/keyed_hash.h), so that no file can make its keys share a chain,
// and a key stands in its chain once: defining it again replaces its data.
// A chain therefore holds at most as many entries as the load has distinct
// keys (256), however often a file repeats a definition.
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
// True when `entry`'s key now yields `entry`'s color data: its entry's data
// replaced when the key is in the table, otherwise a copy of `entry` added
// at the head of its chain. False when no memory could be had for the copy
// (the table is unchanged). Keys longer than 7 characters must not be
// inserted.
bool ColorKeyTableInsert(const ColorKeyEntry* entry);
// The entry whose key equals `key`, or null.
const ColorKeyEntry* ColorKeyTableLookup(const char* key);
// Frees every entry and the bucket array; a no-op when no table exists.
void ColorKeyTableFree();
// Bucket index 0..256 of a key under the current load's keyed hash; the
// empty key is in bucket 0.
int32_t ColorKeyHash(const char* key);

#endif
