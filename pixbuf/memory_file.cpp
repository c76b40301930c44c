/*
 * Collects bytes of unknown origin in one growing heap block and moves them to a file descriptor
 * once they would pass the lending limit. The state is told by two members: no descriptor and no
 * path means data in memory, a descriptor means data in a file, and a path without a descriptor
 * means a name reserved for another writer. Appending checks the limit first, then either writes
 * or grows and copies. Lending hands out the file's path or a loan of the block, so the MemoryFile
 * must outlive its LentName and stay unchanged meanwhile.
 */
#include "memory_file.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

constexpr size_t kHeadBytes = 64;
// Set when the loader is loaded, so that Discard, called from the row sink,
// takes no lock of a first-use initialisation.
const uintptr_t g_pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
// The most an in-memory file of the kernel holds. XPMFILTER_PIXBUF_LEND_MAX
// sets a lower bound, so that tests can take the way of larger data.
constexpr uint64_t kLendMax = 0x7FFFFFFF;
// The variable can only lower the limit: trailing text such as "12x", or a number at or above
// kLendMax, yields kLendMax.
uint64_t LendMax() {
    const char* set = secure_getenv("XPMFILTER_PIXBUF_LEND_MAX");
    if (set == nullptr || *set == '\0') return kLendMax;
    char* end = nullptr;
    const unsigned long long value = strtoull(set, &end, 10);
    return *end == '\0' && value < kLendMax ? value : kLendMax;
}

std::string SystemText(const char* what) {
    return std::string(what) + ": " + g_strerror(errno);
}

}  // namespace

MemoryFile::MemoryFile() : lendMax_(LendMax()) {}

// The unlink comes before rmdir, which removes only empty folders. A memfd has no folder, so its
// /proc path is never unlinked.
MemoryFile::~MemoryFile() {
    free(data_);
    if (fd_ >= 0) close(fd_);
    if (!folder_.empty()) {
        // The folder is ours (mode 0700): whatever name is in it was made by
        // this object or by the module on its behalf.
        if (!path_.empty()) unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
}

bool MemoryFile::MakePrivateFolder(std::string* error) {
    std::string pattern = std::string(g_get_tmp_dir()) + "/xpmfilter-pixbuf-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        *error = SystemText("cannot make a private temporary folder");
        return false;
    }
    folder_ = pattern;
    return true;
}

// Sets fd_ and path_ only once a usable file exists, then writes out the block. size_ stays as it
// is, since the same bytes are merely held elsewhere. The block is freed even when the write
// fails.
bool MemoryFile::MoveIntoFile(std::string* error) {
    int fd = memfd_create("xpmfilter-pixbuf", MFD_CLOEXEC);
    if (fd >= 0) {
        std::string name = "/proc/self/fd/" + std::to_string(fd);
        // The module opens the file by this name; without /proc it would not
        // find it.
        if (access(name.c_str(), R_OK | W_OK) == 0) {
            fd_ = fd;
            path_ = name;
        } else {
            close(fd);
        }
    }
    if (fd_ < 0) {
        if (!MakePrivateFolder(error)) return false;
        std::string name = folder_ + "/data.xpm";
        fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = SystemText("cannot make a temporary file");
            return false;
        }
        fd_ = fd;
        path_ = name;
    }
    const bool ok = Write(data_, static_cast<size_t>(size_), error);
    free(data_);
    data_ = nullptr;
    capacity_ = 0;
    return ok;
}

// With 64 KiB pieces the capacity goes 64, 128, 256 KiB. A failed realloc leaves data_ valid and
// still owned here.
bool MemoryFile::Reserve(size_t size, std::string* error) {
    if (size <= capacity_) return true;
    // Doubling, from the size of the first piece (often the whole data).
    size_t want = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : 2 * capacity_;
    if (want < size) want = size;
    char* grown = static_cast<char*>(realloc(data_, want));
    if (grown == nullptr) {
        *error = "not enough memory to keep the image data";
        return false;
    }
    data_ = grown;
    capacity_ = want;
    return true;
}

