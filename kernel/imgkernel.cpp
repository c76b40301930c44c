// The imaging kernel over the operating system's files and heap.
//
// Handles are indices into a slot table plus one, so they are positive
// 32-bit values on every platform. Writes are collected in a per-file buffer
// and reach the system in large pieces; the first failure is remembered, so
// that the failing write, every later write and the close all report it.
// Small reads are served from a read-ahead block, so that reading a header a
// byte at a time, and seeking back within what was read, costs one system
// call rather than one per byte; large reads go straight to the caller.
//
// In-memory files are bytes a host lends: their handles read and seek in
// those bytes, with no system file behind them.
//
// Built twice: the kernel that is installed, and the test kernel
// (IMGKERNEL_TEST_AIDS), which also exports the counters and the fault plan
// of imgkernel_test.h. The installed kernel keeps the same counters and an
// empty fault plan inside, which nothing outside can read or set.
#include "xpmfilter/imgkernel.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>  // SEEK_SET and friends (not in <unistd.h> on Windows)
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <new>
#include <vector>

#include "imgkernel_test.h"

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// File names are UTF-8 and reach the system as UTF-16; a name that is not
// UTF-8 is taken in the system's code page, as the narrow call takes it.
static int KOPEN(const char* path, int flags, int mode) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 0) return _open(path, flags, mode);
    std::vector<wchar_t> wide(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), n);
    return _wopen(wide.data(), flags, mode);
}
#define KREAD _read
#define KWRITE _write
#define KCLOSE _close
#define KLSEEK _lseek
// The interface's flags and mode bits are the C runtime's own values.
static_assert(int{KERNEL_OPEN_WRITE} == _O_WRONLY && int{KERNEL_OPEN_READWRITE} == _O_RDWR,
              "access flags");
static_assert(int{KERNEL_OPEN_CREATE} == _O_CREAT && int{KERNEL_OPEN_TRUNCATE} == _O_TRUNC,
              "open flags");
static_assert(int{KERNEL_MODE_READ} == _S_IREAD && int{KERNEL_MODE_WRITE} == _S_IWRITE,
              "mode bits");
#else
#include <sys/stat.h>
#include <unistd.h>
// The mode bits are the owner's read and write permissions here too.
static_assert(KERNEL_MODE_READ == S_IRUSR && KERNEL_MODE_WRITE == S_IWUSR, "mode bits");
#define KOPEN open
#define KREAD read
#define KWRITE write
#define KCLOSE close
#define KLSEEK lseek
#endif

#if defined(__GNUC__)
#define XPM_NOINLINE __attribute__((noinline))
#define XPM_LIKELY(x) __builtin_expect(!!(x), 1)
#else
#define XPM_NOINLINE
#define XPM_LIKELY(x) (x)
#endif

