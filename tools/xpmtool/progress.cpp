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

namespace {

// The progress line on the terminal now, if any (one at a time).
Progress* g_shown = nullptr;

bool StdoutIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

}  // namespace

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
    const unsigned percent = static_cast<unsigned>(done * 100 / total_);
    line_ = "xpmtool: " + label_ + ": " + std::to_string(percent) + "%";
    if (g_shown != nullptr && g_shown != this) g_shown->Done();
    shown_ = true;
    g_shown = this;
    Draw();
}

void Progress::Draw() {
    std::string text = line_;
    if (text.size() < width_) text.append(width_ - text.size(), ' ');
    width_ = text.size();
    // A closed or failing stderr loses the line; the work goes on.
    fprintf(stderr, "\r%s", text.c_str());
    fflush(stderr);
}

void Progress::Erase() {
    fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
    fflush(stderr);
    width_ = 0;
}

void Progress::Done() {
    if (!shown_) return;
    Erase();
    shown_ = false;
    if (g_shown == this) g_shown = nullptr;
}

void WriteAboveProgress(FILE* stream, const std::string& text) {
    Progress* shown = g_shown;
    // Standard output needs the line erased only when it is the terminal too.
    if (shown != nullptr && stream == stdout && !StdoutIsTerminal()) shown = nullptr;
    if (shown != nullptr) {
        fflush(stdout);
        shown->Erase();
    }
    fwrite(text.data(), 1, text.size(), stream);
    if (shown != nullptr || stream == stderr) fflush(stream);
    if (shown != nullptr) shown->Draw();
}
