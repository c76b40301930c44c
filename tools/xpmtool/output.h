// xpmtool: where output goes and where input is read.
#ifndef XPMTOOL_OUTPUT_H
#define XPMTOOL_OUTPUT_H

#include <stdint.h>

#include <memory>
#include <string>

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
    int folderRecord_ = -1;
    int fileRecord_ = -1;
};

// The file to read for IN. A regular file (or a missing one, or a folder:
// opening it then says what is wrong) is read where it is. Standard input
// ("-") and anything else that may not read the same twice (a FIFO, a
// device, a process substitution) is first copied into `copy`, mode 600,
// since the module opens its input by name after xpmtool has looked at it.
// The copy refuses at once what does not begin as an XPM, BMP or PNG file,
// and stops past the limit SetInputCopyLimit sets.
bool PrepareInput(const std::string& in, PrivateTemp* copy, std::string* readPath,
                  std::string* error);

// The most PrepareInput copies (--max-input-bytes): 1 GiB unless set.
constexpr uint64_t kDefaultMaxInputBytes = uint64_t{1} << 30;
void SetInputCopyLimit(uint64_t limit);

// Where a conversion's output goes. OUT is opened for writing as a shell's
// redirection opens it, but not emptied, so that the system's own rules for
// links and permissions apply; what the open gives decides:
// - a regular file (through links, the target): replaced by a file finished
//   beside its entry and moved over it by Commit, with the old file's mode,
//   owner, group and extended attributes where the process may set them,
//   its data flushed before the move and the folder after it. Where that
//   folder cannot be written to, or the move is not permitted (a sticky
//   folder, a file of another owner), the finished file is written into OUT.
// - a missing OUT: the finished file takes the name only while it is still
//   free; a name taken meanwhile is left as it is and the conversion fails.
//   Through a dangling link, the file it names is created (where the
//   system's rules for links allow) and removed again unless Commit fills it.
// - anything else (a device, FIFO, socket, what /dev/stdout or /dev/fd/N
//   names) and "-" (standard output): written in place, in order.
// The file being finished carries OUT's own file name (the module names an
// XPM's array after the file it writes), in a folder .xpmtool-PID-N beside
// it that the process keeps while its outputs go to that folder. The folders
// are held open, so that neither the working folder nor the length of a
// path changes what happens. Until Commit an existing OUT is untouched;
// Discard, the destructor and an interrupting signal remove the temporary
// files. One pending output at a time per process.
class PendingOutput {
  public:
    PendingOutput() = default;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput() { Discard(); }

    // Opens OUT. `standardOutputName` names the file the module writes for
    // "-". False with *error set.
    bool Create(const std::string& out, const std::string& standardOutputName, std::string* error);
    // True when OUT is written in place, in order, as the conversion goes.
    bool direct() const { return kind_ == Kind::kDirect; }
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
    enum class Kind { kNone, kDirect, kReplace, kInPlace };
    bool OpenOut(const std::string& out, std::string* error);
    bool LocateEntry(std::string* error);  // POSIX
    bool Replace(std::string* error);
    bool WriteOver(int source, std::string* error);

    Kind kind_ = Kind::kNone;
    int outFd_ = -1;  // OUT as opened
    bool ownsOutFd_ = false;
    bool created_ = false;  // OUT was made empty through a dangling link
    int createdRecord_ = -1;
    uint64_t device_ = 0, inode_ = 0;  // OUT's file (POSIX)
    unsigned long attributes_ = 0;     // OUT's attributes (Windows)
    std::string outName_;              // OUT's file name
    // The folder that holds OUT's entry (open on POSIX), and the entry's name.
    int folderFd_ = -1;
    std::string folder_;
    std::string realName_;
    int tempFd_ = -1;  // the file being finished (beside OUT, or spool_), while open
    bool tempMade_ = false;
    int tempRecord_ = -1;
    std::unique_ptr<OutputStream> stream_;
    PrivateTemp spool_;
};

// Looks OUT up once and does nothing else; safe from several threads.
// Convert does it for a batch's outputs while its workers start: the system
// then remembers that a name is missing, and a worker's own lookup of it
// when its conversion begins takes no lock on the folder, which the other
// workers' moves into that folder hold and would make it wait for.
void LookUpAhead(const std::string& out);

// Removes the temporary folder (and the file in it) that process `pid` of
// this user left beside `out` when it was killed outright.
void RemoveLeftoversOf(long long pid, const std::string& out);

// Ends the process after its reader has gone away (a closed pipe on
// standard output): the pending files are removed, nothing is printed, and
// the process ends by SIGPIPE where there is one (else with status 1).
[[noreturn]] void EndByClosedPipe();

#endif
