// Data that never was a named file (GdkPixbufLoader's pieces, XPM data
// compiled into a program, a stream that is not a regular file), collected
// in the process and lent to the imaging kernel as an in-memory file for
// each module call; and a file that exists only for one save. Neither
// leaves anything behind.
#ifndef XPMFILTER_PIXBUF_MEMORY_FILE_H
#define XPMFILTER_PIXBUF_MEMORY_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "xpmfilter/imgkernel.h"

class MemoryFile {
  public:
    MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile();

    // A new object collects data (Append) in the process: in the
    // allocator's memory while small, in a block of its own (large_memory.h)
    // once large. Data beyond what an in-memory file holds (2 GiB) moves on
    // into an anonymous in-memory file of the system (memfd) named
    // /proc/self/fd/N, or, where the system has none or no /proc, a file of
    // mode 0600 in a private folder of mode 0700 under the temporary folder,
    // removed by the destructor.
    // A file named `title` (the array name of a saved XPM file) in a private
    // folder of mode 0700 under the temporary folder, created by the first
    // opener; folder and file are removed by the destructor.
    bool CreateNamed(const char* title, std::string* error);

    // Appends `count` bytes; false with *error set when the system refuses
    // them (no memory or space left).
    bool Append(const void* data, size_t count, std::string* error);

    // The name of the file, for a file made by CreateNamed or data moved on
    // into a file; empty while the data is in memory.
    const std::string& path() const { return path_; }
    // Bytes appended so far.
    uint64_t size() const { return size_; }
    // The first bytes appended (up to 64), for a look at the signature.
    const std::string& head() const { return head_; }

    // Gives the memory of the data before `offset` back to the system, in
    // whole large pages (only data in a block of its own). The caller
    // promises that nothing reads those bytes again: a kernel that has
    // taken them back from a loan (KernelMemoryFileTakeBackRead).
    void Discard(uint64_t offset);

    // Before a load whose pixels take `pixelBytes` (rows written from the
    // start of a block as the data is read): moves the data of a block of
    // its own (its pages, nothing copied) to the end part of a new block of
    // at least `pixelBytes`, so far in that rows written from the block's
    // start, as fast as the data is read, should stay behind the reading.
    // The data's pages then become the pixels' pages instead of both being
    // fetched from the system. Returns the new block, with the data at
    // shareOffset(); null (nothing changed) when the data is not in a block
    // of its own or the system refuses. No Append after it.
    char* ShareWithPixels(size_t pixelBytes);
    size_t shareOffset() const { return offset_; }
    // The shared block's first `pixelBytes` become the caller's (*mapped
    // bytes, for LargeBlockFree); the rest, and with it the data, is given
    // back to the system.
    void* GiveAwayPixels(size_t pixelBytes, size_t* mapped);

    // Opens the file anew for reading from its start; -1 on failure. The
    // caller closes the descriptor.
    int OpenForReading() const;

  private:
    friend class LentName;
    bool MakePrivateFolder(std::string* error);
    bool MoveIntoFile(std::string* error);
    bool Reserve(size_t size, std::string* error);
    bool Write(const void* data, size_t count, std::string* error);
    void FreeBuffer();

    char* data_ = nullptr;  // the data while in memory
    size_t capacity_ = 0;
    char* block_ = nullptr;  // a block of its own: its start (the data at offset_)
    size_t mapped_ = 0;      // and mapped length; 0 for the allocator's memory
    size_t offset_ = 0;
    size_t discarded_ = 0;
    uint64_t populated_ = 0;  // a block's pages asked for in advance: [0, populated_)
    int fd_ = -1;
    std::string path_;
    std::string folder_;  // the private folder to remove, or empty
    uint64_t size_ = 0;
    std::string head_;
    uint64_t lendMax_;  // data beyond this moves into a file
};

// The name under which the module opens a memory file's data during one
// module call: the data lent to the kernel as an in-memory file, or the
// name of the file it moved on into. The kernel's table of lent files is
// shared: make and end it under the ModuleCall lock.
class LentName {
  public:
    explicit LentName(const MemoryFile& file);
    LentName(const LentName&) = delete;
    LentName& operator=(const LentName&) = delete;
    ~LentName();

    // Empty when the kernel could not take the loan (the open then fails).
    const char* c_str() const { return name_; }
    // The kernel's number of the loan; 0 for data in a file.
    int32_t number() const { return number_; }

  private:
    int32_t number_ = 0;
    char lent_[KERNEL_MEMORY_FILE_NAME_MAX] = {};
    const char* name_ = lent_;
};

#endif
