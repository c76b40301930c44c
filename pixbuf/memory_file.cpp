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

#include "large_memory.h"

namespace {

constexpr size_t kHeadBytes = 64;
// The most an in-memory file of the kernel holds. XPMFILTER_PIXBUF_LEND_MAX
// sets a lower bound, so that tests can take the way of larger data.
constexpr uint64_t kLendMax = 0x7FFFFFFF;
uint64_t LendMax() {
    const char* set = secure_getenv("XPMFILTER_PIXBUF_LEND_MAX");
    if (set == nullptr || *set == '\0') return kLendMax;
    char* end = nullptr;
    const unsigned long long value = strtoull(set, &end, 10);
    return *end == '\0' && value < kLendMax ? value : kLendMax;
}
constexpr size_t kPopulateStep = 1 << 20;

std::string SystemText(const char* what) {
    return std::string(what) + ": " + g_strerror(errno);
}

}  // namespace

MemoryFile::MemoryFile() : lendMax_(LendMax()) {}

MemoryFile::~MemoryFile() {
    FreeBuffer();
    if (fd_ >= 0) close(fd_);
    if (!folder_.empty()) {
        // The folder is ours (mode 0700): whatever name is in it was made by
        // this object or by the module on its behalf.
        if (!path_.empty()) unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
}

void MemoryFile::FreeBuffer() {
    if (mapped_ != 0)
        LargeBlockFree(block_, mapped_);
    else
        free(data_);
    data_ = block_ = nullptr;
    capacity_ = mapped_ = offset_ = discarded_ = 0;
    populated_ = 0;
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
    FreeBuffer();
    return ok;
}

bool MemoryFile::Reserve(size_t size, std::string* error) {
    if (size <= capacity_) return true;
    size_t want = capacity_ < 64 * 1024 ? 64 * 1024 : 2 * capacity_;
    if (want < size) want = size;
    char* grown = nullptr;
    size_t mapped = 0;
    if (want >= kLargeBlockMin) {
        // Grown in place or moved with its pages, nothing copied; the first
        // time from the allocator's memory, a copy of under 4 MiB.
        if (mapped_ != 0) {
            grown = static_cast<char*>(LargeBlockGrow(block_, mapped_, want, &mapped));
        } else if ((grown = static_cast<char*>(LargeBlockAllocate(want, &mapped))) != nullptr) {
            if (size_ != 0) memcpy(grown, data_, static_cast<size_t>(size_));
            free(data_);
        }
    } else {
        grown = static_cast<char*>(realloc(data_, want));
    }
    if (grown == nullptr) {
        *error = "not enough memory to keep the image data";
        return false;
    }
    data_ = grown;
    capacity_ = mapped != 0 ? mapped : want;
    block_ = mapped != 0 ? grown : nullptr;
    mapped_ = mapped;
    return true;
}

bool MemoryFile::CreateNamed(const char* title, std::string* error) {
    if (!MakePrivateFolder(error)) return false;
    path_ = folder_ + "/" + title;
    return true;
}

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

bool MemoryFile::Append(const void* data, size_t count, std::string* error) {
    if ((fd_ < 0 && !path_.empty()) || offset_ != 0) {
        *error = "no file to write to";
        return false;
    }
    if (head_.size() < kHeadBytes) {
        size_t take = count < kHeadBytes - head_.size() ? count : kHeadBytes - head_.size();
        head_.append(static_cast<const char*>(data), take);
    }
    if (fd_ < 0 && size_ + count > lendMax_ && !MoveIntoFile(error)) return false;
    if (fd_ >= 0) {
        if (!Write(data, count, error)) return false;
    } else {
        if (!Reserve(static_cast<size_t>(size_) + count, error)) return false;
        if (mapped_ != 0 && size_ + count > populated_) {
            // A block's pages are asked for 1 MiB at a time, not faulted in
            // one by one by the copy.
            size_t ahead = count > kPopulateStep ? count : kPopulateStep;
            if (ahead > capacity_ - size_) ahead = capacity_ - static_cast<size_t>(size_);
            LargeBlockPopulate(data_, static_cast<size_t>(size_), ahead);
            populated_ = size_ + ahead;
        }
        memcpy(data_ + size_, data, count);
    }
    size_ += count;
    return true;
}

void MemoryFile::Discard(uint64_t offset) {
    if (mapped_ == 0 || offset > size_) return;
    const size_t end = static_cast<size_t>(offset) / kLargePageSize * kLargePageSize;
    if (end <= discarded_) return;
    LargeBlockDiscard(data_, discarded_, end - discarded_);
    discarded_ = end;
}

char* MemoryFile::ShareWithPixels(size_t pixelBytes) {
    if (mapped_ == 0 || fd_ >= 0 || offset_ != 0 || size_ == 0 || pixelBytes > SIZE_MAX / 4)
        return nullptr;
    const size_t page = LargeBlockPageSize();
    const size_t dataPages = (static_cast<size_t>(size_) + page - 1) / page * page;
    // Where rows, as long in the pixels as in the data on average, stay
    // behind the reading to the last row; with room for rows of unequal
    // length (a row that outruns the reading all the same is moved out of
    // the way by the caller).
    size_t offset = pixelBytes > size_ ? pixelBytes - static_cast<size_t>(size_) : 0;
    offset += pixelBytes / 32 + 64 * 1024;
    offset = (offset + page - 1) / page * page;
    size_t mapped = 0;
    const size_t length = offset + dataPages > pixelBytes ? offset + dataPages : pixelBytes;
    char* block = static_cast<char*>(LargeBlockAllocate(length, &mapped));
    if (block == nullptr) return nullptr;
    if (!LargeBlockMovePages(block_, dataPages, block + offset)) {
        LargeBlockFree(block, mapped);
        return nullptr;
    }
    LargeBlockTrim(block_, dataPages, mapped_);
    block_ = block;
    mapped_ = mapped;
    offset_ = offset;
    data_ = block + offset;
    capacity_ = static_cast<size_t>(size_);
    discarded_ = 0;
    return block;
}

void* MemoryFile::GiveAwayPixels(size_t pixelBytes, size_t* mapped) {
    if (offset_ == 0) return nullptr;
    const size_t page = LargeBlockPageSize();
    const size_t keep = (pixelBytes + page - 1) / page * page;
    LargeBlockTrim(block_, keep, mapped_);
    void* block = block_;
    *mapped = keep < mapped_ ? keep : mapped_;
    data_ = block_ = nullptr;
    capacity_ = mapped_ = offset_ = discarded_ = 0;
    size_ = 0;
    return block;
}

int MemoryFile::OpenForReading() const {
    if (path_.empty()) return -1;
    return open(path_.c_str(), O_RDONLY | O_CLOEXEC);
}

LentName::LentName(const MemoryFile& file) {
    if (file.fd_ >= 0) {
        name_ = file.path_.c_str();
        return;
    }
    number_ =
        KernelMemoryFileLend(file.data_, static_cast<uint32_t>(file.size_), lent_, sizeof lent_);
}

LentName::~LentName() {
    if (number_ != 0) KernelMemoryFileReturn(number_);
}
