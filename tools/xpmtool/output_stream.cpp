// xpmtool: output in large blocks, for the image writers.
#include "output_stream.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "image_io.h"

// Gathers small writes into one block and hands it to a file descriptor in few system calls. Write
// passes its position to WriteAt, which extends the block at either end or flushes it and starts
// another. Flush and large writes reach the descriptor through SystemWrite, which seeks if needed
// and then calls WriteAll. Destroying a stream does not flush it, so the last write must be
// followed by Flush.
bool WriteAll(int fd, const void* data, size_t size, uint64_t* written) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const size_t piece = size < (size_t{1} << 30) ? size : (size_t{1} << 30);
        const long long n = write(fd, p, static_cast<unsigned>(piece));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, yet callers build their message from it.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        *written += static_cast<uint64_t>(n);
    }
    return true;
}

long long ReadSome(int fd, void* data, size_t size) {
    for (;;) {
        const long long n = read(fd, data, static_cast<unsigned>(size));
        if (n >= 0 || errno != EINTR) return n;
    }
}

void (*OutputStream::onClosedPipe)() = nullptr;

// The buffer is not cleared: only bytes written into it are ever sent, and
// clearing 256 KiB touched every page of it for each small file.
OutputStream::OutputStream(int fd, bool sequential)
    : fd_(fd), sequential_(sequential), buffer_(new uint8_t[kBlockSize]) {}

// Keeps the first message; once it is set, WriteAt and Flush refuse further work.
bool OutputStream::Fail(const std::string& message) {
    if (error_.empty()) error_ = message;
    return false;
}

bool OutputStream::Write(const void* data, size_t size) {
    return WriteAt(position_, data, size);
}

bool OutputStream::WriteAt(uint64_t offset, const void* data, size_t size) {
    if (!error_.empty()) return false;
    if (size == 0) return true;
    const auto* bytes = static_cast<const uint8_t*>(data);
    position_ = offset + size;
    if (length_ != 0) {
        const bool after = offset == start_ + length_;
        const bool before = offset + size == start_;
        // A block cannot have a gap, and a full one must go out before it grows.
        if ((!after && !before) || length_ + size > kBlockSize) {
            if (!Flush()) return false;
        } else if (after && head_ + length_ + size > kBlockSize) {
            memmove(buffer_.get(), buffer_.get() + head_, length_);
            head_ = 0;
        } else if (before && head_ < size) {
            // The first row sits at the buffer's front, with no room before it. With 3000-byte
            // rows it moves to 259144, the next lands at 256144, and later rows fit without
            // another move.
            memmove(buffer_.get() + kBlockSize - length_, buffer_.get() + head_, length_);
            head_ = kBlockSize - length_;
        }
    }
    if (length_ == 0) {
        // Nothing is pending here, so a large write can skip the buffer without overtaking earlier
        // bytes.
        if (size >= kBlockSize) return SystemWrite(offset, bytes, size);
        start_ = offset;
        head_ = 0;
        memcpy(buffer_.get(), bytes, size);
        length_ = size;
    } else if (offset == start_ + length_) {
        memcpy(buffer_.get() + head_ + length_, bytes, size);
        length_ += size;
    } else {
        head_ -= size;
        memcpy(buffer_.get() + head_, bytes, size);
        length_ += size;
        start_ = offset;
    }
    return true;
}

bool OutputStream::Flush() {
    if (!error_.empty()) return false;
    if (length_ == 0) return true;
    const size_t length = length_;
    length_ = 0;
    return SystemWrite(start_, buffer_.get() + head_, length);
}

bool OutputStream::SystemWrite(uint64_t offset, const uint8_t* data, size_t size) {
    // Seeks only when the block does not continue where the last write ended.
    if (offset != systemPos_) {
        if (sequential_) return Fail("cannot write: the output takes its bytes only in order");
#if defined(_WIN32)
        const bool moved = _lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) >= 0;
#else
        const bool moved = lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
#endif
        if (!moved) return Fail("cannot write: " + SystemError());
        systemPos_ = offset;
    }
    // A short write still moved the position by what was taken.
    const uint64_t before = written_;
    const bool all = WriteAll(fd_, data, size, &written_);
    systemPos_ += written_ - before;
    if (!all) {
        // Without a handler, a closed pipe is reported like other failures.
        if (errno == EPIPE && sequential_ && onClosedPipe != nullptr) onClosedPipe();
        return Fail("cannot write: " + SystemError());
    }
    return true;
}
