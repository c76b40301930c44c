// The kernel's file functions against a model of a plain file: random runs
// of small and large reads, seeks from every origin (inside and outside what
// was read ahead, before the start, past the end) and writes in between must
// return what the model returns and leave the content it holds.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kernel/imgkernel_test.h"
#include "test_files.h"
#include "xpmfilter/imgkernel.h"

namespace {

// A file as the system keeps it: content and one position.
struct ModelFile {
    std::string content;
    int64_t position = 0;

    int32_t Read(uint32_t count, std::string* got) {
        got->clear();
        if (position >= static_cast<int64_t>(content.size())) return 0;
        *got = content.substr(static_cast<size_t>(position), count);
        position += static_cast<int64_t>(got->size());
        return static_cast<int32_t>(got->size());
    }
    int32_t Seek(int32_t offset, int32_t origin) {
        const int64_t from = origin == KERNEL_SEEK_START     ? 0
                             : origin == KERNEL_SEEK_CURRENT ? position
                                                             : static_cast<int64_t>(content.size());
        if (from + offset < 0) return -1;
        position = from + offset;
        return static_cast<int32_t>(position);
    }
    int32_t Write(const std::string& data) {
        const size_t at = static_cast<size_t>(position);
        if (content.size() < at + data.size()) content.resize(at + data.size(), '\0');
        content.replace(at, data.size(), data);
        position += static_cast<int64_t>(data.size());
        return static_cast<int32_t>(data.size());
    }
};

std::string RandomBytes(std::mt19937* rng, size_t count) {
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>((*rng)() & 0xFF);
    return bytes;
}

class KernelFileModelTest : public testing::TestWithParam<unsigned> {};

TEST_P(KernelFileModelTest, MatchesAPlainFile) {
    std::mt19937 rng(GetParam());
    ModelFile model;
    // Several read-ahead blocks long, and not a whole number of them.
    model.content = RandomBytes(&rng, 3 * 4096 + 1234);
    const std::string path = WriteTempFile(model.content);
    const FltFileHandle file =
        KernelFileOpen(path.c_str(), KERNEL_OPEN_READWRITE, KERNEL_MODE_READ | KERNEL_MODE_WRITE);
    ASSERT_GT(file, 0);
    const uint32_t readSizes[] = {0, 1, 1, 1, 2, 9, 100, 4095, 4096, 4097, 20000};
    const int32_t seekOffsets[] = {0, 1, -1, 8, -9, 100, -4096, 4096, 5000, -20000, 20000};
    const int32_t origins[] = {KERNEL_SEEK_START, KERNEL_SEEK_CURRENT, KERNEL_SEEK_END};
    const bool writes = GetParam() % 2 == 0;  // half the runs read and seek only
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + " at " + std::to_string(model.position));
        const unsigned what = rng() % (writes ? 10 : 8);
        if (what < 5) {
            const uint32_t count = readSizes[rng() % std::size(readSizes)];
            std::string expected;
            const int32_t want = model.Read(count, &expected);
            std::string got(count, '\0');
            ASSERT_EQ(KernelFileRead(file, got.data(), count), want);
            got.resize(static_cast<size_t>(want));
            ASSERT_EQ(got, expected);
        } else if (what < 8) {
            const int32_t offset = seekOffsets[rng() % std::size(seekOffsets)];
            const int32_t origin = origins[rng() % std::size(origins)];
            ASSERT_EQ(KernelFileSeek(file, offset, origin), model.Seek(offset, origin))
                << "offset " << offset << " origin " << origin;
        } else {
            const std::string data = RandomBytes(&rng, rng() % 2 ? 1 + rng() % 3 : 5000);
            ASSERT_EQ(KernelFileWrite(file, data.data(), static_cast<uint32_t>(data.size())),
                      model.Write(data));
        }
    }
    ASSERT_EQ(KernelFileClose(file), 0);
    EXPECT_TRUE(ReadWholeFile(path) == model.content) << "the file's content differs";
}

INSTANTIATE_TEST_SUITE_P(Seeds, KernelFileModelTest, testing::Range(1u, 9u));

// A read fault armed for the next read fails it even when the bytes are
// already at hand, as the fault tests expect of every read.
TEST(KernelFileTest, ArmedReadFaultFailsABufferedRead) {
    const std::string path = WriteTempFile("/* XPM */\nstatic char *x[] = {\n");
    const FltFileHandle file = KernelFileOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_MODE_READ);
    ASSERT_GT(file, 0);
    char byte = 0;
    ASSERT_EQ(KernelFileRead(file, &byte, 1), 1);
    KernelFaults faults = {};
    faults.readFailAt = 1;
    KernelSetFaults(&faults);
    EXPECT_EQ(KernelFileRead(file, &byte, 1), -1);
    KernelSetFaults(nullptr);
    // Where the caller was: the byte after the first.
    ASSERT_EQ(KernelFileRead(file, &byte, 1), 1);
    EXPECT_EQ(byte, '*');
    EXPECT_EQ(KernelFileClose(file), 0);
}

}  // namespace