namespace {

constexpr uint32_t kWriteBufferSize = 64 * 1024;
constexpr uint32_t kReadAheadSize = 4096;

struct KernelFile {
    int fd;
    bool failed;       // a write or flush failed; later writes and the close fail
    uint32_t pending;  // bytes in `out` not yet written
    // The system's position in the file (every read, write and seek of `fd`
    // is this file's own); an in-memory file's read position.
    int64_t position;
    // Read-ahead: `in` holds inEnd bytes of the file from offset inBase on,
    // of which the caller has taken inPos; the system's position is then
    // inBase + inEnd. Empty (inEnd 0) after a seek outside it and before a write.
    int64_t inBase;
    uint32_t inPos, inEnd;
    unsigned char in[kReadAheadSize];
    int32_t lent;  // the in-memory file's number, 0 for a system file
    unsigned char out[kWriteBufferSize];
};

// Bytes lent by the host, opened under the name "<memory file NUMBER>".
struct LentFile {
    int32_t number;
    const unsigned char* data;
    uint32_t size;
    uint32_t takenBack;  // bytes from the start that reads may no longer reach
};

constexpr char kLentPrefix[] = "<memory file ";

// True when `bytes` can be the size of one block in this process: on 32-bit
// systems sums and products of 32-bit counts can exceed size_t.
inline bool FitsSize(uint64_t bytes) {
    return bytes <= SIZE_MAX;
}

struct PaletteObject {
    bool live;
    uint32_t count;
    uint8_t entries[256 * 4];
};

std::vector<KernelFile*> g_files;
std::vector<PaletteObject> g_palettes;
std::vector<LentFile> g_lent;
int32_t g_lastLentNumber = 0;
KernelStats g_stats;
KernelFaults g_faults;

union BlockHeader {
    uint32_t size;
    std::max_align_t align;
};

// The file of the last handle looked up, so that the write path finds it
// without a walk through the table. Cleared when that file is closed.
// g_fastHandle is its handle while the write path may append to it (the file
// has not failed and no write fault is armed), else 0.
FltFileHandle g_fastHandle = 0;
KernelFile* g_lastFile = nullptr;

// Looks up a handle for everything but the write path's appends.
KernelFile* FileOf(FltFileHandle handle) {
    if (handle <= 0 || static_cast<size_t>(handle) > g_files.size()) return nullptr;
    KernelFile* f = g_files[static_cast<size_t>(handle) - 1];
    if (f != nullptr) {
        g_lastFile = f;
        g_fastHandle = !f->failed && f->lent == 0 && g_faults.writeFailAt <= 0 ? handle : 0;
    }
    return f;
}

LentFile* LentFileOf(int32_t number) {
    for (LentFile& m : g_lent)
        if (m.number == number) return &m;
    return nullptr;
}

// The number of the lent file named `path`, 0 when none is lent under it.
int32_t LentNumberOf(const char* path) {
    const char* p = path + sizeof kLentPrefix - 1;
    int64_t number = 0;
    if (*p < '1' || *p > '9') return 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + (*p - '0');
        if (number > 0x7FFFFFFF) return 0;
    }
    if (p[0] != '>' || p[1] != '\0') return 0;
    return LentFileOf(static_cast<int32_t>(number)) != nullptr ? static_cast<int32_t>(number) : 0;
}

// A new file over system descriptor `fd` (-1 for the in-memory file
// `lent`), in the first free slot; its handle, or 0 when there is no memory
// for it (the descriptor is then the caller's to close).
FltFileHandle AddFile(int fd, int32_t lent) {
    auto* f = new (std::nothrow) KernelFile;
    if (f == nullptr) return 0;
    f->fd = fd;
    f->failed = false;
    f->pending = 0;
    f->position = 0;
    f->inBase = 0;
    f->inPos = f->inEnd = 0;
    f->lent = lent;
    size_t slot = 0;
    while (slot < g_files.size() && g_files[slot] != nullptr) ++slot;
    if (slot == g_files.size()) {
        try {
            g_files.push_back(f);
        } catch (...) {
            delete f;
            return 0;
        }
    } else {
        g_files[slot] = f;
    }
    ++g_stats.openFiles;
    return static_cast<FltFileHandle>(slot + 1);
}

// Copies 1 to 16 bytes with a few fixed-size moves (two that overlap when
// the count is not a power of two) instead of a library call. The counts of
// 1 to 3 that the writer's pixels use come first and take no branch: the
// first, middle and last byte cover them all.
inline void CopySmall(unsigned char* dst, const unsigned char* src, uint32_t count) {
    if (XPM_LIKELY(count < 4)) {
        dst[0] = src[0];
        dst[count / 2] = src[count / 2];
        dst[count - 1] = src[count - 1];
    } else if (count < 8) {
        memcpy(dst, src, 4);
        memcpy(dst + count - 4, src + count - 4, 4);
    } else {
        memcpy(dst, src, 8);
        memcpy(dst + count - 8, src + count - 8, 8);
    }
}

constexpr uint32_t kSmallWrite = 16;

