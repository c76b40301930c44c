// Keyed hashing for the tables that a file or a bitmap fills: pixel keys of
// a load, colors of a save. Simple tabulation: the hash of a key is the
// exclusive or of one random word per byte position, taken from tables
// drawn anew for every call from a seed that the data cannot see (the
// processor's time stamp, the stack's place, a count of calls). Keys that
// a file chooses to share a bucket or a probe run then do so no more often
// than keys drawn at random, and a look-up costs one table read per byte.
// Module-wide, like the rest of a call's state: one call at a time.
#ifndef XPMFILTER_FILTER_KEYED_HASH_H
#define XPMFILTER_FILTER_KEYED_HASH_H

#include <stdint.h>

// The longest key the tables hash: the longest pixel key any build reads.
constexpr int32_t kKeyedHashMaxLength = 31;

struct KeyedHashState {
    uint32_t tables[kKeyedHashMaxLength][256];
    int32_t filled;       // positions 0 .. filled - 1 hold this call's words
    uint64_t stream;      // the generator the next positions are drawn from
    uint64_t multiplier;  // this call's odd multiplier for KeyedHashSmall
    uint64_t offset;      // and its offset
};

extern KeyedHashState g_keyedHash;

// A new seed for the call that starts: the positions are drawn again, as
// they are first needed.
void KeyedHashNewSeed();

// Draws the words of positions filled .. length - 1.
void KeyedHashFill(int32_t length);

// Makes positions 0 .. length - 1 (at most kKeyedHashMaxLength) ready.
inline void KeyedHashPrepare(int32_t length) {
    if (length > g_keyedHash.filled) KeyedHashFill(length);
}

// The hash of `length` bytes; positions 0 .. length - 1 must be ready.
inline uint32_t KeyedHash(const uint8_t* key, int32_t length) {
    uint32_t hash = 0;
    for (int32_t k = 0; k < length; ++k) hash ^= g_keyedHash.tables[k][key[k]];
    return hash;
}

// For tables that never hold more than a few hundred keys (the color key
// table's 256), a cheaper keyed hash that needs no tables: a key of up to 8
// bytes, packed little-endian, through a multiply-shift of this call's
// random multiplier and offset. Keys a file chooses then share a bucket
// about as often as random ones; the table's bound on its entries bounds
// the worst case.
inline uint32_t KeyedHashSmall(uint64_t packed) {
    return static_cast<uint32_t>((packed * g_keyedHash.multiplier + g_keyedHash.offset) >> 32);
}

#endif
