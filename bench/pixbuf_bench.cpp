// pixbuf_bench: loading XPM files through gdk-pixbuf with this loader and
// with gdk-pixbuf's own XPM loader, side by side in one run.
//
// Two workloads. Icons: the small XPM files that installed Debian packages
// ship (those under /usr/share by default), each loaded once per round in
// one child process, as a program loads its icons at start-up; the figure
// is the mean time per icon. A large image: one generated file, one load
// per child, with its peak resident memory above what the child held
// before the load.
//
// Every child's loader cache lists one of the two loaders, so that neither
// sees the other's memory or code. A child times its loads after a small
// load that has opened the loader (and, for icons, after an untimed pass
// that brings the files into the page cache). The contenders take turns,
// the order rotating every round; the tables give medians with minimum and
// maximum. The large image's pixels are compared by a hash; the icons are
// those that both loaders load (pixbuf_survey.py tells where the pictures
// differ).
#define GDK_PIXBUF_ENABLE_BACKEND
#include <ftw.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/loader_cache.h"
#include "tests/support/bench_inputs.h"

namespace {

const char kUsage[] =
    "Usage: pixbuf_bench [OPTIONS]\n"
    "\n"
    "Loads XPM files through gdk-pixbuf, with this loader and with gdk-pixbuf's own\n"
    "XPM loader, by file (gdk_pixbuf_new_from_file) and from memory (GdkPixbufLoader\n"
    "fed 64 KiB pieces); prints times and memory side by side. First the small\n"
    "*.xpm files (under 64 KiB) found under the icon folders, then a generated\n"
    "file of SIZE x SIZE pixels, 256 colors and two characters per pixel.\n"
    "\n"
    "  --size N      width and height (default 4096; 0: no large image)\n"
    "  --rounds N    loads per contender and way (default 3)\n"
    "  --icons DIR   an icon folder (repeatable; default /usr/share; none: no icons)\n"
    "  --quick       256 x 256, one round, at most 50 icons: a smoke run\n"
    "  --dir DIR     generate the input in DIR (default: a new temporary folder)\n"
    "  --peer FILE   gdk-pixbuf's own XPM loader (default: " XPMBENCH_PEER_LOADER ")\n";

long ResidentKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, strlen(field), field) == 0) return atol(line.c_str() + strlen(field));
    return -1;
}

uint64_t HashPixels(const GdkPixbuf* pixbuf) {
    uint64_t hash = 1469598103934665603ull;
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const size_t rowBytes = static_cast<size_t>(width) * gdk_pixbuf_get_n_channels(pixbuf);
    const guint8* p = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < height; ++y) {
        const guint8* row = p + static_cast<size_t>(y) * gdk_pixbuf_get_rowstride(pixbuf);
        for (size_t i = 0; i < rowBytes; ++i) hash = (hash ^ row[i]) * 1099511628211ull;
    }
    return hash;
}

GdkPixbuf* LoadFromMemory(const guchar* data, size_t size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = true;
    for (size_t at = 0; ok && at < size; at += 64 * 1024)
        ok = gdk_pixbuf_loader_write(loader, data + at, std::min<size_t>(64 * 1024, size - at),
                                     nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr) g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

// One timed load; prints "ms KiB-above-start hash pixbuf-bytes".
int Child(const std::string& way, const char* path) {
    static const char kWarmUp[] =
        "/* XPM */\nstatic char *w[] = {\"1 1 1 1\", \"a c red\", \"a\"};\n";
    GdkPixbuf* warm = LoadFromMemory(reinterpret_cast<const guchar*>(kWarmUp), strlen(kWarmUp));
    if (warm == nullptr) {
        fprintf(stderr, "pixbuf_bench: the loader does not load XPM\n");
        return 1;
    }
    g_object_unref(warm);
    gchar* data = nullptr;
    gsize size = 0;
    if (way == "memory" && !g_file_get_contents(path, &data, &size, nullptr)) return 1;
    // The peak resident figure starts again from what is held now.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = ResidentKiB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    GdkPixbuf* pixbuf = way == "memory"
                            ? LoadFromMemory(reinterpret_cast<const guchar*>(data), size)
                            : gdk_pixbuf_new_from_file(path, nullptr);
    const auto end = std::chrono::steady_clock::now();
    const long peak = ResidentKiB("VmHWM:");
    if (pixbuf == nullptr) {
        fprintf(stderr, "pixbuf_bench: the load failed\n");
        return 1;
    }
    printf("%.3f %ld %016llx %llu\n",
           std::chrono::duration<double, std::milli>(end - start).count(), peak - before,
           static_cast<unsigned long long>(HashPixels(pixbuf)),
           static_cast<unsigned long long>(gdk_pixbuf_get_byte_length(pixbuf)));
    g_object_unref(pixbuf);
    g_free(data);
    return 0;
}

double ProcessCpuMicroseconds() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The files of a list, one path a line.
std::vector<std::string> ReadList(const char* listFile) {
    std::vector<std::string> files;
    std::ifstream in(listFile);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) files.push_back(line);
    return files;
}