// A system read of up to `count` bytes; -1 on failure.
int32_t SystemRead(KernelFile* f, void* destination, uint32_t count) {
    for (;;) {
        auto n = KREAD(f->fd, destination, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        f->position += n;
        return static_cast<int32_t>(n);
    }
}

// Gives up the read-ahead, moving the system's position back to where the
// caller is; false when the system refuses.
bool DropReadAhead(KernelFile* f) {
    if (f->inEnd == 0) return true;
    const int64_t at = f->inBase + f->inPos;
    f->inPos = f->inEnd = 0;
    if (at == f->position) return true;
    const auto pos = KLSEEK(f->fd, static_cast<long>(at), SEEK_SET);
    if (pos < 0) return false;
    f->position = pos;
    return true;
}

// Writes out the pending bytes; false on failure (remembered).
bool Flush(KernelFile* f) {
    if (f->pending != 0 && !DropReadAhead(f)) {
        f->failed = true;
        g_fastHandle = 0;
    }
    unsigned char* p = f->out;
    uint32_t left = f->pending;
    while (left != 0 && !f->failed) {
        auto n = KWRITE(f->fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            f->failed = true;
            g_fastHandle = 0;
            break;
        }
        p += n;
        f->position += n;
        left -= static_cast<uint32_t>(n);
    }
    f->pending = 0;
    return !f->failed;
}

bool CountdownHits(int32_t* counter) {
    if (*counter <= 0) return false;
    return --*counter == 0;
}

}  // namespace

extern "C" {

FltFileHandle FLT_STDCALL KernelFileOpen(const char* path, uint32_t flags, uint32_t mode) {
    ++g_stats.opens;
    if (CountdownHits(&g_faults.openFailAt)) return 0;
    if (path == nullptr) return 0;
    if (strncmp(path, kLentPrefix, sizeof kLentPrefix - 1) == 0) {
        // Names of this form are never looked up in the file system.
        const int32_t number = LentNumberOf(path);
        if (number == 0 || (flags & (KERNEL_OPEN_WRITE | KERNEL_OPEN_READWRITE |
                                     KERNEL_OPEN_CREATE | KERNEL_OPEN_TRUNCATE)) != 0)
            return 0;
        return AddFile(-1, number);
    }
    int oflags = (flags & KERNEL_OPEN_READWRITE) ? O_RDWR
                 : (flags & KERNEL_OPEN_WRITE)   ? O_WRONLY
                                                 : O_RDONLY;
    if (flags & KERNEL_OPEN_CREATE) oflags |= O_CREAT;
    if (flags & KERNEL_OPEN_TRUNCATE) oflags |= O_TRUNC;
#if defined(_WIN32)
    oflags |= _O_BINARY | _O_NOINHERIT;
    int perms = static_cast<int>(mode & (_S_IREAD | _S_IWRITE));
    if (perms == 0) perms = _S_IREAD | _S_IWRITE;
#else
    oflags |= O_CLOEXEC;
    int perms = (mode & KERNEL_MODE_WRITE) ? 0666 : 0444;
#endif
    int fd = KOPEN(path, oflags, perms);
    if (fd < 0) return 0;
    const FltFileHandle handle = AddFile(fd, 0);
    if (handle == 0) KCLOSE(fd);
    return handle;
}

int32_t FLT_STDCALL KernelFileRead(FltFileHandle file, void* destination, uint32_t count) {
    ++g_stats.reads;
    KernelFile* f = FileOf(file);
    if (f == nullptr || (count != 0 && destination == nullptr)) return -1;
    if (CountdownHits(&g_faults.readFailAt)) {
        g_faults.readFailAt = 1;  // and every read after it
        return -1;
    }
    if (f->pending != 0 && !Flush(f)) return -1;
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    if (f->lent != 0) {
        const LentFile* m = LentFileOf(f->lent);
        if (m == nullptr || f->position < m->takenBack) return -1;
        const uint32_t left =
            f->position < m->size ? m->size - static_cast<uint32_t>(f->position) : 0;
        const uint32_t n = count < left ? count : left;
        if (n != 0) memcpy(destination, m->data + f->position, n);
        f->position += n;
        g_stats.bytesRead += n;
        return static_cast<int32_t>(n);
    }
    auto* to = static_cast<unsigned char*>(destination);
    if (f->inPos == f->inEnd) {
        f->inPos = f->inEnd = 0;  // used up: the caller is at the system's position
        if (count != 0 && count < kReadAheadSize) {
            const int64_t base = f->position;
            const int32_t n = SystemRead(f, f->in, kReadAheadSize);
            if (n <= 0) return n;
            f->inBase = base;
            f->inEnd = static_cast<uint32_t>(n);
        }
    }
    uint32_t taken = 0;
    if (f->inPos != f->inEnd) {
        const uint32_t held = f->inEnd - f->inPos;
        taken = count < held ? count : held;
        memcpy(to, f->in + f->inPos, taken);
        f->inPos += taken;
    }
    if (taken < count) {
        // The rest straight from the system, which is where the block ended.
        f->inPos = f->inEnd = 0;
        const int32_t n = SystemRead(f, to + taken, count - taken);
        // A failure after some bytes shows on the next read.
        if (n < 0 && taken == 0) return -1;
        if (n > 0) taken += static_cast<uint32_t>(n);
    }
    g_stats.bytesRead += taken;
    return static_cast<int32_t>(taken);
}

int32_t FLT_STDCALL KernelFileSeek(FltFileHandle file, int32_t offset, int32_t origin) {
    ++g_stats.seeks;
    KernelFile* f = FileOf(file);
    if (f == nullptr) return -1;
    if (f->pending != 0 && !Flush(f)) return -1;
    if (f->lent != 0) {
        const LentFile* m = LentFileOf(f->lent);
        if (m == nullptr) return -1;
        const int64_t base = origin == KERNEL_SEEK_END       ? m->size
                             : origin == KERNEL_SEEK_CURRENT ? f->position
                                                             : 0;
        const int64_t pos = base + offset;
        if (pos < 0 || pos > 0x7FFFFFFF) return -1;
        f->position = pos;
        return static_cast<int32_t>(pos);
    }
    int whence = origin == KERNEL_SEEK_END       ? SEEK_END
                 : origin == KERNEL_SEEK_CURRENT ? SEEK_CUR
                                                 : SEEK_SET;
    int64_t callerAt = -1;  // set when the read-ahead is given up
    if (f->inEnd != 0) {
        // Within the read-ahead the move needs no system call; outside it
        // the block is given up and the system moves from where the caller is.
        if (whence != SEEK_END) {
            const int64_t target = whence == SEEK_SET ? offset : f->inBase + f->inPos + offset;
            if (target >= f->inBase && target <= f->inBase + f->inEnd) {
                f->inPos = static_cast<uint32_t>(target - f->inBase);
                return static_cast<int32_t>(target);
            }
            if (target < 0 || target > 0x7FFFFFFF) return -1;  // refused without moving
            offset = static_cast<int32_t>(target);
            whence = SEEK_SET;
        }
        callerAt = f->inBase + f->inPos;
        f->inPos = f->inEnd = 0;
    }
    auto pos = KLSEEK(f->fd, offset, whence);
    if (pos < 0) {
        // A refused move leaves the caller where it was, not at the end of
        // the block given up.
        if (callerAt >= 0 && callerAt != f->position &&
            KLSEEK(f->fd, static_cast<long>(callerAt), SEEK_SET) >= 0)
            f->position = callerAt;
        return -1;
    }
    f->position = pos;
    if (pos > 0x7FFFFFFF) return -1;
    return static_cast<int32_t>(pos);
}

}  // extern "C"

