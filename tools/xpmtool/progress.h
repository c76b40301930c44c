// xpmtool: the progress line of long work on a terminal.
#ifndef XPMTOOL_PROGRESS_H
#define XPMTOOL_PROGRESS_H

#include <stdint.h>

#include <chrono>
#include <string>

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
