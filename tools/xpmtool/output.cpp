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

#include <algorithm>
#include <filesystem>
#include <new>
#include <unordered_set>

#include "file_names.h"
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
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#include <limits.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
using SystemSize = unsigned;  // what _read and _write take
constexpr int kWriteFlags = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT;
int OpenNamed(const char* path, int flags, int mode = _S_IREAD | _S_IWRITE) {
    return _wopen(WideName(path).c_str(), flags, mode);
}
int OpenForWriting(const char* path) {
    return OpenNamed(path, kWriteFlags);
}
int OpenForReading(const char* path) {
    return OpenNamed(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
DWORD AttributesOf(const std::string& path) {
    return GetFileAttributesW(WideName(path).c_str());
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
    return _wmkdir(WideName(path).c_str());
}
int RemoveFolder(const char* path) {
    return _wrmdir(WideName(path).c_str());
}
int RemoveFile(const char* path) {
    return _wunlink(WideName(path).c_str());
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

void RemovePendingFiles() {
    for (int pass = 0; pass < 2; ++pass) {
        for (CleanupSlot& slot : g_cleanup) {
            if (!slot.used || slot.folder != (pass == 1)) continue;
            if (slot.folder)
                RemoveFolder(slot.path);
            else
                RemoveFile(slot.path);
        }
    }
}

extern "C" void OnInterrupt(int signalNumber) {
    RemovePendingFiles();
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
    OutputStream::onClosedPipe = EndByClosedPipe;
    CatchUnlessIgnored(SIGINT);
    CatchUnlessIgnored(SIGTERM);
#if !defined(_WIN32)
    // Every signal whose default ends the process.
    for (int s : {SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF})
        CatchUnlessIgnored(s);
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
    const DWORD attributes = AttributesOf(kept.path);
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
#if !defined(_WIN32)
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
            NameOf(PathOf(folder) /
                   (".xpmtool-" + std::to_string(ProcessId()) + "-" + std::to_string(attempt)));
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
            errno = made;  // for the caller, which may write in place instead
            return -1;
        }
    }
    *error = "cannot create a temporary folder beside it";
    return -1;
}

std::string FolderOf(const std::string& path) {
    const fs::path folder = PathOf(path).parent_path();
    return folder.empty() ? std::string(".") : NameOf(folder);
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

// The descriptor that /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and
// /proc/self/fd/N name, or -1. Such an OUT is the caller's own redirection:
// written through that descriptor, at its position and with its flags, as a
// shell does.
int NamedDescriptor(const std::string& path) {
    if (path == "/dev/stdin") return 0;
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t length = strlen(prefix);
        if (path.compare(0, length, prefix) != 0 || path.size() == length ||
            path.size() > length + 9 ||
            path.find_first_not_of("0123456789", length) != std::string::npos)
            continue;
        return atoi(path.c_str() + length);
    }
    return -1;
}

// Where the open regular file `fd` (opened as `named`) really is.
std::string RealPathOf(int fd, const std::string& named) {
#if defined(__linux__)
    char buffer[PATH_MAX + 1];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self.c_str(), buffer, PATH_MAX);
    if (n > 0 && buffer[0] == '/') return std::string(buffer, static_cast<size_t>(n));
#else
    (void)fd;
#endif
    char* resolved = realpath(named.c_str(), nullptr);
    if (resolved == nullptr) return named;
    std::string path = resolved;
    free(resolved);
    return path;
}

// Moves `from` to `to` unless `to` exists (false with errno EEXIST then).
bool MoveToNewName(const std::string& from, const std::string& to) {
#if defined(__linux__)
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // Where the system cannot refuse to replace in a move: a link, which
    // fails on a name that is taken.
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    // A file system without hard links (vfat, exFAT, some FUSE ones): a move
    // while the name is free, which nothing can make refuse a name taken
    // in between.
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT) return false;
    return rename(from.c_str(), to.c_str()) == 0;
}