namespace {

// Everything but a small append to a healthy file: failures, injected
// faults, large pieces and a full buffer. Kept out of line so that the
// append path stays a handful of instructions with nothing to save.
XPM_NOINLINE int32_t WriteSlow(FltFileHandle file, const void* source, uint32_t count) {
    KernelFile* f = FileOf(file);
    if (f == nullptr || (count != 0 && source == nullptr) || count > 0x7FFFFFFFu) return -1;
    if (f->lent != 0) return -1;  // in-memory files are read-only
    if (CountdownHits(&g_faults.writeFailAt)) f->failed = true;
    if (f->failed) {
        g_fastHandle = 0;
        return -1;
    }
    const auto* src = static_cast<const unsigned char*>(source);
    uint32_t left = count;
    while (left != 0) {
        if (f->pending == kWriteBufferSize && !Flush(f)) return -1;
        uint32_t room = kWriteBufferSize - f->pending;
        uint32_t n = left < room ? left : room;
        memcpy(f->out + f->pending, src, n);
        f->pending += n;
        src += n;
        left -= n;
    }
    g_stats.bytesWritten += count;
    return static_cast<int32_t>(count);
}

}  // namespace

extern "C" {

int32_t FLT_STDCALL KernelFileWrite(FltFileHandle file, const void* source, uint32_t count) {
    ++g_stats.writes;
    // The common case: a few bytes appended to the buffer of the file last
    // used, which has not failed, with no fault armed; no system call, lock
    // or library call.
    KernelFile* f = g_lastFile;
    if (XPM_LIKELY(file == g_fastHandle && file != 0 && count - 1u < kSmallWrite &&
                   source != nullptr && count <= kWriteBufferSize - f->pending)) {
        CopySmall(f->out + f->pending, static_cast<const unsigned char*>(source), count);
        f->pending += count;
        g_stats.bytesWritten += count;
        return static_cast<int32_t>(count);
    }
    return WriteSlow(file, source, count);
}

int32_t FLT_STDCALL KernelFileClose(FltFileHandle file) {
    ++g_stats.closes;
    KernelFile* f = FileOf(file);
    if (f == nullptr) return -1;
    int result = 0;
    if (f->pending != 0 && !Flush(f)) result = -1;
    if (f->failed) result = -1;
    if (f->lent == 0 && KCLOSE(f->fd) != 0) result = -1;
    g_files[static_cast<size_t>(file) - 1] = nullptr;
    if (g_lastFile == f) {
        g_fastHandle = 0;
        g_lastFile = nullptr;
    }
    delete f;
    --g_stats.openFiles;
    return result;
}

void* FLT_STDCALL KernelMemAlloc(uint32_t count) {
    ++g_stats.allocs;
    if (CountdownHits(&g_faults.allocFailAt)) return nullptr;
    if (g_faults.allocFailMin != 0 && count >= g_faults.allocFailMin) return nullptr;
    for (uint32_t size : g_faults.allocFailSizes)
        if (size != 0 && size == count) return nullptr;
    // A count whose block and header do not fit a size_t (on 32-bit
    // systems, counts within 16 bytes of 4 GiB) is refused: the sum would
    // wrap to a few bytes.
    if (!FitsSize(uint64_t{count} + sizeof(BlockHeader))) return nullptr;
    auto* header = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + count));
    if (header == nullptr) return nullptr;
    header->size = count;
    ++g_stats.liveBlocks;
    g_stats.liveBytes += count;
    if (g_stats.liveBytes > g_stats.peakBytes) g_stats.peakBytes = g_stats.liveBytes;
    return header + 1;
}

