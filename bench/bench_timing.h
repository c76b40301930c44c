// What the benchmark programs share: a contender's times over its rounds
// (median, minimum, maximum) and their table cell, and the size of a file
// they wrote.
#ifndef XPMFILTER_BENCH_BENCH_TIMING_H
#define XPMFILTER_BENCH_BENCH_TIMING_H

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Timing {
    std::vector<double> ms;
    bool ok = true;    // every run succeeded
    std::string note;  // why not, or what was measured instead
    double median() const {
        if (ms.empty()) return 0;
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    double min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
    double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    bool valid() const { return ok && !ms.empty(); }
};

// "median (min-max)" in ms, or "n/a" when a run failed or none ran.
inline std::string TimeCell(const Timing& t) {
    if (!t.valid()) return "n/a";
    char text[64];
    snprintf(text, sizeof text, "%.1f (%.1f-%.1f)", t.median(), t.min(), t.max());
    return text;
}

// The size of the file at `path`; 0 when there is none.
inline uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

#endif