// Flushes a folder's entries to storage (after a rename in it).
bool SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// Gives `to` the owner and group of `from` where the process may set them
// (else the group where it is one of the process's), its mode, and its
// extended attributes (access lists and security labels among them) where
// the file system and the process's rights allow, as a copy that keeps
// mode, ownership and attributes does. False only when the mode cannot be
// set.
bool CarryOver(int from, int to) {
    struct stat st;
    if (fstat(from, &st) != 0) return false;
    if (fchown(to, st.st_uid, st.st_gid) != 0 &&
        fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // Keeps this user's own group.
    }
    // After the owner, whose change may have cleared bits of the mode.
    if (fchmod(to, st.st_mode & 07777) != 0) return false;
#if defined(__linux__)
    const ssize_t listed = flistxattr(from, nullptr, 0);
    if (listed <= 0) return true;
    std::vector<char> names(static_cast<size_t>(listed));
    const ssize_t got = flistxattr(from, names.data(), names.size());
    std::vector<char> value;
    for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(strlen(&names[at])) + 1) {
        const char* name = &names[static_cast<size_t>(at)];
        const ssize_t size = fgetxattr(from, name, nullptr, 0);
        if (size < 0) continue;
        value.resize(static_cast<size_t>(size) + 1);
        const ssize_t read = fgetxattr(from, name, value.data(), value.size());
        if (read >= 0) fsetxattr(to, name, value.data(), static_cast<size_t>(read), 0);
    }
#endif
    return true;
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
    wchar_t base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    std::string root = n > 0 && n <= MAX_PATH ? Utf8Name(base) : std::string(".\\");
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

