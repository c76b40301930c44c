// Data that never was a named file (GdkPixbufLoader's pieces, XPM data
// compiled into a program, a stream that is not a regular file), collected
// in the process and lent to the imaging kernel as an in-memory file for
// each module call; and a file that exists only for one save. Neither
// leaves anything behind.
#ifndef XPMFILTER_PIXBUF_MEMORY_FILE_H
#define XPMFILTER_PIXBUF_MEMORY_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "xpmfilter/imgkernel.h"

class MemoryFile {
  public:
    MemoryFile() = default;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile();

    // A new object collects data (Append) in one block of the allocator's,
    // up to what an in-memory file of the kernel holds (2 GiB).
    // CreateNamed instead names a file `title` (the array name of a saved
    // XPM file) in a private folder of mode 0700 under the temporary
    // folder, created by the first opener; folder and file are removed by
    // the destructor.
    bool CreateNamed(const char* title, std::string* error);

    // Appends `count` bytes; false with *error set when there is no memory
    // for them or they would pass 2 GiB.
    bool Append(const void* data, size_t count, std::string* error);
    // Appends what is left of a stream: `expected` bytes when it is not 0
    // (the rest of a regular file, read straight into the block in one
    // read), else everything up to its end. False with *error set as for
    // Append; a read error shows in ferror(f).
    bool AppendStream(FILE* f, uint64_t expected, std::string* error);

    // The name of the file CreateNamed made; empty for data in memory.
    const std::string& path() const { return path_; }
    // Bytes appended so far.
    uint64_t size() const { return size_; }
    // The first bytes appended (up to 64), for a look at the signature.
    const std::string& head() const { return head_; }

    // Gives the memory of the data before `offset` back to the system, in
    // whole pages, once more than 1 MiB has been read since the last time.
    // The caller promises that nothing reads those bytes again: a kernel
    // that has taken them back from a loan (KernelMemoryFileTakeBackRead).
    // No Append after it. A system call and no lock: fit for a row sink.
    void Discard(uint64_t offset);

    // Opens the named file for reading from its start; -1 on failure. The
    // caller closes the descriptor.
    int OpenForReading() const;

  private:
    friend class LentName;
    bool Reserve(size_t size, std::string* error);
    void NoteHead(const void* data, size_t count);

    char* data_ = nullptr;
    size_t capacity_ = 0;
    size_t discarded_ = 0;  // data before this has been given back
    std::string path_;
    std::string folder_;  // the private folder to remove, or empty
    uint64_t size_ = 0;
    std::string head_;
};

// The name under which the module opens a memory file's data during one
// module call: the data lent to the kernel as an in-memory file. The
// kernel's table of lent files is shared: make and end it under the
// ModuleCall lock.
class LentName {
  public:
    explicit LentName(const MemoryFile& file);
    LentName(const LentName&) = delete;
    LentName& operator=(const LentName&) = delete;
    ~LentName();

    // Empty when the kernel could not take the loan (the open then fails).
    const char* c_str() const { return lent_; }
    // The kernel's number of the loan.
    int32_t number() const { return number_; }

  private:
    int32_t number_ = 0;
    char lent_[KERNEL_MEMORY_FILE_NAME_MAX] = {};
};

#endif
