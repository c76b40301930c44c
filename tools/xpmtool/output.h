// xpmtool: output files that appear only when complete.
#ifndef XPMTOOL_OUTPUT_H
#define XPMTOOL_OUTPUT_H

#include <stdint.h>

#include <string>

// An output file written under a temporary folder beside its final place and
// moved there by Commit. The file inside the folder already carries the
// final file name (the module names an XPM's array after the file it
// writes). Until Commit, an existing file at the final place is untouched;
// Discard, the destructor and an interrupting signal remove the temporary
// file and folder. One pending output at a time per process.
class PendingOutput {
  public:
    PendingOutput() = default;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput() { Discard(); }

    // Makes the temporary folder for `finalPath`; false with *error set.
    bool Create(const std::string& finalPath, std::string* error);
    // Where to write the file until Commit.
    const std::string& path() const { return tempPath_; }
    // Moves the file over the final path and removes the folder.
    bool Commit(std::string* error);
    // Removes the temporary file and folder (nothing when none is left).
    void Discard();

  private:
    std::string finalPath_;
    std::string tempFolder_;
    std::string tempPath_;
};

#endif