namespace {

uint64_t g_inputLimit = kDefaultMaxInputBytes;

// Whether the first bytes of an input can begin an XPM, BMP or PNG file:
// the PNG signature, "BM", or blanks and the "/*" that opens an XPM.
bool LooksLikeAnImage(const uint8_t* head, size_t size) {
    if (size == 0) return true;  // empty: the module says what is wrong
    if (FormatOfHead(head, size) != ImageFormat::kXpm) return true;
    size_t i = 0;
    while (i < size && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'))
        ++i;
    if (i == size) return true;
    return head[i] == '/' && (i + 1 == size || head[i + 1] == '*');
}

}  // namespace

void SetInputCopyLimit(uint64_t limit) {
    g_inputLimit = limit;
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
        target = OpenNamed(copy->path().c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY);
#else
        target = open(copy->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
        if (target < 0) {
            *error = "cannot make a temporary copy: " + SystemError();
            ok = false;
        }
    }
    // The first bytes are judged before anything is kept (gathered first,
    // however few a read of a pipe gives), and the copy stops at the limit:
    // an endless source fills neither memory nor TMPDIR.
    uint64_t copied = 0;
    const auto keep = [&](const uint8_t* data, size_t size) {
        copied += size;
        if (copied > g_inputLimit) {
            *error = "the input is larger than the limit of " + std::to_string(g_inputLimit) +
                     " bytes for input that is not a regular file; --max-input-bytes raises it";
            return false;
        }
        if (WriteAll(target, data, size)) return true;
        *error = "cannot make a temporary copy: " + SystemError();
        return false;
    };
    uint8_t head[kSignatureBytes];
    size_t held = 0;
    bool judged = false;
    const auto judge = [&]() {
        judged = true;
        if (LooksLikeAnImage(head, held)) return keep(head, held);
        *error = "not an XPM, BMP or PNG file";
        return false;
    };
    if (ok) {
        ok = CopyBlocks(
            source, "cannot read: ",
            [&](const uint8_t* data, size_t size) {
                if (!judged) {
                    const size_t take = std::min(size, sizeof head - held);
                    memcpy(head + held, data, take);
                    held += take;
                    data += take;
                    size -= take;
                    if (held < sizeof head) return true;
                    if (!judge()) return false;
                }
                return keep(data, size);
            },
            error);
        // A source shorter than a signature, judged whole.
        if (ok && !judged) ok = judge();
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
    Discard();
    InstallHandlers();
    if (out == "-") {
        fflush(stdout);
        kind_ = Kind::kDirect;
        outName_ = standardOutputName;
        outFd_ = fileno(stdout);
#if defined(_WIN32)
        _setmode(outFd_, _O_BINARY);
#endif
        return true;
    }
    outName_ = NameOf(PathOf(out).filename());
    if (outName_.empty()) {
        *error = "not a file name";
        return false;
    }
    ownsOutFd_ = true;
    // In a batch, a name that was not in its listed folder is not looked up
    // (in a busy folder a lookup waits for the moves of other processes):
    // Commit moves the file to it only while it is still free.
    if (g_listFolders) {
        kept_ = KeepFolderBeside(FolderOf(out), error);
        const KeptFolder* kept = kept_ >= 0 ? &g_kept.entries[kept_] : nullptr;
        if (kept != nullptr && kept->listed && kept->present.count(outName_) == 0) {
            realPath_ = out;
            kind_ = Kind::kReplace;
        }
    }
    if (kind_ == Kind::kNone && !OpenOut(out, error)) return false;
    if (kind_ == Kind::kDirect) return true;
    // A regular file: replaced by a finished file made beside it.
    const std::string folder = FolderOf(realPath_);
    if (kept_ < 0 || g_kept.entries[kept_].beside != folder)
        kept_ = KeepFolderBeside(folder, error);
    if (kept_ < 0) {
        if (outFd_ < 0 || (errno != EACCES && errno != EPERM && errno != EROFS)) return false;
        // A folder this user may not write to: the finished file is kept
        // privately and then written into OUT itself.
        error->clear();
        kind_ = Kind::kInPlace;
        return true;
    }
    g_kept.entries[kept_].inUse = true;
    tempPath_ = NameOf(PathOf(g_kept.entries[kept_].path) / PathOf(outName_));
    fileSlot_ = AddCleanup(tempPath_, false);
    return true;
}

// Opens OUT as a shell's redirection would, without emptying it, so that the
// system applies its own rules (links, permissions) and says what OUT is;
// a missing OUT is created empty, and removed again unless Commit fills it.
bool PendingOutput::OpenOut(const std::string& out, std::string* error) {
#if defined(_WIN32)
    // A read-only file is refused, as the system refuses to open it for
    // writing (an emulator running as root may not).
    const DWORD present = AttributesOf(out);
    if (present != INVALID_FILE_ATTRIBUTES && (present & FILE_ATTRIBUTE_READONLY) &&
        !(present & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EACCES;
        *error = "cannot write: " + SystemError();
        return false;
    }
    outFd_ = OpenNamed(out.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (outFd_ < 0 && errno == ENOENT) {
        realPath_ = out;
        kind_ = Kind::kReplace;
        return true;
    }
    if (outFd_ < 0) {
        const DWORD attributes = AttributesOf(out);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            errno = EISDIR;
        *error = "cannot write: " + SystemError();
        return false;
    }
    // The console, NUL, a pipe: written in place.
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(outFd_))) != FILE_TYPE_DISK) {
        kind_ = Kind::kDirect;
        return true;
    }
    realPath_ = out;
    attributes_ = AttributesOf(out);
#else
    const int named = NamedDescriptor(out);
    if (named >= 0) {
        outFd_ = fcntl(named, F_DUPFD_CLOEXEC, 3);
        if (outFd_ < 0) {
            *error = "cannot write: " + SystemError();
            return false;
        }
        kind_ = Kind::kDirect;
        return true;
    }
    constexpr int kFlags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    outFd_ = open(out.c_str(), kFlags);
    struct stat st;
    if (outFd_ < 0 && errno == ENOENT) {
        if (lstat(out.c_str(), &st) != 0 && errno == ENOENT) {
            // A new name: the finished file is moved to it by Commit.
            realPath_ = out;
            kind_ = Kind::kReplace;
            return true;
        }
        // A dangling link: the file it names is made, where the system's
        // rules for links allow it.
        outFd_ = open(out.c_str(), kFlags | O_CREAT, 0666);
        created_ = outFd_ >= 0;
    }
    if (outFd_ < 0 && errno == ENXIO) {
        struct stat st;
        if (stat(out.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            outFd_ = ConnectToSocket(out);
        } else {
            errno = ENXIO;
        }
    }
    if (outFd_ < 0 || fstat(outFd_, &st) != 0) {
        *error = "cannot write: " + SystemError();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        // A device, a FIFO (whose reader the open waited for), a socket.
        kind_ = Kind::kDirect;
        return true;
    }
    // A link's target is replaced beside the target; any other OUT where it
    // is named, so that a batch keeps to the folder it made beside OUT.
    struct stat entry;
    realPath_ = created_ || (lstat(out.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode))
                    ? RealPathOf(outFd_, out)
                    : out;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    if (created_) createdSlot_ = AddCleanup(realPath_, false);
#endif
    kind_ = Kind::kReplace;
    return true;
}

OutputStream* PendingOutput::Stream(std::string* error) {
    if (stream_) return stream_.get();
    int fd = outFd_;
    if (kind_ == Kind::kNone) {
        *error = "no output was prepared";
        return nullptr;
    }
    if (kind_ != Kind::kDirect) {
        std::string path = tempPath_;
        if (kind_ == Kind::kInPlace) {
            if (!spool_.Make(outName_, error)) return nullptr;
            path = spool_.path();
        }
        tempFd_ = OpenForWriting(path.c_str());
        if (tempFd_ < 0) {
            *error = "cannot create: " + SystemError();
            return nullptr;
        }
        fd = tempFd_;
    }
    try {
        stream_ = std::make_unique<OutputStream>(fd, kind_ == Kind::kDirect);
    } catch (const std::bad_alloc&) {
        *error = "not enough memory for the output buffer";
        return nullptr;
    }
    return stream_.get();
}

bool PendingOutput::SavePath(std::string* path, std::string* error) {
    if (kind_ == Kind::kReplace) {
        *path = tempPath_;
        return true;
    }
    if (kind_ == Kind::kNone || !spool_.Make(outName_, error)) return false;
    *path = spool_.path();
    return true;
}

uint64_t PendingOutput::bytesWritten() const {
    return stream_ && kind_ == Kind::kDirect ? stream_->bytesWritten() : 0;
}

bool PendingOutput::Commit(std::string* error) {
    bool ok = true;
    if (kind_ == Kind::kDirect) {
        OutputStream* stream = Stream(error);
        if (stream == nullptr) return false;
        // The module's file, copied in order.
        if (!spool_.path().empty()) ok = CopyFileInto(spool_.path(), stream, error);
        spool_.Remove();
        if (ok && !stream->Flush()) {
            *error = stream->error();
            ok = false;
        }
        return ok;
    }
    if (stream_ && !stream_->Flush()) {
        *error = stream_->error();
        ok = false;
    }
    stream_.reset();
    if (ok) ok = kind_ == Kind::kInPlace ? WriteInPlace(error) : Replace(error);
    Discard();
    return ok;
}

// The finished file, from the private copy, written over OUT's own content.
bool PendingOutput::WriteInPlace(std::string* error) {
    if (tempFd_ >= 0 && CloseFile(tempFd_) != 0) {
        tempFd_ = -1;
        *error = "cannot write: " + SystemError();
        return false;
    }
    tempFd_ = -1;
#if defined(_WIN32)
    const bool emptied = _chsize_s(outFd_, 0) == 0;
#else
    const bool emptied = ftruncate(outFd_, 0) == 0;
#endif
    if (!emptied) {
        *error = "cannot write: " + SystemError();
        return false;
    }
    OutputStream stream(outFd_, true);
    if (!CopyFileInto(spool_.path(), &stream, error)) return false;
    if (!stream.Flush() || !SyncFile(outFd_)) {
        *error = stream.error().empty() ? "cannot write: " + SystemError() : stream.error();
        return false;
    }
    created_ = false;
    return true;
}

// The finished file, flushed to storage, given OUT's mode, owner and
// attributes, and moved over OUT in OUT's real folder.
bool PendingOutput::Replace(std::string* error) {
    // A file that replaces another reaches storage before the move, so that
    // a crash leaves the old one or the new one; a new file, as any program's.
    const bool replacing = outFd_ >= 0 && !created_;
    bool ok = true;
    if (outFd_ >= 0 && tempFd_ < 0) {
        // Saved by the module, which has closed its file: opened again.
#if defined(_WIN32)
        tempFd_ = OpenNamed(tempPath_.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
#else
        tempFd_ = open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC);
#endif
        ok = tempFd_ >= 0;
    }
    if (ok && replacing) ok = SyncFile(tempFd_);
    if (!ok) *error = "cannot write: " + SystemError();
#if !defined(_WIN32)
    if (ok && outFd_ >= 0 && !CarryOver(outFd_, tempFd_)) {
        *error = "cannot give the new file the old one's mode: " + SystemError();
        ok = false;
    }
#endif
    if (tempFd_ >= 0 && CloseFile(tempFd_) != 0 && ok) {
        *error = "cannot write: " + SystemError();
        ok = false;
    }
    tempFd_ = -1;
    if (!ok) return false;
#if defined(_WIN32)
    // Windows replaces no file that is open.
    if (outFd_ >= 0) {
        const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        SetFileAttributesW(WideName(tempPath_).c_str(), attributes_ & kept);
    }
    const bool isNew = outFd_ < 0;
    if (outFd_ >= 0) CloseFile(outFd_);
    outFd_ = -1;
    if (MoveFileExW(WideName(tempPath_).c_str(), WideName(realPath_).c_str(),
                    (isNew ? 0 : MOVEFILE_REPLACE_EXISTING) | MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD code = GetLastError();
        if (isNew && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS))
            return PutInPlaceByCopy(error);
        *error =
            code == ERROR_ACCESS_DENIED
                ? "cannot put the finished file in place: permission denied"
                : "cannot put the finished file in place: Windows error " + std::to_string(code);
        return false;
    }
    created_ = false;
    DropCleanup(&fileSlot_);
    tempPath_.clear();
#else
    if (outFd_ < 0 ? !MoveToNewName(tempPath_, realPath_)
                   : rename(tempPath_.c_str(), realPath_.c_str()) != 0) {
        // A new name that something has taken meanwhile: what is there
        // now decides.
        if (outFd_ < 0 && errno == EEXIST) return PutInPlaceByCopy(error);
        *error = "cannot put the finished file in place: " + SystemError();
        return false;
    }
    created_ = false;
    DropCleanup(&createdSlot_);
    DropCleanup(&fileSlot_);
    tempPath_.clear();
    if (replacing && !SyncFolder(FolderOf(realPath_))) {
        *error = "the file is in place, but its folder could not be flushed: " + SystemError();
        return false;
    }
#endif
    return true;
}

// The finished file, put in place by the rules for what now has its name.
bool PendingOutput::PutInPlaceByCopy(std::string* error) {
    PendingOutput late;
    if (!late.Create(realPath_, outName_, error)) return false;
    OutputStream* stream = late.Stream(error);
    return stream != nullptr && CopyFileInto(tempPath_, stream, error) && late.Commit(error);
}

void PendingOutput::Discard() {
    stream_.reset();
    if (tempFd_ >= 0) CloseFile(tempFd_);
    tempFd_ = -1;
    spool_.Remove();
    if (!tempPath_.empty()) RemoveFile(tempPath_.c_str());
    DropCleanup(&fileSlot_);
    tempPath_.clear();
#if !defined(_WIN32)
    // The empty file Create made through a dangling link, while it is still
    // that file.
    struct stat st;
    if (created_ && lstat(realPath_.c_str(), &st) == 0 && st.st_dev == device_ &&
        st.st_ino == inode_ && st.st_size == 0)
        RemoveFile(realPath_.c_str());
    DropCleanup(&createdSlot_);
#endif
    if (ownsOutFd_ && outFd_ >= 0) CloseFile(outFd_);
    outFd_ = -1;
    ownsOutFd_ = created_ = false;
    // The folder stays, empty, for the next output beside it.
    if (kept_ >= 0) g_kept.entries[kept_].inUse = false;
    kept_ = -1;
    realPath_.clear();
    kind_ = Kind::kNone;
}

void RemoveLeftoversOf(long long pid, const std::string& out) {
#if defined(_WIN32)
    (void)pid;
    (void)out;
#else
    for (int attempt = 0; attempt < kCleanupSlots; ++attempt) {
        const std::string folder =
            NameOf(PathOf(FolderOf(out)) /
                   (".xpmtool-" + std::to_string(pid) + "-" + std::to_string(attempt)));
        struct stat st;
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            continue;
        if (DIR* listing = opendir(folder.c_str())) {
            while (const struct dirent* entry = readdir(listing)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") unlink((folder + "/" + name).c_str());
            }
            closedir(listing);
        }
        rmdir(folder.c_str());
    }
#endif
}

void EndByClosedPipe() {
    RemovePendingFiles();
#if defined(SIGPIPE)
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
#endif
    _exit(1);
}

void ListOutputFolders(bool on) {
    g_listFolders = on;
}

void ReleaseTemporaryFolders() {
    for (KeptFolder& kept : g_kept.entries) RemoveKept(&kept);
}
