#include "keyed_hash.h"

#include <stddef.h>

#if defined(__i386__) || defined(__x86_64__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

KeyedHashState g_keyedHash;

namespace {

// splitmix64: a fast generator whose outputs are well mixed whatever the
// seed.
inline uint64_t NextWord(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

inline uint64_t TimeStamp() {
#if defined(__i386__) || defined(__x86_64__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

uint64_t g_calls = 0;

}  // namespace

void KeyedHashNewSeed() {
    // What the data of a call cannot know: when it runs, where the stack
    // lies (address space layout), and how many calls came before.
    const int local = 0;
    uint64_t seed = TimeStamp();
    seed ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local)) << 16;
    seed ^= ++g_calls * 0xD1B54A32D192ED03u;
    g_keyedHash.stream = NextWord(&seed);
    g_keyedHash.multiplier = NextWord(&g_keyedHash.stream) | 1;
    g_keyedHash.offset = NextWord(&g_keyedHash.stream);
    g_keyedHash.filled = 0;
}

void KeyedHashFill(int32_t length) {
    if (length > kKeyedHashMaxLength) length = kKeyedHashMaxLength;
    for (int32_t k = g_keyedHash.filled; k < length; ++k) {
        uint32_t* const table = g_keyedHash.tables[k];
        for (int i = 0; i < 256; i += 2) {
            const uint64_t word = NextWord(&g_keyedHash.stream);
            table[i] = static_cast<uint32_t>(word);
            table[i + 1] = static_cast<uint32_t>(word >> 32);
        }
    }
    if (length > g_keyedHash.filled) g_keyedHash.filled = length;
}