// A loader called directly, as gdk-pixbuf calls it once it has chosen it:
// without gdk-pixbuf's choice of the loader (a guess of the content type
// for every load, the same for both loaders), which is most of an icon's
// time through gdk-pixbuf.
struct DirectLoader {
    GdkPixbufModule module;
};

bool OpenDirect(const char* file, DirectLoader* loader) {
    GModule* handle = g_module_open(file, G_MODULE_BIND_LOCAL);
    gpointer fill = nullptr;
    if (handle == nullptr || !g_module_symbol(handle, "fill_vtable", &fill)) return false;
    memset(&loader->module, 0, sizeof loader->module);
    reinterpret_cast<void (*)(GdkPixbufModule*)>(fill)(&loader->module);
    return loader->module.load != nullptr && loader->module.begin_load != nullptr;
}

void KeepPrepared(GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer data) {
    *static_cast<GdkPixbuf**>(data) = static_cast<GdkPixbuf*>(g_object_ref(pixbuf));
}

void IgnoreUpdate(GdkPixbuf*, int, int, int, int, gpointer) {}

void KeepSize(int*, int*, gpointer) {}

// By file as gdk_pixbuf_new_from_file does it after its choice: the file
// opened, its first 4 KiB read and the stream put back to the start.
GdkPixbuf* LoadDirect(const DirectLoader& loader, bool byFile, const std::string& path,
                      const std::string& data) {
    if (byFile) {
        FILE* f = fopen(path.c_str(), "rb");
        if (f == nullptr) return nullptr;
        char sniff[4096];
        const size_t n = fread(sniff, 1, sizeof sniff, f);
        GdkPixbuf* pixbuf =
            n > 0 && fseek(f, 0, SEEK_SET) == 0 ? loader.module.load(f, nullptr) : nullptr;
        fclose(f);
        return pixbuf;
    }
    GdkPixbuf* pixbuf = nullptr;
    gpointer context =
        loader.module.begin_load(KeepSize, KeepPrepared, IgnoreUpdate, &pixbuf, nullptr);
    if (context == nullptr) return nullptr;
    const bool wrote =
        loader.module.load_increment(context, reinterpret_cast<const guchar*>(data.data()),
                                     static_cast<guint>(data.size()), nullptr);
    if (!loader.module.stop_load(context, nullptr) || !wrote) g_clear_object(&pixbuf);
    return pixbuf;
}

GdkPixbuf* LoadIcon(const DirectLoader* direct, bool byFile, const std::string& path,
                    const std::string& data) {
    if (direct != nullptr) return LoadDirect(*direct, byFile, path, data);
    return byFile ? gdk_pixbuf_new_from_file(path.c_str(), nullptr)
                  : LoadFromMemory(reinterpret_cast<const guchar*>(data.data()), data.size());
}

// Loads every icon of a list once, untimed, then three times timed. "probe"
// prints the numbers of the icons that load; "icons-file" and
// "icons-memory" (through gdk-pixbuf), "direct-file" and "direct-memory"
// (the loader named by XPMBENCH_DIRECT called directly) print
// "microseconds-per-icon processor-microseconds-per-icon icons-loaded".
int IconsChild(const std::string& way, const char* listFile) {
    const std::vector<std::string> files = ReadList(listFile);
    std::vector<std::string> texts(files.size());
    const bool byFile = way == "probe" || way == "icons-file" || way == "direct-file";
    DirectLoader loader;
    const DirectLoader* direct = nullptr;
    if (way.compare(0, 7, "direct-") == 0) {
        const char* file = getenv("XPMBENCH_DIRECT");
        if (file == nullptr || !OpenDirect(file, &loader)) {
            fprintf(stderr, "pixbuf_bench: cannot open the loader %s\n", file ? file : "(none)");
            return 1;
        }
        direct = &loader;
    }
    if (!byFile) {
        for (size_t i = 0; i < files.size(); ++i) {
            gchar* data = nullptr;
            gsize size = 0;
            if (!g_file_get_contents(files[i].c_str(), &data, &size, nullptr)) return 1;
            texts[i].assign(data, size);
            g_free(data);
        }
    }
    size_t loaded = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        GdkPixbuf* pixbuf = LoadIcon(direct, byFile, files[i], texts[i]);
        if (pixbuf == nullptr) continue;
        ++loaded;
        if (way == "probe") printf("%zu\n", i);
        g_object_unref(pixbuf);
    }
    if (way == "probe") return 0;
    // The fastest of three passes, in time and in the process's processor
    // time (user and system): the rest is the machine's noise.
    double best = 0, bestCpu = 0;
    for (int pass = 0; pass < 3; ++pass) {
        const double cpuStart = ProcessCpuMicroseconds();
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < files.size(); ++i) {
            GdkPixbuf* pixbuf = LoadIcon(direct, byFile, files[i], texts[i]);
            if (pixbuf != nullptr) g_object_unref(pixbuf);
        }
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        const double cpu = ProcessCpuMicroseconds() - cpuStart;
        if (pass == 0 || us < best) best = us;
        if (pass == 0 || cpu < bestCpu) bestCpu = cpu;
    }
    const double count = static_cast<double>(files.size());
    printf("%.3f %.3f %zu\n", best / count, bestCpu / count, loaded);
    return 0;
}

