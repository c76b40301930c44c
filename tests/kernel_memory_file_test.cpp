// The kernel's in-memory files: reads and seeks within the lent bytes,
// names that open only while lent and never a file of the file system,
// bytes taken back behind the slowest handle, loans returned under open
// handles, and the module reading a lent file as it reads a file.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "kernel/imgkernel_test.h"
#include "test_files.h"
#include "tests/support/hosts.h"
#include "tests/support/xpm_text.h"
#include "xpmfilter/imgkernel.h"

namespace {

struct Loan {
    int32_t number = 0;
    char name[KERNEL_MEMORY_FILE_NAME_MAX] = {};
    Loan(const void* data, uint32_t size) {
        number = KernelMemoryFileLend(data, size, name, sizeof name);
    }
    explicit Loan(const std::string& text)
        : Loan(text.data(), static_cast<uint32_t>(text.size())) {}
    ~Loan() { KernelMemoryFileReturn(number); }
};

FltFileHandle OpenForReading(const char* name) {
    return KernelFileOpen(name, KERNEL_OPEN_READ, KERNEL_MODE_READ);
}

std::string Read(FltFileHandle file, uint32_t count) {
    std::string out(count, '\0');
    const int32_t n = KernelFileRead(file, &out[0], count);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n < 0 ? "<failed>" : out;
}

uint32_t OpenFiles() {
    KernelStats stats;
    KernelGetStats(&stats);
    return stats.openFiles;
}

TEST(KernelMemoryFile, ReadsAndSeeksStayWithinTheBytes) {
    const uint32_t openBefore = OpenFiles();
    const std::string text = "0123456789";
    Loan loan(text);
    ASSERT_GT(loan.number, 0);
    EXPECT_EQ(std::string(loan.name), "<memory file " + std::to_string(loan.number) + ">");
    const FltFileHandle file = OpenForReading(loan.name);
    ASSERT_NE(file, 0);
    EXPECT_EQ(Read(file, 4), "0123");
    EXPECT_EQ(KernelFileSeek(file, 2, KERNEL_SEEK_CURRENT), 6);
    EXPECT_EQ(Read(file, 100), "6789");
    EXPECT_EQ(Read(file, 1), "");  // the end
    struct Seek {
        int32_t offset, origin, position;
    };
    const Seek seeks[] = {
        {-3, KERNEL_SEEK_END, 7},      {0, KERNEL_SEEK_START, 0},
        {-1, KERNEL_SEEK_START, -1},   {-11, KERNEL_SEEK_END, -1},
        {100, KERNEL_SEEK_START, 100}, {0x7FFFFFFF, KERNEL_SEEK_START, 0x7FFFFFFF},
        {1, KERNEL_SEEK_CURRENT, -1},  // past the largest position
    };
    for (const Seek& s : seeks)
        EXPECT_EQ(KernelFileSeek(file, s.offset, s.origin), s.position)
            << s.offset << " from " << s.origin;
    EXPECT_EQ(KernelFileSeek(file, 100, KERNEL_SEEK_START), 100);
    EXPECT_EQ(Read(file, 4), "");  // beyond the end: nothing, no failure
    EXPECT_EQ(KernelFileSeek(file, -2, KERNEL_SEEK_END), 8);
    EXPECT_EQ(Read(file, 4), "89");
    EXPECT_EQ(KernelFileWrite(file, "x", 1), -1);  // read-only
    EXPECT_EQ(KernelFileClose(file), 0);
    EXPECT_EQ(OpenFiles(), openBefore);
}

TEST(KernelMemoryFile, OnlyNamesLentNowOpenAndNeverAFile) {
    const std::string text = "data";
    int32_t returned;
    std::string returnedName;
    {
        Loan loan(text);
        returned = loan.number;
        returnedName = loan.name;
    }
    Loan loan(text);
    EXPECT_GT(loan.number, returned);  // numbers are not used again
    const std::string lent = loan.name;
    // A file of the file system under a name of that form is not opened
    // (Windows allows no such name).
    const std::string squatter = "<memory file 2147483600>";
#if !defined(_WIN32)
    FILE* f = fopen(squatter.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("/* XPM */", f);
    fclose(f);
#endif
    for (const std::string& name :
         {returnedName, squatter, std::string("<memory file 0>"), std::string("<memory file >"),
          "<memory file 0" + std::to_string(loan.number) + ">", lent.substr(0, lent.size() - 1),
          lent + "x", std::string("<memory file 99999999999>")}) {
        const FltFileHandle file = OpenForReading(name.c_str());
        EXPECT_EQ(file, 0) << name;
        if (file != 0) KernelFileClose(file);
    }
    remove(squatter.c_str());
    // Only for reading.
    for (uint32_t flags : {KERNEL_OPEN_WRITE, KERNEL_OPEN_READWRITE,
                           KERNEL_OPEN_WRITE | KERNEL_OPEN_CREATE | KERNEL_OPEN_TRUNCATE})
        EXPECT_EQ(KernelFileOpen(loan.name, flags, KERNEL_MODE_WRITE), 0) << flags;
    const FltFileHandle file = OpenForReading(loan.name);
    EXPECT_NE(file, 0);
    KernelFileClose(file);
}

TEST(KernelMemoryFile, BadLoansAreRefused) {
    char name[KERNEL_MEMORY_FILE_NAME_MAX];
    char small[KERNEL_MEMORY_FILE_NAME_MAX - 1];
    const char data[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(KernelMemoryFileLend(nullptr, 4, name, sizeof name), 0);
    EXPECT_EQ(KernelMemoryFileLend(data, 4, nullptr, sizeof name), 0);
    EXPECT_EQ(KernelMemoryFileLend(data, 4, small, sizeof small), 0);
    EXPECT_EQ(KernelMemoryFileLend(data, 0x80000000u, name, sizeof name), 0);
    EXPECT_EQ(KernelMemoryFileReturn(0), 0);
    EXPECT_EQ(KernelMemoryFileTakeBackRead(0), 0u);
    // No bytes at all is a file that is empty.
    Loan empty(nullptr, 0);
    ASSERT_GT(empty.number, 0);
    const FltFileHandle file = OpenForReading(empty.name);
    ASSERT_NE(file, 0);
    EXPECT_EQ(Read(file, 8), "");
    EXPECT_EQ(KernelFileSeek(file, 0, KERNEL_SEEK_END), 0);
    KernelFileClose(file);
    EXPECT_EQ(KernelMemoryFileReturn(empty.number), 1);
    EXPECT_EQ(KernelMemoryFileReturn(empty.number), 0);
}

// The bytes before the lowest position of the open handles are taken
// back; reading them again fails, reading on does not.
TEST(KernelMemoryFile, TakenBackBytesAreThoseEveryHandleHasPassed) {
    const std::string text = "abcdefghijklmnopqrstuvwxyz";
    Loan loan(text);
    EXPECT_EQ(KernelMemoryFileTakeBackRead(loan.number), 0u);  // no handle: nothing
    const FltFileHandle a = OpenForReading(loan.name);
    const FltFileHandle b = OpenForReading(loan.name);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_EQ(Read(a, 10), "abcdefghij");
    EXPECT_EQ(Read(b, 4), "abcd");
    EXPECT_EQ(KernelMemoryFileTakeBackRead(loan.number), 4u);
    EXPECT_EQ(Read(b, 2), "ef");
    EXPECT_EQ(KernelFileSeek(b, 3, KERNEL_SEEK_START), 3);
    EXPECT_EQ(Read(b, 2), "<failed>");  // before what was taken back
    EXPECT_EQ(KernelFileSeek(b, 4, KERNEL_SEEK_START), 4);
    EXPECT_EQ(Read(b, 2), "ef");
    KernelFileClose(b);
    EXPECT_EQ(KernelMemoryFileTakeBackRead(loan.number), 10u);  // a alone now
    KernelFileClose(a);
    EXPECT_EQ(KernelMemoryFileTakeBackRead(loan.number), 10u);  // the figure never shrinks
    const FltFileHandle c = OpenForReading(loan.name);
    EXPECT_EQ(Read(c, 3), "<failed>");
    EXPECT_EQ(KernelFileSeek(c, 10, KERNEL_SEEK_START), 10);
    EXPECT_EQ(Read(c, 3), "klm");
    KernelFileClose(c);
}

// After the loan ends the bytes are the host's again: handles still open
// read and seek nothing, and close as usual.
TEST(KernelMemoryFile, ReturnedLoanLeavesOpenHandlesWithNothing) {
    const uint32_t openBefore = OpenFiles();
    std::vector<char> bytes(100, 'z');
    int32_t number;
    FltFileHandle file;
    {
        Loan loan(bytes.data(), static_cast<uint32_t>(bytes.size()));
        number = loan.number;
        file = OpenForReading(loan.name);
        ASSERT_NE(file, 0);
        EXPECT_EQ(Read(file, 2), "zz");
    }
    bytes.assign(100, 'q');
    EXPECT_EQ(Read(file, 2), "<failed>");
    EXPECT_EQ(KernelFileSeek(file, 0, KERNEL_SEEK_START), -1);
    EXPECT_EQ(KernelMemoryFileTakeBackRead(number), 0u);
    EXPECT_EQ(KernelFileClose(file), 0);
    EXPECT_EQ(OpenFiles(), openBefore);
}

// fltInfo and fltLoad read a lent file as they read the same bytes in a
// file.
TEST(KernelMemoryFile, TheModuleLoadsItAsAFile) {
    std::vector<std::string> strings = {"a c #FF0000", "b c None", "c c #0000FF"};
    for (int y = 0; y < 40; ++y) strings.push_back(std::string(30, "abc"[y % 3]));
    const std::string text = Xpm("30 40 3 1", strings);
    const std::string path = WriteTempFile(text, "lent.xpm");
    Loan loan(text);

    LoadHost fromFile, fromMemory;
    fromFile.rowBytes = fromMemory.rowBytes = 30;
    EXPECT_EQ(HostLoad(&fromFile, path.c_str()), FLT_SUCCESS);
    EXPECT_EQ(HostLoad(&fromMemory, loan.name), FLT_SUCCESS);
    EXPECT_EQ(fromMemory.rows, fromFile.rows);
    EXPECT_EQ(fromMemory.rows.size(), 40u);
    std::vector<uint8_t> paletteFile, paletteMemory;
    ReleaseLoadedPalette(&fromFile, &paletteFile);
    ReleaseLoadedPalette(&fromMemory, &paletteMemory);
    EXPECT_EQ(paletteMemory, paletteFile);

    FileInfoRecord infoFile{}, infoMemory{};
    for (auto [name, info] : {std::make_pair(path.c_str(), &infoFile),
                              std::make_pair(static_cast<const char*>(loan.name), &infoMemory)}) {
        const FltFileHandle file = OpenForReading(name);
        ASSERT_NE(file, 0) << name;
        InfoRequest request = {0, file, info};
        EXPECT_EQ(fltInfo(&request), FLT_SUCCESS) << name;
        KernelFileClose(file);
    }
    EXPECT_EQ(infoMemory.width, 30);
    EXPECT_EQ(infoMemory.height, infoFile.height);
    EXPECT_EQ(infoMemory.bitsPerPixel, infoFile.bitsPerPixel);
}

}  // namespace
