// A file that exists only for one load or save and leaves nothing behind,
// for data that never was a named file (GdkPixbufLoader's pieces, XPM data
// compiled into a program, a stream that is not a regular file) and for the
// output of a save. The filter module opens files by name, so the file
// has a name that the module can open for as long as the object lives.
#ifndef XPMFILTER_PIXBUF_MEMORY_FILE_H
#define XPMFILTER_PIXBUF_MEMORY_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

class MemoryFile {
  public:
    MemoryFile() = default;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile();

    // An anonymous in-memory file (memfd) named /proc/self/fd/N. Where the
    // system has no memfd or no /proc, a file of mode 0600 in a private
    // folder of mode 0700 under the temporary folder, removed by the
    // destructor. false with *error set when neither can be made.
    bool Create(std::string* error);
    // A file named `title` (the array name of a saved XPM file) in a private
    // folder of mode 0700 under the temporary folder, created by the first
    // opener; folder and file are removed by the destructor.
    bool CreateNamed(const char* title, std::string* error);

    // Appends `count` bytes; false with *error set when the system refuses
    // them (no memory or space left).
    bool Append(const void* data, size_t count, std::string* error);

    // The name under which the module opens the file.
    const std::string& path() const { return path_; }
    // Bytes appended so far.
    uint64_t size() const { return size_; }
    // The first bytes appended (up to 64), for a look at the signature.
    const std::string& head() const { return head_; }

    // Opens the file anew for reading from its start; -1 on failure. The
    // caller closes the descriptor.
    int OpenForReading() const;

  private:
    bool MakePrivateFolder(std::string* error);

    int fd_ = -1;
    std::string path_;
    std::string folder_;  // the private folder to remove, or empty
    uint64_t size_ = 0;
    std::string head_;
};

#endif
