/*
 * Stores color definitions by pixel key in nodes on the runtime heap, all reached through
 * g_colorKeyTable. Insert and lookup both pick a chain with ColorKeyHash, then compare keys with
 * strcmp. Neither tests the bucket array for null, so creation has to succeed first, and the
 * hash's key must stay the same until the table is freed.
 */
#include "color_key_table.h"

#include <string.h>

#include "filter/keyed_hash.h"
#include "filter/runtime_heap.h"

ColorKeyTableState g_colorKeyTable = {nullptr, 0};

int32_t ColorKeyHash(const char* key) {
    // Up to seven bytes go in, lowest first: "ab" packs to 0x6261, and different keys give
    // different numbers.
    uint64_t packed = 0;
    for (int32_t k = 0; k < kColorKeyMaxLength && key[k] != '\0'; ++k)
        packed |= uint64_t{static_cast<uint8_t>(key[k])} << (8 * k);
    const uint32_t hash = packed == 0 ? 0 : KeyedHashSmall(packed);
    // Without a table the count is 0; the constant keeps the modulo from dividing by zero.
    const uint32_t buckets = g_colorKeyTable.bucketCount > 0
                                 ? static_cast<uint32_t>(g_colorKeyTable.bucketCount)
                                 : static_cast<uint32_t>(kColorKeyBuckets);
    return static_cast<int32_t>(hash % buckets);
}

bool ColorKeyTableCreate() {
    void* block = RuntimeHeapAlloc(sizeof(ColorKeyEntry*) * kColorKeyBuckets);
    if (block == nullptr) return false;
    g_colorKeyTable.buckets = static_cast<ColorKeyEntry**>(block);
    g_colorKeyTable.bucketCount = kColorKeyBuckets;
    for (int32_t i = 0; i < kColorKeyBuckets; ++i) g_colorKeyTable.buckets[i] = nullptr;
    return true;
}

bool ColorKeyTableInsert(const ColorKeyEntry* entry) {
    const int32_t index = ColorKeyHash(entry->key);
    for (ColorKeyEntry* e = g_colorKeyTable.buckets[index]; e != nullptr; e = e->next) {
        if (strcmp(e->key, entry->key) == 0) {
            // Only the color bytes change, so the node keeps its link and pointers from earlier
            // lookups see the new data.
            memcpy(e->colorData, entry->colorData, sizeof e->colorData);
            return true;
        }
    }
    auto* copy = static_cast<ColorKeyEntry*>(RuntimeHeapAlloc(sizeof(ColorKeyEntry)));
    if (copy == nullptr) return false;
    *copy = *entry;
    copy->next = g_colorKeyTable.buckets[index];
    g_colorKeyTable.buckets[index] = copy;
    return true;
}

const ColorKeyEntry* ColorKeyTableLookup(const char* key) {
    for (const ColorKeyEntry* e = g_colorKeyTable.buckets[ColorKeyHash(key)]; e != nullptr;
         e = e->next) {
        if (strcmp(e->key, key) == 0) return e;
    }
    return nullptr;
}

void ColorKeyTableFree() {
    if (g_colorKeyTable.buckets == nullptr) return;
    for (int32_t i = 0; i < g_colorKeyTable.bucketCount; ++i) {
        ColorKeyEntry* head = g_colorKeyTable.buckets[i];
        while (head != nullptr) {
            // The link has to be read before its node is freed.
            ColorKeyEntry* next = head->next;
            RuntimeHeapFree(head);
            head = next;
        }
    }
    RuntimeHeapFree(g_colorKeyTable.buckets);
    // Makes a repeated call return at the first test.
    g_colorKeyTable.buckets = nullptr;
    g_colorKeyTable.bucketCount = 0;
}