void FLT_STDCALL KernelMemFree(void* block) {
    ++g_stats.frees;
    if (block == nullptr) return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    --g_stats.liveBlocks;
    g_stats.liveBytes -= header->size;
    free(header);
}

uint32_t FLT_STDCALL KernelCreatePalette(const uint8_t* entries, uint32_t count) {
    if (entries == nullptr || count == 0 || count > 256) return 0;
    size_t slot = 0;
    while (slot < g_palettes.size() && g_palettes[slot].live) ++slot;
    if (slot == g_palettes.size()) {
        try {
            g_palettes.emplace_back();
        } catch (...) {
            return 0;
        }
    }
    PaletteObject& p = g_palettes[slot];
    p.live = true;
    p.count = count;
    memset(p.entries, 0, sizeof p.entries);
    memcpy(p.entries, entries, count * 4u);
    ++g_stats.livePalettes;
    return static_cast<uint32_t>(slot + 1);
}

uint32_t FLT_STDCALL KernelPaletteGetEntries(uint32_t palette, uint32_t first, uint32_t count,
                                             uint8_t* entries) {
    if (palette == 0 || palette > g_palettes.size() || !g_palettes[palette - 1].live) return 0;
    const PaletteObject& p = g_palettes[palette - 1];
    // Room for `count` entries cannot exist when its size does not fit a
    // size_t (on 32-bit systems, 2^30 entries or more): nothing is copied.
    if (entries != nullptr && FitsSize(uint64_t{count} * 4)) {
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t index = first + i;
            if (index < first || index >= p.count)
                memset(entries + size_t{4} * i, 0, 4);
            else
                memcpy(entries + size_t{4} * i, p.entries + 4u * index, 4);
        }
    }
    return p.count;
}

