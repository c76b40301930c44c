// xpmtool: output files that appear only when complete, and the progress line.
#ifndef XPMTOOL_OUTPUT_H
#define XPMTOOL_OUTPUT_H

#include <stdint.h>

#include <chrono>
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

// One line on stderr showing how far a long piece of work has come, only
// when stderr is a terminal and not silenced, and only once the work has
// taken more than half a second.
class Progress {
  public:
    Progress(bool enabled, std::string label, uint64_t total);
    ~Progress() { Done(); }
    void Update(uint64_t done);
    // Clears the line if one was shown.
    void Done();

  private:
    bool enabled_;
    bool shown_ = false;
    std::string label_;
    uint64_t total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
    size_t width_ = 0;
};

// True when stderr is a terminal.
bool StderrIsTerminal();

#endif
