// xpmtool: the progress line of long work on a terminal.
#include "progress.h"

#include <stdio.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

bool StderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

Progress::Progress(bool enabled, std::string label, uint64_t total)
    : enabled_(enabled && total > 0), label_(std::move(label)), total_(total) {
    start_ = last_ = std::chrono::steady_clock::now();
}

void Progress::Update(uint64_t done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::milliseconds(500)) return;
    if (shown_ && now - last_ < std::chrono::milliseconds(100) && done < total_) return;
    last_ = now;
    shown_ = true;
    const unsigned percent = static_cast<unsigned>(done * 100 / total_);
    std::string line = "xpmtool: " + label_ + ": " + std::to_string(percent) + "%";
    if (line.size() < width_) line.append(width_ - line.size(), ' ');
    width_ = line.size();
    fprintf(stderr, "\r%s", line.c_str());
    fflush(stderr);
}

void Progress::Done() {
    if (!shown_) return;
    fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
    fflush(stderr);
    shown_ = false;
}
