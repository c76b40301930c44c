#include "memory_file.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

constexpr size_t kHeadBytes = 64;

std::string SystemText(const char* what) {
    return std::string(what) + ": " + g_strerror(errno);
}

}  // namespace

MemoryFile::~MemoryFile() {
    if (fd_ >= 0) close(fd_);
    if (!folder_.empty()) {
        // The folder is ours (mode 0700): whatever name is in it was made by
        // this object or by the module on its behalf.
        if (!path_.empty()) unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
}

bool MemoryFile::MakePrivateFolder(std::string* error) {
    std::string pattern = std::string(g_get_tmp_dir()) + "/xpmfilter-pixbuf-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        *error = SystemText("cannot make a private temporary folder");
        return false;
    }
    folder_ = pattern;
    return true;
}

bool MemoryFile::Create(std::string* error) {
    int fd = memfd_create("xpmfilter-pixbuf", MFD_CLOEXEC);
    if (fd >= 0) {
        std::string name = "/proc/self/fd/" + std::to_string(fd);
        // The module opens the file by this name; without /proc it would not
        // find it.
        if (access(name.c_str(), R_OK | W_OK) == 0) {
            fd_ = fd;
            path_ = name;
            return true;
        }
        close(fd);
    }
    if (!MakePrivateFolder(error)) return false;
    std::string name = folder_ + "/data.xpm";
    fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = SystemText("cannot make a temporary file");
        return false;
    }
    fd_ = fd;
    path_ = name;
    return true;
}

bool MemoryFile::CreateNamed(const char* title, std::string* error) {
    if (!MakePrivateFolder(error)) return false;
    path_ = folder_ + "/" + title;
    return true;
}

bool MemoryFile::Append(const void* data, size_t count, std::string* error) {
    if (fd_ < 0) {
        *error = "no file to write to";
        return false;
    }
    if (head_.size() < kHeadBytes) {
        size_t take = count < kHeadBytes - head_.size() ? count : kHeadBytes - head_.size();
        head_.append(static_cast<const char*>(data), take);
    }
    const char* p = static_cast<const char*>(data);
    size_t left = count;
    while (left != 0) {
        ssize_t n = write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = SystemText("cannot keep the image data");
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    size_ += count;
    return true;
}

int MemoryFile::OpenForReading() const {
    if (path_.empty()) return -1;
    return open(path_.c_str(), O_RDONLY | O_CLOEXEC);
}
