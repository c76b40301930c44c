// xpmtool: where output goes and where input is read.
#ifndef XPMTOOL_OUTPUT_H
#define XPMTOOL_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "output_stream.h"

// A folder of this user's own under TMPDIR (or /tmp), mode 700, holding one
// file. The destructor, Remove and an interrupting signal delete both.
class PrivateTemp {
  public:
    PrivateTemp() = default;
    PrivateTemp(const PrivateTemp&) = delete;
    PrivateTemp& operator=(const PrivateTemp&) = delete;
    ~PrivateTemp() { Remove(); }

    // Makes the folder; path() is then `fileName` inside it (not created).
    bool Make(const std::string& fileName, std::string* error);
    const std::string& path() const { return path_; }
    void Remove();

  private:
    std::string folder_;
    std::string path_;
    int folderSlot_ = -1;
    int fileSlot_ = -1;
};

// The file to read for IN. A regular file (or a missing one, or a folder:
// opening it then says what is wrong) is read where it is. Standard input
// ("-") and anything else that may not read the same twice (a FIFO, a
// device, a process substitution) is first copied into `copy`, mode 600,
// since the module opens its input by name after xpmtool has looked at it.
bool PrepareInput(const std::string& in, PrivateTemp* copy, std::string* readPath,
                  std::string* error);

// Where a conversion's output goes, chosen by what OUT is:
// - missing or a regular file: a temporary file in a folder beside it
//   (.xpmtool-PID-N, mode 700; one per destination folder, kept for later
//   outputs there until ReleaseTemporaryFolders, the end of the process or
//   an interrupting signal), moved over OUT by Commit. A replaced file's
//   mode, and its owner and group where the process may set them, carry
//   over; its data is flushed to storage before the move and the folder's
//   entry after it.
// - a symbolic link: the same for the file it names (created when missing);
//   the link stays.
// - an existing device, FIFO or socket, and "-" (standard output): written
//   directly and in order; never removed or replaced.
// The temporary file carries OUT's own file name (the module names an XPM's
// array after the file it writes). Until Commit an existing file is
// untouched; Discard, the destructor and an interrupting signal remove the
// temporary files. One pending output at a time per process.
class PendingOutput {
  public:
    PendingOutput() = default;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput() { Discard(); }

    // Prepares the output for OUT; opens it at once when it is written
    // directly. `standardOutputName` names the file the module writes for
    // "-". False with *error set.
    bool Create(const std::string& out, const std::string& standardOutputName, std::string* error);
    // True when OUT is written in place, in order (no temporary file).
    bool direct() const { return direct_; }
    // The stream for the BMP and PNG writers; null with *error set.
    OutputStream* Stream(std::string* error);
    // A file name for the module's save (it opens files by name). For a
    // direct output, a private file whose content Commit copies to OUT.
    bool SavePath(std::string* path, std::string* error);
    // Puts the finished output in place.
    bool Commit(std::string* error);
    // Removes the temporary files (nothing when none is left).
    void Discard();
    // Bytes that reached a direct output.
    uint64_t bytesWritten() const;

  private:
    bool Prepare(const std::string& out, const std::string& standardOutputName, bool mayBeNew,
                 std::string* error);
    bool Replace(std::string* error);
#if defined(__linux__)
    bool CommitNew(std::string* error);
    bool PutInPlaceByCopy(const std::string& finished, std::string* error);
#endif
    bool FlushStream(std::string* error);
    // Ends the stream and closes the descriptor this output owns; false
    // when the close fails (errno tells why).
    bool CloseStream();

    bool direct_ = false;
    bool replacing_ = false;   // an existing regular file is replaced
    bool assumedNew_ = false;  // not in its folder's listing: not looked up
    bool unnamed_ = false;     // fd_ is an unnamed file in OUT's folder
    std::string finalPath_;    // the file that Commit replaces or creates
    std::string tempPath_;
    std::string outName_;
    int kept_ = -1;  // the temporary folder in use, while one is
    int fileSlot_ = -1;
    int fd_ = -1;
    bool ownsFd_ = false;
    std::unique_ptr<OutputStream> stream_;
    PrivateTemp spool_;
    uint64_t spooled_ = 0;
#if !defined(_WIN32)
    unsigned mode_ = 0;
    long long uid_ = -1, gid_ = -1;
#else
    unsigned long attributes_ = 0;
#endif
};

// For batches, whose outputs are mostly new files in one folder: each
// destination folder is listed once, and an output whose name was not in it
// is written without a lookup first and moved in only while the name is
// still free; when something has taken it meanwhile, the rules above apply
// to what is there. Effective on Linux; elsewhere every output is looked up.
void ListOutputFolders(bool on);

// Removes the temporary folders kept beside outputs (they are empty between
// outputs). Also done when the process ends normally.
void ReleaseTemporaryFolders();

#endif
