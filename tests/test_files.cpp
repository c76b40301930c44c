/*
 * Keeps the files of a test program in one temporary folder. The folder is made when TempPath is
 * first called, which WriteTempFile and NewTempFolder also go through, and is removed with its
 * content at normal exit.
 */
#include "test_files.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {
struct TempFolder {
    fs::path path;
    TempFolder() {
        fs::path base = fs::temp_directory_path();
        // The random part may repeat between runs. If the name is taken, create_directory returns
        // false and the next number is tried.
        for (int i = 0;; ++i) {
            fs::path candidate =
                base / ("xpmfilter-test-" + std::to_string(rand()) + "-" + std::to_string(i));
            std::error_code ec;
            if (fs::create_directory(candidate, ec)) {
                path = candidate;
                break;
            }
        }
    }
    ~TempFolder() {
        // With an error code remove_all reports failure without a filesystem exception, which must
        // not leave a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TempFolder& Folder() {
    static TempFolder folder;
    return folder;
}
int g_counter = 0;
}  // namespace

// The counter rises with each call, so asking twice for a.xpm gives 1-a.xpm and then 2-a.xpm.
std::string TempPath(const std::string& name) {
    std::string leaf = name.empty() ? "file" + std::to_string(++g_counter) + ".xpm"
                                    : std::to_string(++g_counter) + "-" + name;
    return (Folder().path / leaf).string();
}

std::string WriteTempFile(const std::string& content, const std::string& name) {
    std::string path = TempPath(name);
    // Binary mode keeps line feeds from being converted on Windows.
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FileExists(const std::string& path) {
    return fs::exists(path);
}

fs::path NewTempFolder() {
    fs::path folder = TempPath("dir");
    fs::create_directories(folder);
    return folder;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // "a\nb" gives two lines, while "a\n" gives one: no empty line follows a final line feed.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}
