// xpmtool: where output goes and where input is read.
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <new>
#include <unordered_set>

#include "image_io.h"

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
using SystemSize = unsigned;  // what _read and _write take
constexpr int kWriteFlags = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT;
int OpenForWriting(const char* path) {
    return _open(path, kWriteFlags, _S_IREAD | _S_IWRITE);
}
int OpenForReading(const char* path) {
    return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
long long SystemWriteBlock(int fd, const void* data, size_t size) {
    return _write(fd, data, static_cast<SystemSize>(size));
}
long long SystemReadBlock(int fd, void* data, size_t size) {
    return _read(fd, data, static_cast<SystemSize>(size));
}
bool SyncFile(int fd) {
    return _commit(fd) == 0;
}
int CloseFile(int fd) {
    return _close(fd);
}
int MakeFolder(const char* path) {
    return _mkdir(path);
}
int RemoveFolder(const char* path) {
    return _rmdir(path);
}
int RemoveFile(const char* path) {
    return _unlink(path);
}
int ProcessId() {
    return _getpid();
}
#else
int OpenForWriting(const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}
int OpenForReading(const char* path) {
    return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}
long long SystemWriteBlock(int fd, const void* data, size_t size) {
    return write(fd, data, size);
}
long long SystemReadBlock(int fd, void* data, size_t size) {
    return read(fd, data, size);
}
bool SyncFile(int fd) {
    return fsync(fd) == 0;
}
int CloseFile(int fd) {
    return close(fd);
}
int MakeFolder(const char* path) {
    return mkdir(path, 0700);
}
int RemoveFolder(const char* path) {
    return rmdir(path);
}
int RemoveFile(const char* path) {
    return unlink(path);
}
int ProcessId() {
    return static_cast<int>(getpid());
}
#endif

// Writes all of `size` bytes, going on after short writes and interruptions.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const size_t piece = size < (size_t{1} << 30) ? size : (size_t{1} << 30);
        const long long n = SystemWriteBlock(fd, data, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// ------------------------------------------------------------ clean-up

// What an interrupting signal removes: plain character arrays, since the
// handler may use nothing else. Files are removed before folders.
constexpr int kCleanupSlots = 16;
struct CleanupSlot {
    volatile sig_atomic_t used;
    bool folder;
    char path[4096];
};
CleanupSlot g_cleanup[kCleanupSlots];
bool g_handlersInstalled = false;

extern "C" void OnInterrupt(int signalNumber) {
    for (int pass = 0; pass < 2; ++pass) {
        for (CleanupSlot& slot : g_cleanup) {
            if (!slot.used || slot.folder != (pass == 1)) continue;
            if (slot.folder)
                RemoveFolder(slot.path);
            else
                RemoveFile(slot.path);
        }
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// A signal that the process was started with ignored (a background job's
// SIGINT, nohup's SIGHUP) stays ignored.
void CatchUnlessIgnored(int signalNumber) {
    if (signal(signalNumber, OnInterrupt) == SIG_IGN) signal(signalNumber, SIG_IGN);
}

void InstallHandlers() {
    if (g_handlersInstalled) return;
    g_handlersInstalled = true;
    CatchUnlessIgnored(SIGINT);
    CatchUnlessIgnored(SIGTERM);
#if !defined(_WIN32)
    CatchUnlessIgnored(SIGHUP);
    CatchUnlessIgnored(SIGPIPE);
#endif
}

// Takes a slot for `path`; -1 when none is free or the path is too long.
int AddCleanup(const std::string& path, bool folder) {
    InstallHandlers();
    if (path.size() >= sizeof g_cleanup[0].path) return -1;
    for (int i = 0; i < kCleanupSlots; ++i) {
        CleanupSlot& slot = g_cleanup[i];
        if (slot.used) continue;
        // Filled before it is marked used, so that a signal never sees half a path.
        slot.folder = folder;
        memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.used = 1;
        return i;
    }
    return -1;
}

void DropCleanup(int* slot) {
    if (*slot >= 0) g_cleanup[*slot].used = 0;
    *slot = -1;
}

// ------------------------------------------------------------ kept folders

// The temporary folders beside outputs: one per destination folder, made on
// first use and reused by every later output into that folder, so that a
// batch makes and removes one folder per process rather than one per file
// (on ext4 a parent folder's lock is held while inodes are found for new
// entries, which slows down sharply after many removals and makes workers
// queue on it). Between outputs a kept folder is empty. A few are kept, the
// least recently used making way for a new one; all are removed at a normal
// end and by an interrupting signal (they have clean-up slots).
constexpr int kKeptFolders = 4;
struct KeptFolder {
    std::string beside;  // the destination folder, as named
    std::string path;
    int slot = -1;
    bool inUse = false;
    unsigned long long lastUse = 0;
#if !defined(_WIN32)
    dev_t device = 0;
    ino_t inode = 0;
#endif
    // The destination folder's names when the folder was made, where
    // outputs are taken to be new unless listed (ListOutputFolders).
    bool listed = false;
    std::unordered_set<std::string> present;
};

bool g_listFolders = false;

struct KeptFolders {
    KeptFolder entries[kKeptFolders];
    unsigned long long clock = 0;
    ~KeptFolders() { ReleaseTemporaryFolders(); }
};
KeptFolders g_kept;

void RemoveKept(KeptFolder* kept) {
    if (!kept->path.empty()) RemoveFolder(kept->path.c_str());
    DropCleanup(&kept->slot);
    *kept = KeptFolder();
}

// True when the kept folder is still the one this process made (not
// removed, renamed away or replaced since).
bool StillOurs(const KeptFolder& kept) {
#if defined(_WIN32)
    const DWORD attributes = GetFileAttributesA(kept.path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    struct stat st;
    return lstat(kept.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == kept.device &&
           st.st_ino == kept.inode && st.st_uid == geteuid();
#endif
}

// Records the names in `folder`; nothing is recorded when it cannot be read
// or holds more names than are worth keeping (every output there is then
// looked up first).
constexpr size_t kMostListed = 65536;
void ListFolder(const std::string& folder, KeptFolder* kept) {
#if defined(__linux__)
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return;
    try {
        kept->listed = true;
        while (const struct dirent* entry = readdir(listing)) {
            if (kept->present.size() == kMostListed) {
                kept->listed = false;
                break;
            }
            kept->present.insert(entry->d_name);
        }
    } catch (const std::bad_alloc&) {
        kept->listed = false;
    }
    if (!kept->listed) std::unordered_set<std::string>().swap(kept->present);
    closedir(listing);
#else
    (void)folder;
    (void)kept;
#endif
}

// The kept folder beside `folder`, made when there is none; its index, or -1
// with *error set.
int KeepFolderBeside(const std::string& folder, std::string* error) {
    int chosen = -1;
    for (int i = 0; i < kKeptFolders; ++i) {
        KeptFolder& kept = g_kept.entries[i];
        if (kept.path.empty()) {
            if (chosen < 0) chosen = i;
            continue;
        }
        if (kept.beside != folder || kept.inUse) continue;
        if (StillOurs(kept)) {
            kept.lastUse = ++g_kept.clock;
            return i;
        }
        // Something else is there now: forgotten, not removed.
        DropCleanup(&kept.slot);
        kept = KeptFolder();
        if (chosen < 0) chosen = i;
    }
    if (chosen < 0) {
        for (int i = 0; i < kKeptFolders; ++i) {
            const KeptFolder& kept = g_kept.entries[i];
            if (!kept.inUse && (chosen < 0 || kept.lastUse < g_kept.entries[chosen].lastUse))
                chosen = i;
        }
        if (chosen < 0) {
            *error = "cannot create a temporary folder beside it";
            return -1;
        }
        RemoveKept(&g_kept.entries[chosen]);
    }
    KeptFolder& kept = g_kept.entries[chosen];
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string candidate =
            (fs::path(folder) /
             (".xpmtool-" + std::to_string(ProcessId()) + "-" + std::to_string(attempt)))
                .string();
        // Named for clean-up before the folder is made: a signal right after
        // the folder appears must find it.
        kept.slot = AddCleanup(candidate, true);
        if (MakeFolder(candidate.c_str()) == 0) {
            kept.beside = folder;
            kept.path = candidate;
            kept.lastUse = ++g_kept.clock;
#if !defined(_WIN32)
            struct stat st;
            if (lstat(candidate.c_str(), &st) == 0) {
                kept.device = st.st_dev;
                kept.inode = st.st_ino;
            }
#endif
            if (g_listFolders) ListFolder(folder, &kept);
            return chosen;
        }
        const int made = errno;
        DropCleanup(&kept.slot);
        errno = made;
        if (errno != EEXIST) {
            *error = "cannot create a temporary folder in " + folder + ": " + SystemError();
            return -1;
        }
    }
    *error = "cannot create a temporary folder beside it";
    return -1;
}

// Follows symbolic links from `path` to the file they finally name (which
// may be missing).
bool FollowLinks(const std::string& path, std::string* target, std::string* error) {
    fs::path current(path);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec))) {
            *target = current.string();
            return true;
        }
        fs::path link = fs::read_symlink(current, ec);
        if (ec) {
            *error = "cannot follow the link: " + ec.message();
            return false;
        }
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    *error = "cannot write: too many levels of symbolic links";
    return false;
}

std::string FolderOf(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

#if !defined(_WIN32)
// A stream connection to the local socket at `path`; -1 with errno set.
int ConnectToSocket(const std::string& path) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

#if defined(__linux__)
// Whether files can be reached by descriptor through /proc (checked once).
bool ProcFdUsable() {
    static const bool usable = access("/proc/self/fd", X_OK) == 0;
    return usable;
}
#endif

// Flushes a folder's entries to storage (after a rename in it).
bool SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}
#endif

// Copies what `source` holds from its position on to `put`, a block at a
// time; false with *error set (a failed read's message begins with
// `readFailure`).
template <typename Put>
bool CopyBlocks(int source, const char* readFailure, Put put, std::string* error) {
    std::vector<uint8_t> block;
    try {
        block.resize(OutputStream::kBlockSize);
    } catch (const std::bad_alloc&) {
        *error = "not enough memory";
        return false;
    }
    for (;;) {
        const long long n = SystemReadBlock(source, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = readFailure + SystemError();
            return false;
        }
        if (n == 0) return true;
        if (!put(block.data(), static_cast<size_t>(n))) return false;
    }
}

// Appends the file at `path` to `stream`.
bool CopyFileInto(const std::string& path, OutputStream* stream, std::string* error) {
    const int source = OpenForReading(path.c_str());
    if (source < 0) {
        *error = "cannot read the saved file: " + SystemError();
        return false;
    }
    const bool ok = CopyBlocks(
        source, "cannot read the saved file: ",
        [&](const uint8_t* data, size_t size) {
            if (stream->Write(data, size)) return true;
            *error = stream->error();
            return false;
        },
        error);
    CloseFile(source);
    return ok;
}

}  // namespace

// ------------------------------------------------------------ PrivateTemp

bool PrivateTemp::Make(const std::string& fileName, std::string* error) {
    Remove();
#if defined(_WIN32)
    char base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof base, base);
    std::string root = n > 0 && n < sizeof base ? std::string(base, n) : std::string(".\\");
    for (int attempt = 0; attempt < 1000 && folder_.empty(); ++attempt) {
        std::string candidate =
            root + "xpmtool-" + std::to_string(ProcessId()) + "-" + std::to_string(attempt);
        if (MakeFolder(candidate.c_str()) == 0)
            folder_ = candidate;
        else if (errno != EEXIST)
            break;
    }
    if (folder_.empty()) {
        *error = "cannot create a temporary folder in " + root + ": " + SystemError();
        return false;
    }
    path_ = folder_ + "\\" + fileName;
#else
    const char* tmp = getenv("TMPDIR");
    std::string root = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    std::string pattern = root + "/xpmtool-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {  // mode 700
        *error = "cannot create a temporary folder in " + root + ": " + SystemError();
        return false;
    }
    folder_ = name.data();
    path_ = folder_ + "/" + fileName;
