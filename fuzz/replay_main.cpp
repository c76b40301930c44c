// Runs a fuzz target's inputs without libFuzzer: every argument is a file or
// a folder whose files (in name order, hidden files skipped) go through the
// target's entry point in turn. ctest uses it to replay the seed corpora and
// the regression files on every platform, Wine included. A broken invariant
// aborts with the input's name; a missing argument is an error.
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(arg, ec)) {
                const std::string name = entry.path().filename().string();
                if (entry.is_regular_file() && !name.empty() && name[0] != '.')
                    files.push_back(entry.path());
            }
            if (ec) {
                fprintf(stderr, "cannot list %s\n", argv[i]);
                return 2;
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (fs::is_regular_file(arg, ec)) {
            inputs.push_back(arg);
        } else {
            fprintf(stderr, "no such file or folder: %s\n", argv[i]);
            return 2;
        }
    }

    for (const fs::path& input : inputs) {
        const std::string name = input.string();
        std::vector<uint8_t> bytes;
        if (!FuzzReadFile(name, &bytes)) {
            fprintf(stderr, "cannot read %s\n", name.c_str());
            return 2;
        }
        g_fuzzInputName = name.c_str();
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        g_fuzzInputName = nullptr;
    }
    printf("replayed %zu inputs\n", inputs.size());
    return inputs.empty() ? 1 : 0;
}
