#include "memory_file.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

constexpr size_t kHeadBytes = 64;
// The most an in-memory file of the kernel holds.
constexpr uint64_t kLendMax = 0x7FFFFFFF;
// Set when the loader is loaded, so that Discard, called from the row sink,
// takes no lock of a first-use initialisation.
const uintptr_t g_pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));

}  // namespace

MemoryFile::~MemoryFile() {
    free(data_);
    if (!folder_.empty()) {
        // The folder is ours (mode 0700): whatever name is in it was made by
        // the module on this object's behalf.
        unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
}

bool MemoryFile::CreateNamed(const char* title, std::string* error) {
    std::string pattern = std::string(g_get_tmp_dir()) + "/xpmfilter-pixbuf-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        *error = std::string("cannot make a private temporary folder: ") + g_strerror(errno);
        return false;
    }
    folder_ = pattern;
    path_ = folder_ + "/" + title;
    return true;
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

void MemoryFile::NoteHead(const void* data, size_t count) {
    if (head_.size() < kHeadBytes) {
        size_t take = count < kHeadBytes - head_.size() ? count : kHeadBytes - head_.size();
        head_.append(static_cast<const char*>(data), take);
    }
}

bool MemoryFile::Append(const void* data, size_t count, std::string* error) {
    if (!path_.empty()) {
        *error = "no file to write to";
        return false;
    }
    if (count > kLendMax - size_) {
        *error = "the image data is larger than the 2 GiB the loader holds in memory";
        return false;
    }
    NoteHead(data, count);
    if (!Reserve(static_cast<size_t>(size_) + count, error)) return false;
    memcpy(data_ + size_, data, count);
    size_ += count;
    return true;
}

bool MemoryFile::AppendStream(FILE* f, uint64_t expected, std::string* error) {
    if (expected != 0 && path_.empty() && expected <= kLendMax - size_) {
        // Exactly the room needed (Reserve takes that much for the first
        // piece), filled by one read.
        if (!Reserve(static_cast<size_t>(size_ + expected), error)) return false;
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
    if (data_ == nullptr || offset > size_ || offset < discarded_ + kStep) return;
    const uintptr_t page = g_pageSize;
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
    number_ =
        KernelMemoryFileLend(file.data_, static_cast<uint32_t>(file.size_), lent_, sizeof lent_);
}

LentName::~LentName() {
    if (number_ != 0) KernelMemoryFileReturn(number_);
}