#endif
    folderSlot_ = AddCleanup(folder_, true);
    fileSlot_ = AddCleanup(path_, false);
    return true;
}

void PrivateTemp::Remove() {
    if (!path_.empty()) RemoveFile(path_.c_str());
    if (!folder_.empty()) RemoveFolder(folder_.c_str());
    DropCleanup(&fileSlot_);
    DropCleanup(&folderSlot_);
    path_.clear();
    folder_.clear();
}

bool PrepareInput(const std::string& in, PrivateTemp* copy, std::string* readPath,
                  std::string* error) {
    int source = 0;
    if (in == "-") {
#if defined(_WIN32)
        _setmode(0, _O_BINARY);
#endif
    } else {
#if defined(_WIN32)
        *readPath = in;
        return true;
#else
        struct stat st;
        if (stat(in.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            *readPath = in;
            return true;
        }
        source = OpenForReading(in.c_str());
        if (source < 0) {
            *error = "cannot open: " + SystemError();
            return false;
        }
#endif
    }
    bool ok = copy->Make("input", error);
    int target = -1;
    if (ok) {
#if defined(_WIN32)
        target = _open(copy->path().c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                       _S_IREAD | _S_IWRITE);
#else
        target = open(copy->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
        if (target < 0) {
            *error = "cannot make a temporary copy: " + SystemError();
            ok = false;
        }
    }
    if (ok) {
        ok = CopyBlocks(
            source, "cannot read: ",
            [&](const uint8_t* data, size_t size) {
                if (WriteAll(target, data, size)) return true;
                *error = "cannot make a temporary copy: " + SystemError();
                return false;
            },
            error);
    }
    if (target >= 0 && CloseFile(target) != 0 && ok) {
        *error = "cannot make a temporary copy: " + SystemError();
        ok = false;
    }
    if (source != 0) CloseFile(source);
    if (!ok) {
        copy->Remove();
        return false;
    }
    *readPath = copy->path();
    return true;
}

// ------------------------------------------------------------ PendingOutput

bool PendingOutput::Create(const std::string& out, const std::string& standardOutputName,
                           std::string* error) {
    return Prepare(out, standardOutputName, true, error);
}

bool PendingOutput::Prepare(const std::string& out, const std::string& standardOutputName,
                            bool mayBeNew, std::string* error) {
    Discard();
    InstallHandlers();
    if (out == "-") {
        fflush(stdout);
        direct_ = true;
        outName_ = standardOutputName;
        fd_ = fileno(stdout);
        ownsFd_ = false;
#if defined(_WIN32)
        _setmode(fd_, _O_BINARY);
#endif
        return true;
    }
    outName_ = fs::path(out).filename().string();
    if (outName_.empty()) {
        *error = "not a file name";
        return false;
    }
#if defined(__linux__)
    // A name that was not in its listed folder is not looked up (in a busy
    // folder such a lookup waits for the moves of other processes); Commit
    // moves the file in only while the name is still free.
    if (mayBeNew && g_listFolders) {
        kept_ = KeepFolderBeside(FolderOf(out), error);
        if (kept_ < 0) return false;
        KeptFolder& kept = g_kept.entries[kept_];
        if (kept.listed && kept.present.count(outName_) == 0) {
            kept.inUse = true;
            assumedNew_ = true;
            finalPath_ = out;
            tempPath_ = (fs::path(kept.path) / outName_).string();
            fileSlot_ = AddCleanup(tempPath_, false);
            return true;
        }
    }
#else
    (void)mayBeNew;
#endif
    if (!FollowLinks(out, &finalPath_, error)) return false;
#if defined(_WIN32)
    const DWORD attributes = GetFileAttributesA(finalPath_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            *error = "cannot write: it is a folder";
            return false;
        }
        replacing_ = true;
        attributes_ = attributes;
    }
#else
    struct stat st;
    if (stat(finalPath_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = "cannot write: it is a folder";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            // A device, FIFO or socket is written in place, as a shell's
            // redirection would; a FIFO waits here for its reader, a socket
            // is connected to.
            if (S_ISSOCK(st.st_mode))
                fd_ = ConnectToSocket(finalPath_);
            else
                fd_ = open(finalPath_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0) {
                *error = "cannot open: " + SystemError();
                return false;
            }
            ownsFd_ = true;
            direct_ = true;
            return true;
        }
        replacing_ = true;
        mode_ = st.st_mode & 07777;
        uid_ = st.st_uid;
        gid_ = st.st_gid;
    } else if (errno != ENOENT) {
        *error = "cannot write: " + SystemError();
        return false;
    }
#endif
    // (The folder kept for the listing, unless a link leads elsewhere.)
    const std::string folder = FolderOf(finalPath_);
    if (kept_ < 0 || g_kept.entries[kept_].beside != folder)
        kept_ = KeepFolderBeside(folder, error);
    if (kept_ < 0) return false;
    KeptFolder& kept = g_kept.entries[kept_];
    kept.inUse = true;
    tempPath_ = (fs::path(kept.path) / outName_).string();
    fileSlot_ = AddCleanup(tempPath_, false);
    return true;
}

OutputStream* PendingOutput::Stream(std::string* error) {
    if (stream_) return stream_.get();
    if (!direct_) {
        if (tempPath_.empty()) {
            *error = "no output was prepared";
            return nullptr;
        }
#if defined(__linux__)
        // A new file's data can go to an unnamed file in OUT's folder, which
        // Commit names; it needs /proc to be named, and a file system that
        // makes such files.
        if (assumedNew_ && ProcFdUsable()) {
            fd_ = open(FolderOf(finalPath_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            unnamed_ = fd_ >= 0;
        }
#endif
        if (fd_ < 0) fd_ = OpenForWriting(tempPath_.c_str());
        if (fd_ < 0) {
            *error = "cannot create: " + SystemError();
            return nullptr;
        }
        ownsFd_ = true;
    }
    try {
        stream_ = std::make_unique<OutputStream>(fd_, direct_);
    } catch (const std::bad_alloc&) {
        *error = "not enough memory for the output buffer";
        return nullptr;
    }
    return stream_.get();
}

bool PendingOutput::SavePath(std::string* path, std::string* error) {
    if (!direct_) {
        *path = tempPath_;
        return !tempPath_.empty();
    }
    if (!spool_.Make(outName_, error)) return false;
    *path = spool_.path();
    return true;
}

bool PendingOutput::CloseStream() {
    stream_.reset();
    const bool closed = !ownsFd_ || fd_ < 0 || CloseFile(fd_) == 0;
    fd_ = -1;
    ownsFd_ = false;
    return closed;
}

uint64_t PendingOutput::bytesWritten() const {
    return stream_ ? stream_->bytesWritten() : 0;
}

bool PendingOutput::Commit(std::string* error) {
    if (direct_) {
        OutputStream* stream = Stream(error);
        if (stream == nullptr) return false;
        bool ok = true;
        if (!spool_.path().empty()) {
            // The module's file, copied in order.
            ok = CopyFileInto(spool_.path(), stream, error);
            spool_.Remove();
        }
        if (ok && !stream->Flush()) {
            *error = stream->error();
            ok = false;
        }
        return ok;
    }
#if defined(__linux__)
    if (assumedNew_) return CommitNew(error);
#endif
    if (!Replace(error)) {
        Discard();
        return false;
    }
    Discard();
    return true;
}

#if defined(__linux__)
// The finished file, moved to its name while that is free; when something
// has taken the name since its folder was listed, put in place by the rules
// for what is there now, as a copy.
bool PendingOutput::CommitNew(std::string* error) {
    bool ok = FlushStream(error);
    if (unnamed_) {
        // Named by a link, which fails when the name is taken.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (ok &&
            linkat(AT_FDCWD, self.c_str(), AT_FDCWD, finalPath_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) {
                ok = PutInPlaceByCopy(self, error);
            } else {
                *error = "cannot put the finished file in place: " + SystemError();
                ok = false;
            }
        }
        // Closed here, so that a failing close is told; the file is gone
        // unless it was linked.
        if (!CloseStream() && ok) {
            *error = "cannot write: " + SystemError();
            ok = false;
        }
        Discard();
        return ok;
    }
    if (!CloseStream() && ok) {
        *error = "cannot write: " + SystemError();
        ok = false;
    }
    if (ok) {
        if (renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD, finalPath_.c_str(),
                      RENAME_NOREPLACE) == 0) {
            DropCleanup(&fileSlot_);
            tempPath_.clear();
        } else if (errno == EEXIST || errno == EINVAL || errno == ENOSYS) {
            // Taken meanwhile, or a file system that cannot refuse to replace.
            ok = PutInPlaceByCopy(tempPath_, error);
        } else {
            *error = "cannot put the finished file in place: " + SystemError();
            ok = false;
        }
    }
    Discard();
    return ok;
}

bool PendingOutput::PutInPlaceByCopy(const std::string& finished, std::string* error) {
    PendingOutput late;
    if (!late.Prepare(finalPath_, outName_, false, error)) return false;
    OutputStream* stream = late.Stream(error);
    if (stream == nullptr || !CopyFileInto(finished, stream, error)) return false;
    return late.Commit(error);
}
#endif

// Writes out what the stream holds; false with *error set.
bool PendingOutput::FlushStream(std::string* error) {
    if (!stream_ || stream_->Flush()) return true;
    *error = stream_->error();
    return false;
}

// The finished temporary file, flushed to storage, given the old file's
// mode and owner and moved over it.
bool PendingOutput::Replace(std::string* error) {
    if (!FlushStream(error)) return false;
    if (replacing_ && fd_ < 0) {
        // Saved by the module, which has closed its file: opened again to flush it.
#if defined(_WIN32)
        fd_ = _open(tempPath_.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
#else
        fd_ = open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC);
#endif
        ownsFd_ = fd_ >= 0;
    }
    if (replacing_ && (fd_ < 0 || !SyncFile(fd_))) {
        *error = "cannot write: " + SystemError();
        return false;
    }
    if (!CloseStream()) {
        *error = "cannot write: " + SystemError();
        return false;
    }
#if defined(_WIN32)
    if (replacing_) {
        const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        SetFileAttributesA(tempPath_.c_str(), attributes_ & kept);
    }
    if (MoveFileExA(tempPath_.c_str(), finalPath_.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD code = GetLastError();
        *error =
            code == ERROR_ACCESS_DENIED
                ? "cannot put the finished file in place: permission denied"
                : "cannot put the finished file in place: Windows error " + std::to_string(code);
        return false;
    }
    DropCleanup(&fileSlot_);
    tempPath_.clear();
#else
    if (replacing_) {
        // The owner where the process may set it (root), else the group
        // where it is one of the process's; then the mode, which a change
        // of owner may have cleared bits of.
        if (chown(tempPath_.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(gid_)) != 0 &&
            chown(tempPath_.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid_)) != 0) {
            // Keeps this user's own group.
        }
        if (chmod(tempPath_.c_str(), static_cast<mode_t>(mode_)) != 0) {
            *error = "cannot give the new file the old one's mode: " + SystemError();
            return false;
        }
    }
    if (rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
        *error = "cannot put the finished file in place: " + SystemError();
        return false;
    }
    DropCleanup(&fileSlot_);
    tempPath_.clear();
    if (replacing_ && !SyncFolder(FolderOf(finalPath_))) {
        *error = "the file is in place, but its folder could not be flushed: " + SystemError();
        return false;
    }
#endif
    return true;
}

void PendingOutput::Discard() {
    CloseStream();
    spool_.Remove();
    if (!tempPath_.empty()) RemoveFile(tempPath_.c_str());
    DropCleanup(&fileSlot_);
    // The folder stays, empty, for the next output beside it.
    if (kept_ >= 0) g_kept.entries[kept_].inUse = false;
    kept_ = -1;
    tempPath_.clear();
    finalPath_.clear();
    direct_ = replacing_ = assumedNew_ = unnamed_ = false;
}

void ListOutputFolders(bool on) {
    g_listFolders = on;
}

void ReleaseTemporaryFolders() {
    for (KeptFolder& kept : g_kept.entries) RemoveKept(&kept);
}
