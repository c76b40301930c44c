// xpmtool: output files that appear only when complete.
#include "output.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>

#include "image_io.h"

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// What an interrupting signal removes: plain character arrays, since the
// handler may use nothing else.
char g_cleanupFile[4096];
char g_cleanupFolder[4096];
bool g_handlersInstalled = false;

extern "C" void OnInterrupt(int signalNumber) {
    if (g_cleanupFile[0] != '\0') remove(g_cleanupFile);
#if defined(_WIN32)
    if (g_cleanupFolder[0] != '\0') _rmdir(g_cleanupFolder);
#else
    if (g_cleanupFolder[0] != '\0') rmdir(g_cleanupFolder);
#endif
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void InstallHandlers() {
    if (g_handlersInstalled) return;
    g_handlersInstalled = true;
    signal(SIGINT, OnInterrupt);
    signal(SIGTERM, OnInterrupt);
#if !defined(_WIN32)
    signal(SIGHUP, OnInterrupt);
#endif
}

void SetCleanup(const std::string& file, const std::string& folder) {
    // Cleared first, so that a signal in between never sees half a path.
    g_cleanupFile[0] = '\0';
    g_cleanupFolder[0] = '\0';
    if (file.size() < sizeof g_cleanupFile && folder.size() < sizeof g_cleanupFolder) {
        memcpy(g_cleanupFolder, folder.c_str(), folder.size() + 1);
        memcpy(g_cleanupFile, file.c_str(), file.size() + 1);
    }
}

}  // namespace

bool PendingOutput::Create(const std::string& finalPath, std::string* error) {
    Discard();
    InstallHandlers();
    finalPath_ = finalPath;
    fs::path target(finalPath);
    fs::path folder = target.parent_path();
    const std::string name = target.filename().string();
    if (name.empty()) {
        *error = "not a file name";
        return false;
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fs::path candidate =
            folder / (".xpmtool-" + std::to_string(getpid()) + "-" + std::to_string(attempt));
        std::error_code ec;
        // Named for clean-up before it exists: a signal right after the
        // folder is made must find it.
        SetCleanup((candidate / name).string(), candidate.string());
        if (fs::create_directory(candidate, ec)) {
            tempFolder_ = candidate.string();
            tempPath_ = (candidate / name).string();
            return true;
        }
        SetCleanup("", "");
        if (ec && ec != std::errc::file_exists) {
            *error = "cannot create a temporary folder in " +
                     (folder.empty() ? std::string(".") : folder.string()) + ": " + ec.message();
            return false;
        }
    }
    *error = "cannot create a temporary folder beside it";
    return false;
}

bool PendingOutput::Commit(std::string* error) {
#if defined(_WIN32)
    const bool moved =
        MoveFileExA(tempPath_.c_str(), finalPath_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    const bool moved = rename(tempPath_.c_str(), finalPath_.c_str()) == 0;
#endif
    if (!moved) {
        *error = "cannot put the finished file in place: " + SystemError();
        Discard();
        return false;
    }
    tempPath_.clear();
    Discard();
    return true;
}

void PendingOutput::Discard() {
    std::error_code ec;
    if (!tempPath_.empty()) fs::remove(tempPath_, ec);
    if (!tempFolder_.empty()) fs::remove(tempFolder_, ec);
    tempPath_.clear();
    tempFolder_.clear();
    SetCleanup("", "");
}