struct Sample {
    double ms;
    long kib;
    std::string hash;
    unsigned long long pixbufBytes;
};

// Runs a child and returns its standard output; false when it failed.
bool RunChildOutput(const std::string& self, const std::string& cache, const std::string& way,
                    const std::string& file, std::string* output, const char* direct = nullptr) {
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "GDK_PIXBUF_MODULE_FILE", cache.c_str(), TRUE);
    if (direct != nullptr) env = g_environ_setenv(env, "XPMBENCH_DIRECT", direct, TRUE);
    env = g_environ_setenv(env, "XPMFILTER_PIXBUF_MODULE", XPMBENCH_MODULE, TRUE);
    const char* argv[] = {self.c_str(), "--child", way.c_str(), file.c_str(), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_DEFAULT, nullptr,
                                  nullptr, &out, nullptr, &status, &error);
    g_strfreev(env);
    if (!ran) {
        fprintf(stderr, "pixbuf_bench: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    *output = out;
    g_free(out);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RunChild(const std::string& self, const std::string& cache, const std::string& way,
              const std::string& file, Sample* sample) {
    std::string out;
    if (!RunChildOutput(self, cache, way, file, &out)) return false;
    std::istringstream line(out);
    line >> sample->ms >> sample->kib >> sample->hash >> sample->pixbufBytes;
    return !line.fail();
}

struct Figures {
    double median, min, max;
    long kib;  // the highest of the rounds
};

Figures Summarize(std::vector<Sample> samples) {
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
    Figures f{samples[samples.size() / 2].ms, samples.front().ms, samples.back().ms, 0};
    for (const Sample& s : samples) f.kib = std::max(f.kib, s.kib);
    return f;
}

// The regular *.xpm files under 64 KiB below `folder` (symbolic links
// passed over, so that no file counts twice).
std::vector<std::string> g_found;
int NoteIcon(const char* path, const struct stat* st, int type, struct FTW*) {
    const size_t n = strlen(path);
    if (type == FTW_F && S_ISREG(st->st_mode) && st->st_size < 64 * 1024 && n > 4 &&
        strcmp(path + n - 4, ".xpm") == 0)
        g_found.push_back(path);
    return 0;
}

// The icon table: per-icon times of both loaders by file and from memory,
// over the icons that both load. False when a child failed.
bool BenchIcons(const std::string& self, const std::string& ours, const std::string& theirs,
                const std::string& none, const std::string& peer,
                const std::vector<std::string>& folders, size_t most, int rounds,
                const std::string& dir) {
    g_found.clear();
    for (const std::string& folder : folders) nftw(folder.c_str(), NoteIcon, 16, FTW_PHYS);
    std::sort(g_found.begin(), g_found.end());
    if (g_found.size() > most) g_found.resize(most);
    const std::string all = dir + "/icons-all.txt", common = dir + "/icons.txt";
    {
        std::ofstream out(all);
        for (const std::string& f : g_found) out << f << '\n';
    }
    // The icons that each loader loads.
    std::set<size_t> loads[2];
    for (int who = 0; who < 2; ++who) {
        std::string out;
        if (!RunChildOutput(self, who == 0 ? ours : theirs, "probe", all, &out)) return false;
        std::istringstream in(out);
        size_t i;
        while (in >> i) loads[who].insert(i);
    }
    size_t count = 0;
    {
        std::ofstream out(common);
        for (size_t i : loads[0])
            if (loads[1].count(i) != 0) {
                out << g_found[i] << '\n';
                ++count;
            }
    }
    printf(
        "Icons: %zu XPM files under 64 KiB found, %zu loaded by this loader, %zu by\n"
        "gdk-pixbuf's, %zu by both; each of those loaded once a round in one process,\n"
        "%d rounds (each the fastest of 3 passes); microseconds per icon, median\n"
        "(min-max), and the process's processor time (user and system), median.\n"
        "Through gdk-pixbuf: what a program sees, gdk-pixbuf's guess of the content\n"
        "type included (the same for both loaders); the loader alone: its entry\n"
        "points called directly, as gdk-pixbuf calls them once it has chosen it.\n"
        "No work: a loader that only reads the size and makes the pixbuf, run in the\n"
        "same rounds; gdk-pixbuf's time over its time is the most that any loader\n"
        "can be faster than gdk-pixbuf's own that way (\"x at most\"). Ratios: the\n"
        "median of the rounds' ratios\n\n",
        g_found.size(), loads[0].size(), loads[1].size(), count, rounds);
    if (count == 0) return false;
    printf(
        "| way | ours us | gdk-pixbuf's us | x faster | no work us | x at most | ours CPU us | "
        "gdk-pixbuf's CPU us | x less CPU |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    const std::string* caches[3] = {&ours, &theirs, &none};
    const char* directs[3] = {XPMBENCH_LOADER, peer.c_str(), XPMBENCH_NULL_LOADER};
    const char* names[3] = {"this loader", "gdk-pixbuf's loader", "the no-work loader"};
    for (const std::string way : {"icons-file", "icons-memory", "direct-file", "direct-memory"}) {
        std::vector<Sample> samples[3], cpuSamples[3];
        for (int r = 0; r < rounds; ++r) {
            for (int k = 0; k < 3; ++k) {
                const int who = (r + k) % 3;
                std::string out;
                Sample s{}, cpu{};
                const char* direct = way.compare(0, 7, "direct-") == 0 ? directs[who] : nullptr;
                if (!RunChildOutput(self, *caches[who], way, common, &out, direct) ||
                    !(std::istringstream(out) >> s.ms >> cpu.ms)) {
                    fprintf(stderr, "pixbuf_bench: %s by %s failed\n", way.c_str(), names[who]);
                    return false;
                }
                samples[who].push_back(s);
                cpuSamples[who].push_back(cpu);
            }
        }
        const Figures a = Summarize(samples[0]), b = Summarize(samples[1]);
        const Figures n = Summarize(samples[2]);
        // The ratios round by round, of runs next to each other in time, so
        // that a slow spell of the machine weighs on both sides of a ratio.
        std::vector<Sample> faster, atMost, lessCpu;
        for (int r = 0; r < rounds; ++r) {
            faster.push_back({samples[1][r].ms / samples[0][r].ms, 0, {}, 0});
            atMost.push_back({samples[1][r].ms / samples[2][r].ms, 0, {}, 0});
            lessCpu.push_back({cpuSamples[1][r].ms / cpuSamples[0][r].ms, 0, {}, 0});
        }
        const Figures ca = Summarize(cpuSamples[0]), cb = Summarize(cpuSamples[1]);
        const char* name = way == "icons-file"     ? "gdk_pixbuf_new_from_file"
                           : way == "icons-memory" ? "GdkPixbufLoader"
                           : way == "direct-file"  ? "the loader alone, by file"
                                                   : "the loader alone, from memory";
        printf(
            "| %s | %.1f (%.1f-%.1f) | %.1f (%.1f-%.1f) | %.1fx | %.1f (%.1f-%.1f) | %.1fx | %.1f "
            "| "
            "%.1f | %.1fx |\n",
            name, a.median, a.min, a.max, b.median, b.min, b.max, Summarize(faster).median,
            n.median, n.min, n.max, Summarize(atMost).median, ca.median, cb.median,
            Summarize(lessCpu).median);
    }
    printf("\n");
    unlink(all.c_str());
    unlink(common.c_str());
    return true;
}

// The large image's table; false when a child failed, *differ when the
// loaders' pixels differ.
bool BenchLarge(const std::string& self, const std::string& ours, const std::string& theirs,
                int size, int rounds, const std::string& dir, bool* differ) {
    const std::string xpm = dir + "/p" + std::to_string(size) + "-256c.xpm";
    const BenchImage image = {"pixbuf_bench", size, size, 256, 2, BenchLayout::kPalette};
    if (!WriteBenchXpm(image, xpm.c_str())) {
        fprintf(stderr, "pixbuf_bench: cannot make the input in %s\n", dir.c_str());
        return false;
    }
    const double textMiB = static_cast<double>(image.width) * image.height * 2 / 1048576.0;
    printf(
        "Load of %d x %d, 256 colors, 2 characters per pixel (%.1f MB of XPM text) through\n"
        "gdk-pixbuf, %d rounds; ms median (min-max); memory: peak resident MiB above the\n"
        "process's before the load\n\n",
        size, size, textMiB * 1.048576, rounds);
    printf(
        "| way | ours ms | gdk-pixbuf's ms | x faster | ours MiB | gdk-pixbuf's MiB | "
        "pixbuf + text MiB |\n|---|---:|---:|---:|---:|---:|---:|\n");
    std::string reference;
    for (const std::string way : {"file", "memory"}) {
        std::vector<Sample> samples[2];
        for (int r = 0; r < rounds; ++r) {
            for (int k = 0; k < 2; ++k) {
                const int who = (r + k) % 2;
                Sample s;
                if (!RunChild(self, who == 0 ? ours : theirs, way, xpm, &s)) {
                    fprintf(stderr, "pixbuf_bench: a %s load by %s failed\n", way.c_str(),
                            who == 0 ? "this loader" : "gdk-pixbuf's loader");
                    return false;
                }
                if (reference.empty()) reference = s.hash;
                if (s.hash != reference) {
                    fprintf(stderr, "pixbuf_bench: the loaders' pixels differ\n");
                    *differ = true;
                }
                samples[who].push_back(s);
            }
        }
        const Figures a = Summarize(samples[0]), b = Summarize(samples[1]);
        const double budget = samples[0][0].pixbufBytes / 1048576.0 + textMiB;
        printf("| %s | %.1f (%.1f-%.1f) | %.1f (%.1f-%.1f) | %.1fx | %.1f | %.1f | %.1f |\n",
               way == "file" ? "gdk_pixbuf_new_from_file" : "GdkPixbufLoader, 64 KiB pieces",
               a.median, a.min, a.max, b.median, b.min, b.max, b.median / a.median, a.kib / 1024.0,
               b.kib / 1024.0, budget);
    }
    printf(
        "\nFrom memory, both loaders keep the data until it is complete: this loader in\n"
        "the process, gdk-pixbuf's own in a temporary file, outside it.\n");
    unlink(xpm.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--child") == 0) {
        const std::string way = argv[2];
        return way == "file" || way == "memory" ? Child(way, argv[3]) : IconsChild(way, argv[3]);
    }
    int size = 4096, rounds = 3;
    size_t mostIcons = SIZE_MAX;
    std::vector<std::string> folders;
    std::string dir, peer = XPMBENCH_PEER_LOADER;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            size = atoi(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (a == "--icons" && i + 1 < argc) {
            folders.push_back(argv[++i]);
        } else if (a == "--quick") {
            size = 256;
            rounds = 1;
            mostIcons = 50;
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--peer" && i + 1 < argc) {
            peer = argv[++i];
        } else {
            fputs(kUsage, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    if (size < 0 || rounds < 1) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (folders.empty()) folders.push_back("/usr/share");
    if (folders.size() == 1 && folders[0] == "none") folders.clear();
    bool madeDir = false;
    if (dir.empty()) {
        gchar* made = g_dir_make_tmp("pixbuf_bench-XXXXXX", nullptr);
        if (made == nullptr) return 1;
        dir = made;
        g_free(made);
        madeDir = true;
    }
    // The children are this program again: by the name it was started
    // under (under an emulator such as valgrind, /proc/self/exe is the
    // emulator's).
    std::string self = argv[0];
    if (self.find('/') == std::string::npos) {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return 1;
        self.assign(exe, static_cast<size_t>(n));
    }

    const std::string ours = dir + "/ours.cache", theirs = dir + "/theirs.cache",
                      none = dir + "/none.cache";
    if (!MakeLoaderCache(XPMBENCH_LOADER, ours) || !MakeLoaderCache(peer, theirs) ||
        !MakeLoaderCache(XPMBENCH_NULL_LOADER, none)) {
        fprintf(stderr, "pixbuf_bench: cannot make the loader caches in %s\n", dir.c_str());
        return 1;
    }
    bool differ = false;
    const bool ok = (folders.empty() ||
                     BenchIcons(self, ours, theirs, none, peer, folders, mostIcons, rounds, dir)) &&
                    (size == 0 || BenchLarge(self, ours, theirs, size, rounds, dir, &differ));
    unlink(ours.c_str());
    unlink(theirs.c_str());
    unlink(none.c_str());
    if (madeDir) rmdir(dir.c_str());
    return ok && !differ ? 0 : 1;
}
