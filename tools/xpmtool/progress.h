// xpmtool: the progress line of long work on a terminal.
#ifndef XPMTOOL_PROGRESS_H
#define XPMTOOL_PROGRESS_H

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <string>

// One line on stderr showing how far a long piece of work has come, only
// when enabled (stderr a terminal, not silenced), and only once the work has
// taken more than half a second: "xpmtool: LABEL: N%", cut to the
// terminal's width. Lines printed through WriteAboveProgress while it is
// shown appear above it. One at a time.
class Progress {
  public:
    Progress(bool enabled, std::string label, uint64_t total);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress() { Done(); }
    void Update(uint64_t done);
    // Clears the line if one was shown.
    void Done();

  private:
    friend void WriteAboveProgress(FILE* stream, const std::string& text);
    void Draw();
    void Erase();

    bool enabled_;
    bool shown_ = false;
    std::string label_;
    uint64_t total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;  // when it was last drawn
    std::string line_;                            // the text last drawn
    size_t width_ = 0;  // characters on the terminal line, to blank when erasing
};

// Writes `text` (whole lines) to `stream` and flushes it; a progress line
// being shown is erased first and drawn again after, so that the text never
// runs into it.
void WriteAboveProgress(FILE* stream, const std::string& text);

// True when stderr is a terminal.
bool StderrIsTerminal();

#endif
