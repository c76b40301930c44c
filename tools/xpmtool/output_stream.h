// xpmtool: output in large blocks, for the image writers.
#ifndef XPMTOOL_OUTPUT_STREAM_H
#define XPMTOOL_OUTPUT_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

// Writes all of `size` bytes to `fd`, going on after short writes and
// interruptions; adds the bytes the system took to *written. False with
// errno set when it takes no more (ENOSPC when a write takes nothing).
bool WriteAll(int fd, const void* data, size_t size, uint64_t* written);

// Reads what `fd` gives, at most `size` bytes, going on after interruptions:
// the bytes read, 0 at the end, -1 with errno set.
long long ReadSome(int fd, void* data, size_t size);

// Output in large blocks to a file descriptor. Writes that continue the
// block being collected, forwards or backwards (the rows of a bottom-up BMP
// come top row first), are gathered in a buffer of kBlockSize bytes, which
// goes to the system in one write when it is full, when a write lands
// elsewhere and at Flush. A sequential stream (a pipe, a device) takes
// writes only in order. Nothing is thrown; a failure is kept in error().
class OutputStream {
  public:
    // Called when a sequential stream finds its reader gone (a closed pipe);
    // the tool ends there, quietly, as a program killed by SIGPIPE would.
    static void (*onClosedPipe)();

    static constexpr size_t kBlockSize = 256 * 1024;

    OutputStream(int fd, bool sequential);
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // At the position after the last write.
    bool Write(const void* data, size_t size);
    // At `offset` from the start of the output.
    bool WriteAt(uint64_t offset, const void* data, size_t size);
    // Hands the collected block to the system.
    bool Flush();
    // Bytes the system has taken so far.
    uint64_t bytesWritten() const { return written_; }
    const std::string& error() const { return error_; }
    // True when the output takes its bytes only in order.
    bool sequential() const { return sequential_; }

  private:
    bool SystemWrite(uint64_t offset, const uint8_t* data, size_t size);
    bool Fail(const std::string& message);

    int fd_;
    bool sequential_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t head_ = 0;         // the block's first byte in buffer_
    size_t length_ = 0;       // bytes collected
    uint64_t start_ = 0;      // the block's offset in the output
    uint64_t position_ = 0;   // where Write goes next
    uint64_t systemPos_ = 0;  // the descriptor's own position
    uint64_t written_ = 0;
    std::string error_;
};

#endif
