// The color key table: the latest definition wins, byte-exact keys, one
// entry a key.
#include "reader/color_key_table.h"

#include <gtest/gtest.h>
#include <string.h>

#include "filter/runtime_heap.h"

namespace {

ColorKeyEntry Entry(const char* key, uint8_t index) {
    ColorKeyEntry e;
    // Clears the whole entry, so that the color bytes and the rest of the key after its terminator
    // have known values.
    memset(&e, 0, sizeof e);
    strcpy(e.key, key);
    e.colorData[0] = index;
    e.next = reinterpret_cast<ColorKeyEntry*>(&e);  // replaced on insertion
    return e;
}

int Found(const char* key) {
    const ColorKeyEntry* e = ColorKeyTableLookup(key);
    // The indexes inserted are unsigned bytes, so -1 cannot be mistaken for one.
    return e == nullptr ? -1 : e->colorData[0];
}

class ColorKeyTableTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(ColorKeyTableCreate(), 1); }
    // Checks after each test that the free gave back every block, including those of entries that
    // later ones with the same key had hidden.
    void TearDown() override {
        ColorKeyTableFree();
        EXPECT_EQ(g_runtimeHeap.liveBlocks, 0u);
    }
    // The entry is a local that is gone when this returns, so the lookups that follow depend on
    // the table having kept a copy of its own.
    void Insert(const char* key, uint8_t index) {
        ColorKeyEntry e = Entry(key, index);
        ASSERT_EQ(ColorKeyTableInsert(&e), 1);
    }
};

TEST_F(ColorKeyTableTest, LaterDefinitionWins) {
    Insert("a", 1);
    Insert("a", 2);
    EXPECT_EQ(Found("a"), 2);
}

TEST_F(ColorKeyTableTest, KeysAreCaseSensitiveAndExact) {
    Insert("a", 1);
    Insert("A", 2);
    Insert("ab", 3);
    EXPECT_EQ(Found("a"), 1);
    EXPECT_EQ(Found("A"), 2);
    EXPECT_EQ(Found("ab"), 3);
    EXPECT_EQ(Found("abc"), -1);
}

// Keys of equal byte sums, the same bytes in another order and high bytes
// are each found by their own text, and a key defined again stands in the
// table once, however often it comes.
TEST_F(ColorKeyTableTest, EveryKeyIsFoundByItsOwnText) {
    const char* keys[] = {
        "ab",    "ba", "\x80", "\xFE\xFE\xFE\xFE\xFE\xFE\xFE", "\x80\x80\x80\x80\x80\x80\x80",
        "a\x90", ""};
    uint8_t i = 0;
    for (const char* k : keys) {
        const int32_t h = ColorKeyHash(k);
        EXPECT_GE(h, 0);
        EXPECT_LE(h, 256);
        Insert(k, i++);
    }
    i = 0;
    for (const char* k : keys) EXPECT_EQ(Found(k), i++);
    EXPECT_EQ(Found("aa"), -1);
    EXPECT_EQ(Found("bb"), -1);
    EXPECT_EQ(ColorKeyHash(""), 0);  // no byte, no word: bucket 0
}

TEST_F(ColorKeyTableTest, ARepeatedKeyTakesOneEntry) {
    for (int n = 0; n < 1000; ++n) Insert("ab", static_cast<uint8_t>(n));
    EXPECT_EQ(Found("ab"), 999 & 0xFF);
    EXPECT_EQ(g_runtimeHeap.liveBlocks, 2u);  // the bucket array and one entry
}

// A redefinition needs no memory; a new key that gets none leaves the table
// as it was.
TEST_F(ColorKeyTableTest, FailedInsertLeavesTheTableUnchanged) {
    Insert("a", 1);
    g_runtimeHeap.failCountdown = 1;
    ColorKeyEntry e = Entry("b", 2);
    EXPECT_EQ(ColorKeyTableInsert(&e), 0);
    e = Entry("a", 3);
    EXPECT_EQ(ColorKeyTableInsert(&e), 1);
    g_runtimeHeap.failCountdown = 0;
    EXPECT_EQ(Found("a"), 3);
    EXPECT_EQ(Found("b"), -1);
}

// Stands outside the fixture because it creates and frees the table itself, twice, and looks at
// the state in between.
TEST(ColorKeyTable, FreeThenCreateGivesAnEmptyTable) {
    ASSERT_EQ(ColorKeyTableCreate(), 1);
    ColorKeyEntry e = Entry("q", 4);
    ASSERT_EQ(ColorKeyTableInsert(&e), 1);
    ColorKeyTableFree();
    EXPECT_EQ(g_colorKeyTable.buckets, nullptr);
    ASSERT_EQ(ColorKeyTableCreate(), 1);
    EXPECT_EQ(Found("q"), -1);
    ColorKeyTableFree();
    EXPECT_EQ(g_runtimeHeap.liveBlocks, 0u);
}

TEST(ColorKeyTable, CreateFailsWithoutMemory) {
    g_runtimeHeap.failCountdown = 1;
    EXPECT_EQ(ColorKeyTableCreate(), 0);
    g_runtimeHeap.failCountdown = 0;
    EXPECT_EQ(g_colorKeyTable.buckets, nullptr);
}

}  // namespace