int32_t FLT_STDCALL KernelGetBitmapColors(BitmapRecord* bitmap, uint32_t first, uint32_t count,
                                          uint8_t* entries) {
    if (bitmap == nullptr || entries == nullptr || !FitsSize(uint64_t{count} * 4)) return 0;
    if (KernelPaletteGetEntries(bitmap->palette, first, count, entries) == 0) {
        memset(entries, 0, static_cast<size_t>(count) * 4u);
        return 0;
    }
    return static_cast<int32_t>(count);
}

int32_t FLT_STDCALL KernelPaletteRelease(uint32_t palette) {
    if (palette == 0 || palette > g_palettes.size() || !g_palettes[palette - 1].live) return 0;
    g_palettes[palette - 1].live = false;
    --g_stats.livePalettes;
    return 1;
}

int32_t FLT_STDCALL KernelMemoryFileLend(const void* data, uint32_t size, char* name,
                                         uint32_t nameSize) {
    if ((data == nullptr && size != 0) || size > 0x7FFFFFFFu || name == nullptr ||
        nameSize < KERNEL_MEMORY_FILE_NAME_MAX || g_lastLentNumber == 0x7FFFFFFF)
        return 0;
    const int32_t number = g_lastLentNumber + 1;
    try {
        g_lent.push_back(LentFile{number, static_cast<const unsigned char*>(data), size, 0});
    } catch (...) {
        return 0;
    }
    g_lastLentNumber = number;
    // "<memory file NUMBER>", written by hand: a loader lends every icon.
    char digits[10];
    int count = 0;
    for (uint32_t v = static_cast<uint32_t>(number); v != 0; v /= 10)
        digits[count++] = static_cast<char>('0' + v % 10);
    char* p = name;
    memcpy(p, kLentPrefix, sizeof kLentPrefix - 1);
    p += sizeof kLentPrefix - 1;
    while (count != 0) *p++ = digits[--count];
    *p++ = '>';
    *p = '\0';
    return number;
}

int32_t FLT_STDCALL KernelMemoryFileReturn(int32_t number) {
    for (size_t i = 0; i < g_lent.size(); ++i) {
        if (g_lent[i].number == number) {
            g_lent.erase(g_lent.begin() + static_cast<std::ptrdiff_t>(i));
            return 1;
        }
    }
    return 0;
}

uint32_t FLT_STDCALL KernelMemoryFileTakeBackRead(int32_t number) {
    LentFile* m = LentFileOf(number);
    if (m == nullptr) return 0;
    bool open = false;
    uint32_t lowest = m->size;
    for (const KernelFile* f : g_files) {
        if (f != nullptr && f->lent == number) {
            open = true;
            if (f->position < lowest) lowest = static_cast<uint32_t>(f->position);
        }
    }
    if (open && lowest > m->takenBack) m->takenBack = lowest;
    return m->takenBack;
}

#if IMGKERNEL_TEST_AIDS

void FLT_STDCALL KernelGetStats(KernelStats* stats) {
    if (stats != nullptr) *stats = g_stats;
}

void FLT_STDCALL KernelResetCounters(void) {
    KernelStats kept = {};
    kept.openFiles = g_stats.openFiles;
    kept.liveBlocks = g_stats.liveBlocks;
    kept.liveBytes = g_stats.liveBytes;
    kept.peakBytes = g_stats.liveBytes;
    kept.livePalettes = g_stats.livePalettes;
    g_stats = kept;
}

void FLT_STDCALL KernelRestoreCounters(const KernelStats* stats) {
    KernelStats kept = *stats;
    kept.openFiles = g_stats.openFiles;
    kept.liveBlocks = g_stats.liveBlocks;
    kept.liveBytes = g_stats.liveBytes;
    kept.livePalettes = g_stats.livePalettes;
    g_stats = kept;
}

void FLT_STDCALL KernelGetFaults(KernelFaults* faults) {
    *faults = g_faults;
}

void FLT_STDCALL KernelSetFaults(const KernelFaults* faults) {
    g_fastHandle = 0;  // the next lookup decides again
    if (faults == nullptr)
        g_faults = KernelFaults{};
    else
        g_faults = *faults;
}

#endif  // IMGKERNEL_TEST_AIDS

}  // extern "C"