bool MemoryFile::CreateNamed(const char* title, std::string* error) {
    if (!MakePrivateFolder(error)) return false;
    path_ = folder_ + "/" + title;
    return true;
}

// write may take only part of the data, so the loop goes on from where it stopped. A result of 0
// counts as failure, or the loop might never end.
bool MemoryFile::Write(const void* data, size_t count, std::string* error) {
    const char* p = static_cast<const char*>(data);
    size_t left = count;
    while (left != 0) {
        ssize_t n = write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = SystemText("cannot keep the image data");
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void MemoryFile::NoteHead(const void* data, size_t count) {
    if (head_.size() < kHeadBytes) {
        size_t take = count < kHeadBytes - head_.size() ? count : kHeadBytes - head_.size();
        head_.append(static_cast<const char*>(data), take);
    }
}

bool MemoryFile::Append(const void* data, size_t count, std::string* error) {
    if (fd_ < 0 && !path_.empty()) {
        *error = "no file to write to";
        return false;
    }
    NoteHead(data, count);
    // With a limit of 100, 80 bytes held and 30 coming, the 80 move first and the 30 follow them
    // into the file; a total of exactly 100 stays in memory.
    if (fd_ < 0 && size_ + count > lendMax_ && !MoveIntoFile(error)) return false;
    if (fd_ >= 0) {
        if (!Write(data, count, error)) return false;
    } else {
        if (!Reserve(static_cast<size_t>(size_) + count, error)) return false;
        memcpy(data_ + size_, data, count);
    }
    size_ += count;
    return true;
}

bool MemoryFile::AppendStream(FILE* f, uint64_t expected, std::string* error) {
    if (expected != 0 && fd_ < 0 && path_.empty() && size_ + expected <= lendMax_ &&
        expected <= SIZE_MAX - size_) {
        // Exactly the room needed (Reserve takes that much for the first
        // piece), filled by one read.
        if (!Reserve(static_cast<size_t>(size_ + expected), error)) return false;
        // A short read is no failure here: only the n bytes that arrived are counted.
        const size_t n = fread(data_ + size_, 1, static_cast<size_t>(expected), f);
        NoteHead(data_ + size_, n);
        size_ += n;
        return true;
    }
    char buffer[64 * 1024];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        if (!Append(buffer, n, error)) return false;
    return true;
}

void MemoryFile::Discard(uint64_t offset) {
    constexpr size_t kStep = 1 << 20;
    if (fd_ >= 0 || data_ == nullptr || offset > size_ || offset < discarded_ + kStep) return;
    const uintptr_t page = g_pageSize;
    // Rounding inward spares the allocator's neighbouring data and the unread bytes. With 4 KiB
    // pages, a block at 0x10010 and offset 0x100800, the range is 0x11000 to 0x110000.
    const uintptr_t from =
        (reinterpret_cast<uintptr_t>(data_) + discarded_ + page - 1) & ~(page - 1);
    const uintptr_t to =
        (reinterpret_cast<uintptr_t>(data_) + static_cast<size_t>(offset)) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    discarded_ = static_cast<size_t>(offset);
}

// Opening by name gives a read position of its own, independent of fd_, which stands after the
// last write.
int MemoryFile::OpenForReading() const {
    if (path_.empty()) return -1;
    return open(path_.c_str(), O_RDONLY | O_CLOEXEC);
}

LentName::LentName(const MemoryFile& file) {
    if (file.fd_ >= 0) {
        name_ = file.path_.c_str();
        return;
    }
    // The cast to 32 bits loses nothing, because data in memory never exceeds lendMax_, at most
    // 0x7FFFFFFF.
    number_ =
        KernelMemoryFileLend(file.data_, static_cast<uint32_t>(file.size_), lent_, sizeof lent_);
}

LentName::~LentName() {
    if (number_ != 0) KernelMemoryFileReturn(number_);
}
