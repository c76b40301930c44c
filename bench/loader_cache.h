// A gdk-pixbuf loader cache that lists one loader, made by
// gdk-pixbuf-query-loaders (XPMBENCH_QUERY_LOADERS), for the benchmarks'
// children: each of them then sees that loader alone.
#ifndef XPMFILTER_BENCH_LOADER_CACHE_H
#define XPMFILTER_BENCH_LOADER_CACHE_H

#include <glib.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

// Writes the cache of `loader` to `cache`; false when the query failed or
// the loader claims no "xpm" format.
inline bool MakeLoaderCache(const std::string& loader, const std::string& cache) {
    const char* argv[] = {XPMBENCH_QUERY_LOADERS, loader.c_str(), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                      nullptr, nullptr, &out, nullptr, &status, nullptr))
        return false;
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && strstr(out, "\"xpm\"");
    if (ok) std::ofstream(cache) << out;
    g_free(out);
    return ok;
}

#endif
