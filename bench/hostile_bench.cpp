// hostile_bench: files made to attack an XPM reader's key tables, loaded
// through gdk-pixbuf with this loader and with gdk-pixbuf's own XPM loader,
// side by side in one run, each beside the same file with keys drawn at
// random (tests/support/hostile_xpm.h makes them).
//
// Each load runs in a child process whose loader cache lists one of the two
// loaders; the figures are the load's time (median of the rounds) and the
// child's peak resident memory. "x random" is a crafted file's time over
// that of its random-key twin: what the crafting costs a reader.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench/loader_cache.h"
#include "tests/support/hostile_xpm.h"

extern char** environ;

namespace {

const char kUsage[] =
    "Usage: hostile_bench [--quick] [--rounds N] [--dir DIR] [--peer FILE]\n"
    "\n"
    "Loads crafted XPM files and their random-key twins through gdk-pixbuf with\n"
    "this loader and with gdk-pixbuf's own XPM loader; prints time and peak memory.\n"
    "  --quick      small files, one round: a smoke run\n"
    "  --rounds N   loads per file and loader (default 3)\n"
    "  --dir DIR    write the files to DIR (default: a new temporary folder)\n"
    "  --peer FILE  gdk-pixbuf's own XPM loader (default: " XPMBENCH_PEER_LOADER ")\n";

// The child: one load, its milliseconds on standard output; exit 0 when it
// gave a pixbuf, 3 when it gave an error.
int Child(const char* file) {
    alarm(600);  // a load that never ends is a result too: the parent reports it
    const auto start = std::chrono::steady_clock::now();
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file, &error);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The peak resident memory of this process image (VmHWM; what wait4
    // reports would also count the parent's before the exec).
    long peakKiB = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0) peakKiB = atol(line.c_str() + 6);
    printf("%.3f %ld\n", ms, peakKiB);
    if (pixbuf == nullptr) {
        g_error_free(error);
        return 3;
    }
    g_object_unref(pixbuf);
    return 0;
}

struct Run {
    double ms = -1;    // -1: the child did not report
    long peakKiB = 0;  // the child's peak resident memory
    const char* outcome = "?";
};

Run RunChild(const std::string& self, const std::string& cache, const std::string& file) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "GDK_PIXBUF_MODULE_FILE=", 23) != 0) env.push_back(*e);
    env.push_back("GDK_PIXBUF_MODULE_FILE=" + cache);
    env.push_back("XPMFILTER_PIXBUF_MODULE=" XPMBENCH_MODULE);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const std::string out = file + ".ms";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {self.c_str(), "--child", file.c_str(), nullptr};
    pid_t pid = 0;
    Run run;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, const_cast<char**>(argv), envp.data()) !=
        0) {
        run.outcome = "not run";
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream(out) >> run.ms >> run.peakKiB;
    run.outcome = WIFEXITED(status) && WEXITSTATUS(status) == 0   ? "pixbuf"
                  : WIFEXITED(status) && WEXITSTATUS(status) == 3 ? "error"
                                                                  : "killed";
    return run;
}

struct Input {
    std::string name;
    std::string crafted;  // path
    std::string random;   // path of the twin, or empty
    size_t bytes;
};

std::string Write(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name + ".xpm";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--child") == 0) return Child(argv[2]);
    bool quick = false;
    int rounds = 3;
    std::string dir, peer = XPMBENCH_PEER_LOADER;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
            rounds = 1;
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--peer" && i + 1 < argc) {
            peer = argv[++i];
        } else {
            fputs(kUsage, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    if (dir.empty()) {
        char pattern[] = "/tmp/hostile_bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) return 1;
        dir = pattern;
    }
    const std::string self = "/proc/self/exe";
    char selfPath[4096];
    const ssize_t n = readlink(self.c_str(), selfPath, sizeof selfPath - 1);
    if (n <= 0) return 1;
    selfPath[n] = '\0';
    const std::string ours = dir + "/ours.cache", theirs = dir + "/theirs.cache";
    if (!MakeLoaderCache(XPMBENCH_LOADER, ours) || !MakeLoaderCache(peer, theirs)) {
        fprintf(stderr, "hostile_bench: cannot make the loader caches in %s\n", dir.c_str());
        return 1;
    }

    // The sizes the report measured, or small ones for a smoke run.
    const uint32_t wideColors = quick ? 2000 : 50000;
    const int32_t side = quick ? 100 : 1000;
    const uint32_t manyKeys = quick ? 20000 : 500000;
    const uint32_t claimed = quick ? 100000 : 16777216;
    std::vector<Input> inputs;
    auto pair = [&](const std::string& name, const std::vector<std::string>& crafted,
                    const std::vector<std::string>& random, int32_t w, int32_t h) {
        const std::string text = KeysXpm(crafted, w, h);
        inputs.push_back({name, Write(dir, name, text),
                          Write(dir, name + "-random", KeysXpm(random, w, h)), text.size()});
    };
    pair(std::to_string(wideColors) + " colors in one cluster, " + std::to_string(side) + "^2",
         WideKeys(wideColors, KeyChoice::kColliding), WideKeys(wideColors, KeyChoice::kRandom),
         side, side);
    pair(std::to_string(manyKeys) + " colors in one cluster, 1 x 1",
         WideKeys(manyKeys, KeyChoice::kColliding), WideKeys(manyKeys, KeyChoice::kRandom), 1, 1);
    pair("256 colors of one byte sum, " + std::to_string(side) + "^2",
         PaletteKeys(KeyChoice::kColliding), PaletteKeys(KeyChoice::kRandom), side, side);
    {
        const std::string text = ClaimedColorsXpm(claimed, 3u * claimed);
        inputs.push_back({std::to_string(claimed) + " colors claimed, 1 defined",
                          Write(dir, "claimed", text), "", text.size()});
    }

    printf("%-44s %9s | %-26s | %-26s\n", "file (MB)", "", "this loader", "gdk-pixbuf's own");
    printf("%-44s %9s | %9s %8s %7s | %9s %8s %7s\n", "", "", "ms", "x random", "MiB", "ms",
           "x random", "MiB");
    for (const Input& input : inputs) {
        double medians[2][2] = {{0, 0}, {0, 0}};
        long peaks[2] = {0, 0};
        const char* outcome[2] = {"", ""};
        const std::string* caches[2] = {&ours, &theirs};
        for (int who = 0; who < 2; ++who)
            for (int twin = 0; twin < (input.random.empty() ? 1 : 2); ++twin) {
                std::vector<double> times;
                for (int r = 0; r < rounds; ++r) {
                    const Run run =
                        RunChild(selfPath, *caches[who], twin == 0 ? input.crafted : input.random);
                    times.push_back(run.ms);
                    if (twin == 0) {
                        peaks[who] = std::max(peaks[who], run.peakKiB);
                        outcome[who] = run.outcome;
                    }
                }
                std::sort(times.begin(), times.end());
                medians[who][twin] = times[times.size() / 2];
            }
        printf("%-44s %9.1f |", input.name.c_str(), input.bytes / 1e6);
        for (int who = 0; who < 2; ++who) {
            if (input.random.empty())
                printf(" %9.1f %8s %7.1f |", medians[who][0], "", peaks[who] / 1024.0);
            else
                printf(" %9.1f %7.2fx %7.1f |", medians[who][0],
                       medians[who][1] > 0 ? medians[who][0] / medians[who][1] : 0.0,
                       peaks[who] / 1024.0);
        }
        printf(" %s / %s\n", outcome[0], outcome[1]);
    }
    return 0;
}
