// xpmtool: the progress line of long work on a terminal.
#include "progress.h"

#include <algorithm>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// The progress line on the terminal now, if any.
Progress* g_shown = nullptr;

bool IsTerminal(FILE* stream) {
    return isatty(fileno(stream)) != 0;  // (io.h has both on Windows)
}

// The columns of the terminal on stderr; 0 when unknown.
size_t TerminalColumns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    return 0;
#else
    struct winsize size = {};
    if (ioctl(fileno(stderr), TIOCGWINSZ, &size) == 0) return size.ws_col;
    return 0;
#endif
}

bool StartsCharacter(unsigned char c) {
    return (c & 0xC0u) != 0x80u;  // not inside a UTF-8 sequence
}

// The first characters of UTF-8 `text` that fill at most `columns`.
std::string FirstColumns(const std::string& text, size_t columns) {
    size_t used = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!StartsCharacter(static_cast<unsigned char>(text[i]))) continue;
        if (used == columns) return text.substr(0, i);
        ++used;
    }
    return text;
}

}  // namespace

bool StderrIsTerminal() {
    return IsTerminal(stderr);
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
    const std::string tail = ": " + std::to_string(done * 100 / total_) + "%";
    line_ = "xpmtool: " + label_;
    // One line, short of the last column (where a terminal may wrap), the
    // percentage always shown.
    const size_t columns = TerminalColumns();
    if (columns > tail.size() + 1) line_ = FirstColumns(line_, columns - 1 - tail.size());
    line_ += tail;
    shown_ = true;
    g_shown = this;
    Draw();
}

void Progress::Draw() {
    // Blanks over what a longer line before left.
    std::string text = line_;
    size_t characters = 0;
    for (unsigned char c : text) characters += StartsCharacter(c);
    if (characters < width_) text.append(width_ - characters, ' ');
    width_ = std::max(width_, characters);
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
    if (shown != nullptr && stream == stdout && !IsTerminal(stdout)) shown = nullptr;
    if (shown != nullptr) {
        fflush(stdout);
        shown->Erase();
    }
    fwrite(text.data(), 1, text.size(), stream);
    if (shown != nullptr || stream == stderr) fflush(stream);
    if (shown != nullptr) shown->Draw();
}
