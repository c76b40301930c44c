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
#include <new>
#include <vector>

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

namespace {

// The temporary folder beside outputs is .xpmtool-PID-N, N below this.
constexpr int kTempNames = 16;

// ------------------------------------------------------------ the system

// Folders are named by path on Windows; on POSIX they are held open and
// names are looked up in them (the `fd` arguments), so that the length of
// a path or the working folder never matters.
#if defined(_WIN32)
using SystemSize = unsigned;  // what _read takes
constexpr int kHere = 0;      // names are paths
int OpenNamed(const std::string& path, int flags) {
    return _wopen(WideName(path).c_str(), flags, _S_IREAD | _S_IWRITE);
}
std::string Join(const std::string& folder, const std::string& name) {
    return folder + "\\" + name;
}
// `name` in `folder`, or `name` itself without a folder.
std::string In(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : Join(folder, name);
}
DWORD AttributesOf(const std::string& path) {
    return GetFileAttributesW(WideName(path).c_str());
}
int CreateIn(int, const std::string& folder, const std::string& name) {
    return OpenNamed(In(folder, name), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT);
}
int OpenToRead(int, const std::string& folder, const std::string& name) {
    return OpenNamed(In(folder, name), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
int RemoveIn(int, const std::string& folder, const std::string& name, bool isFolder) {
    const std::wstring path = WideName(In(folder, name));
    return isFolder ? _wrmdir(path.c_str()) : _wunlink(path.c_str());
}
int MakeFolderIn(int, const std::string& folder, const std::string& name) {
    return _wmkdir(WideName(Join(folder, name)).c_str());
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
int ProcessId() {
    return _getpid();
}
#else
constexpr int kHere = AT_FDCWD;  // paths from the working folder
std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}
int CreateIn(int fd, const std::string&, const std::string& name) {
    return openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}
int OpenToRead(int fd, const std::string&, const std::string& name) {
    return openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}
int RemoveIn(int fd, const std::string&, const std::string& name, bool isFolder) {
    return unlinkat(fd, name.c_str(), isFolder ? AT_REMOVEDIR : 0);
}
int MakeFolderIn(int fd, const std::string&, const std::string& name) {
    return mkdirat(fd, name.c_str(), 0700);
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
int ProcessId() {
    return static_cast<int>(getpid());
}

// The folder `path` names, looked up in `at`, opened; -1 with errno set.
// Opened for reading where the user may (its entries can then be flushed),
// else only as a place.
int OpenFolder(int at, const std::string& path) {
    const int fd = openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES) return fd;
    return openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}
#endif

// The folder part and the last name of a path ("." for a bare name).
std::string FolderPart(const std::string& path) {
    const size_t cut = path.find_last_of(
#if defined(_WIN32)
        "/\\:"
#else
        "/"
#endif
    );
    if (cut == std::string::npos) return ".";
    if (cut == 0) return path.substr(0, 1);
#if defined(_WIN32)
    if (path[cut] == ':') return path.substr(0, cut + 1) + ".";
#endif
    return path.substr(0, cut);
}
std::string NamePart(const std::string& path) {
    return NameOf(PathOf(path).filename());
}

// ------------------------------------------------------------ clean-up

// What an interrupting signal removes: plain data, since the handler may use
// nothing else. A record is a name in an open folder (POSIX) or a path
// (Windows); files are removed before folders.
constexpr int kCleanupRecords = 8;
struct CleanupRecord {
    volatile sig_atomic_t used;
    bool folder;
    int at;
    char name[4096];
};
CleanupRecord g_cleanup[kCleanupRecords];
bool g_handlersInstalled = false;

void RemovePendingFiles() {
    for (int pass = 0; pass < 2; ++pass) {
        for (CleanupRecord& record : g_cleanup) {
            if (!record.used || record.folder != (pass == 1)) continue;
            RemoveIn(record.at, "", record.name, record.folder);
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

// Takes a record for `name` in folder `at` (a path on Windows); -1 when
// none is free or the name is too long.
int AddCleanup(int at, const std::string& name, bool folder) {
    InstallHandlers();
    if (name.size() >= sizeof g_cleanup[0].name) return -1;
    for (int i = 0; i < kCleanupRecords; ++i) {
        CleanupRecord& record = g_cleanup[i];
        if (record.used) continue;
        // Filled before it is marked used, so that a signal never sees half a name.
        record.folder = folder;
        record.at = at;
        memcpy(record.name, name.c_str(), name.size() + 1);
        record.used = 1;
        return i;
    }
    return -1;
}

void DropCleanup(int* record) {
    if (*record >= 0) g_cleanup[*record].used = 0;
    *record = -1;
}

// ------------------------------------------------------------ the folder beside

// The process's temporary folder beside outputs, in the folder that holds
// their entries. It is kept from one output to the next while they go to
// the same folder: a batch makes and removes one folder per process rather
// than one per file (on ext4 a folder's creation and removal cost two to
// three times what writing a small icon costs). Between outputs it is
// empty; it is removed when outputs go elsewhere, at the end of the process
// and by an interrupting signal (it has a clean-up record).
struct TempFolder {
    int parentFd = -1;   // the folder it is in (POSIX)
    std::string parent;  // that folder as named
    std::string name;    // .xpmtool-PID-N
    int fd = -1;         // the folder itself (POSIX)
    int record = -1;
#if !defined(_WIN32)
    dev_t parentDevice = 0, device = 0;
    ino_t parentInode = 0, inode = 0;
#endif

    ~TempFolder() {
        Release();
    }

    // Where its files are, for names of files.
    std::string Path() const {
        return Join(parent, name);
    }

    // Removed while it is still the one this process made (not renamed
    // away or replaced since); forgotten in any case.
    void Release() {
        if (name.empty()) return;
        if (StillOurs()) RemoveIn(parentFd, parent, name, true);
        DropCleanup(&record);
#if !defined(_WIN32)
        close(fd);
        close(parentFd);
#endif
        fd = parentFd = -1;
        name.clear();
    }

    bool StillOurs() const {
#if defined(_WIN32)
        const DWORD attributes = AttributesOf(Path());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
               !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
        struct stat st;
        return fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode) && st.st_dev == device && st.st_ino == inode &&
               st.st_uid == geteuid();
#endif
    }
};
TempFolder g_temp;

// The temporary folder in the folder `fd` (named `folder`), made unless the
// kept one is there; false with errno set, and *error for a message.
bool TempFolderIn(int fd, const std::string& folder, std::string* error) {
#if defined(_WIN32)
    (void)fd;
    if (!g_temp.name.empty() && g_temp.parent == folder && g_temp.StillOurs()) return true;
#else
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = "cannot write: " + SystemError();
        return false;
    }
    if (!g_temp.name.empty() && g_temp.parentDevice == st.st_dev &&
        g_temp.parentInode == st.st_ino && g_temp.StillOurs())
        return true;
#endif
    g_temp.Release();
#if !defined(_WIN32)
    g_temp.parentFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    g_temp.parentDevice = st.st_dev;
    g_temp.parentInode = st.st_ino;
#endif
    g_temp.parent = folder;
    for (int n = 0; n < kTempNames; ++n) {
        const std::string name =
            ".xpmtool-" + std::to_string(ProcessId()) + "-" + std::to_string(n);
        // Recorded for clean-up before the folder is made: a signal right
        // after it appears must find it.
#if defined(_WIN32)
        g_temp.record = AddCleanup(kHere, Join(folder, name), true);
#else
        g_temp.record = AddCleanup(g_temp.parentFd, name, true);
#endif
        if (MakeFolderIn(g_temp.parentFd, folder, name) == 0) {
            g_temp.name = name;
#if !defined(_WIN32)
            g_temp.fd = openat(g_temp.parentFd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            struct stat made;
            if (g_temp.fd >= 0 && fstat(g_temp.fd, &made) == 0) {
                g_temp.device = made.st_dev;
                g_temp.inode = made.st_ino;
            }
#endif
            return true;
        }
        const int failure = errno;
        DropCleanup(&g_temp.record);
        errno = failure;
        if (errno != EEXIST) break;
    }
    const int failure = errno;
    *error = "cannot create a temporary folder in " + folder + ": " + SystemError();
#if !defined(_WIN32)
    close(g_temp.parentFd);
#endif
    g_temp.parentFd = -1;
    errno = failure;  // for the caller, which may write in place instead
    return false;
}

// A file name in the temporary folder that the module can open: through
// the open folder where the system has /proc (whatever the folder's path),
// else by its path.
std::string TempPathOf(const std::string& name) {
#if defined(__linux__)
    static const bool procFolders = access("/proc/self/fd", X_OK) == 0;
    if (procFolders) return "/proc/self/fd/" + std::to_string(g_temp.fd) + "/" + name;
#endif
    return Join(g_temp.Path(), name);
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

// True when `name` in the folder `at` is the file `st` describes.
bool EntryIs(int at, const std::string& name, const struct stat& st) {
    struct stat entry;
    return fstatat(at, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           entry.st_dev == st.st_dev && entry.st_ino == st.st_ino;
}

// The folder and the name of the entry of the regular file open as `fd`,
// which was opened as `out`: OUT itself, or, for a link, its target's, as
// the system tells it (/proc/self/fd/N) or, where the system cannot (no
// /proc, a path longer than it shows), as the links lead one after the
// other from OUT's folder. The entry found is the open file's or nothing
// is: false with *error set.
bool LocateEntry(int fd, const std::string& out, int* folderFd, std::string* folder,
                 std::string* name, std::string* error) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = "cannot write: " + SystemError();
        return false;
    }
    *folder = FolderPart(out);
    *name = NamePart(out);
    *folderFd = OpenFolder(AT_FDCWD, *folder);
    if (*folderFd < 0) {
        *error = "cannot write: " + SystemError();
        return false;
    }
    if (EntryIs(*folderFd, *name, st)) return true;
#if defined(__linux__)
    char buffer[PATH_MAX + 1];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self.c_str(), buffer, PATH_MAX);
    if (n > 0 && buffer[0] == '/') {
        const std::string path(buffer, static_cast<size_t>(n));
        const int at = OpenFolder(AT_FDCWD, FolderPart(path));
        if (at >= 0 && EntryIs(at, NamePart(path), st)) {
            close(*folderFd);
            *folderFd = at;
            *folder = FolderPart(path);
            *name = NamePart(path);
            return true;
        }
        if (at >= 0) close(at);
    }
#endif
    for (int hop = 0; hop < 40; ++hop) {
        char target[PATH_MAX + 1];
        const ssize_t got = readlinkat(*folderFd, name->c_str(), target, PATH_MAX);
        if (got <= 0) break;
        const std::string path(target, static_cast<size_t>(got));
        const int at = OpenFolder(path[0] == '/' ? AT_FDCWD : *folderFd, FolderPart(path));
        if (at < 0) break;
        close(*folderFd);
        *folderFd = at;
        *folder = path[0] == '/' ? FolderPart(path) : Join(*folder, FolderPart(path));
        *name = NamePart(path);
        if (EntryIs(*folderFd, *name, st)) return true;
    }
    *error = "cannot write: cannot tell which folder holds the file the link leads to";
    return false;
}

// Moves `from` in the temporary folder to `to` in folder `at` unless `to`
// exists (false with errno EEXIST then).
bool MoveToNewName(const std::string& from, int at, const std::string& to) {
#if defined(__linux__)
    if (renameat2(g_temp.fd, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // Where the system cannot refuse to replace in a move: a link, which
    // fails on a name that is taken.
    if (linkat(g_temp.fd, from.c_str(), at, to.c_str(), 0) == 0) {
        unlinkat(g_temp.fd, from.c_str(), 0);
        return true;
    }
    if (errno == EEXIST) return false;
    // A file system without hard links (vfat, exFAT, some FUSE ones): a move
    // while the name is free, which nothing can make refuse a name taken
    // in between.
    struct stat st;
    if (fstatat(at, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT) return false;
    return renameat(g_temp.fd, from.c_str(), at, to.c_str()) == 0;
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

// Appends the file open as `source` to `stream`, and closes it.
bool CopyFileInto(int source, OutputStream* stream, std::string* error) {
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
        if (_wmkdir(WideName(candidate).c_str()) == 0)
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
    folderSlot_ = AddCleanup(kHere, folder_, true);
    fileSlot_ = AddCleanup(kHere, path_, false);
    return true;
}

void PrivateTemp::Remove() {
    if (!path_.empty()) RemoveIn(kHere, "", path_, false);
    if (!folder_.empty()) RemoveIn(kHere, "", folder_, true);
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
        source = OpenToRead(kHere, "", in);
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
        target = OpenNamed(copy->path(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY);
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
        if (copied + size > g_inputLimit) {
            *error = "the input is larger than the limit of " + std::to_string(g_inputLimit) +
                     " bytes for input that is not a regular file; --max-input-bytes raises it";
            return false;
        }
        if (WriteAll(target, data, size, &copied)) return true;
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
    outName_ = NamePart(out);
    if (outName_.empty()) {
        *error = "not a file name";
        return false;
    }
    ownsOutFd_ = true;
    if (!OpenOut(out, error)) return false;
    if (kind_ == Kind::kDirect) return true;
    // A regular file or a new one: finished beside the entry it is to take.
    if (!TempFolderIn(folderFd_, folder_, error)) {
        if (outFd_ < 0 || (errno != EACCES && errno != EPERM && errno != EROFS)) return false;
        // A folder this user may not write to: the finished file is kept
        // privately and then written into OUT itself.
        error->clear();
        kind_ = Kind::kInPlace;
        return true;
    }
#if defined(_WIN32)
    fileSlot_ = AddCleanup(kHere, Join(g_temp.Path(), outName_), false);
#else
    fileSlot_ = AddCleanup(g_temp.fd, outName_, false);
#endif
    kind_ = Kind::kReplace;
    return true;
}

// Opens OUT as a shell's redirection would, without emptying it, so that the
// system applies its own rules (links, permissions) and says what OUT is;
// a missing OUT behind a dangling link is created empty, and removed again
// unless Commit fills it. Sets kind_ to kDirect for what is written in
// place, and otherwise the folder and the name of the entry to replace.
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
    outFd_ = OpenNamed(out, _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (outFd_ < 0 && errno != ENOENT) {
        if (present != INVALID_FILE_ATTRIBUTES && (present & FILE_ATTRIBUTE_DIRECTORY))
            errno = EISDIR;
        *error = "cannot write: " + SystemError();
        return false;
    }
    // The console, NUL, a pipe: written in place.
    if (outFd_ >= 0 &&
        GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(outFd_))) != FILE_TYPE_DISK) {
        kind_ = Kind::kDirect;
        return true;
    }
    folder_ = FolderPart(out);
    realName_ = outName_;
    attributes_ = present;
    return true;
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
    struct stat st;
    if (lstat(out.c_str(), &st) != 0 && errno == ENOENT) {
        // A new name: the finished file is moved to it by Commit.
        folder_ = FolderPart(out);
        realName_ = outName_;
        folderFd_ = OpenFolder(AT_FDCWD, folder_);
        if (folderFd_ >= 0) return true;
        *error = "cannot write: " + SystemError();
        return false;
    }
    constexpr int kFlags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    outFd_ = open(out.c_str(), kFlags);
    if (outFd_ < 0 && errno == ENOENT) {
        // A dangling link: the file it names is made, where the system's
        // rules for links allow it.
        outFd_ = open(out.c_str(), kFlags | O_CREAT, 0666);
        created_ = outFd_ >= 0;
    }
    if (outFd_ < 0 && errno == ENXIO) {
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
    device_ = st.st_dev;
    inode_ = st.st_ino;
    if (!LocateEntry(outFd_, out, &folderFd_, &folder_, &realName_, error)) return false;
    if (created_) createdSlot_ = AddCleanup(folderFd_, realName_, false);
    return true;
#endif
}

OutputStream* PendingOutput::Stream(std::string* error) {
    if (stream_) return stream_.get();
    int fd = outFd_;
    if (kind_ == Kind::kNone) {
        *error = "no output was prepared";
        return nullptr;
    }
    if (kind_ != Kind::kDirect) {
        if (kind_ == Kind::kInPlace) {
            if (!spool_.Make(outName_, error)) return nullptr;
            tempFd_ = CreateIn(kHere, "", spool_.path());
        } else {
            tempFd_ = CreateIn(g_temp.fd, g_temp.Path(), outName_);
            tempMade_ = true;
        }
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
        *path = TempPathOf(outName_);
        tempMade_ = true;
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
        if (!spool_.path().empty())
            ok = CopyFileInto(OpenToRead(kHere, "", spool_.path()), stream, error);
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
    if (tempFd_ >= 0 && CloseFile(tempFd_) != 0 && ok) {
        *error = "cannot write: " + SystemError();
        ok = false;
    }
    tempFd_ = -1;
    if (ok)
        ok = kind_ == Kind::kInPlace ? WriteOver(OpenToRead(kHere, "", spool_.path()), error)
                                     : Replace(error);
    Discard();
    return ok;
}

// The finished file, open as `source`, written over OUT's own content;
// closes `source`.
bool PendingOutput::WriteOver(int source, std::string* error) {
    if (source < 0) {
        *error = "cannot read the saved file: " + SystemError();
        return false;
    }
#if defined(_WIN32)
    const bool emptied = _chsize_s(outFd_, 0) == 0 && _lseeki64(outFd_, 0, SEEK_SET) == 0;
#else
    const bool emptied = ftruncate(outFd_, 0) == 0 && lseek(outFd_, 0, SEEK_SET) == 0;
#endif
    if (!emptied) {
        *error = "cannot write: " + SystemError();
        CloseFile(source);
        return false;
    }
    OutputStream stream(outFd_, true);
    if (!CopyFileInto(source, &stream, error)) return false;
    if (!stream.Flush() || !SyncFile(outFd_)) {
        *error = stream.error().empty() ? "cannot write: " + SystemError() : stream.error();
        return false;
    }
    created_ = false;
    return true;
}

// The finished file, flushed to storage, given OUT's mode, owner and
// attributes, and moved over OUT's entry.
bool PendingOutput::Replace(std::string* error) {
    // A file that replaces another reaches storage before the move, so that
    // a crash leaves the old one or the new one; a new file, as any program's.
    const bool replacing = outFd_ >= 0 && !created_;
    int finished = -1;
    if (outFd_ >= 0) {
#if defined(_WIN32)
        finished = OpenNamed(Join(g_temp.Path(), outName_), _O_RDWR | _O_BINARY | _O_NOINHERIT);
#else
        finished = OpenToRead(g_temp.fd, "", outName_);
#endif
        bool ok = finished >= 0 && (!replacing || SyncFile(finished));
        if (!ok) *error = "cannot write: " + SystemError();
#if !defined(_WIN32)
        if (ok && !CarryOver(outFd_, finished)) {
            *error = "cannot give the new file the old one's mode: " + SystemError();
            ok = false;
        }
#endif
        if (finished >= 0 && CloseFile(finished) != 0 && ok) {
            *error = "cannot write: " + SystemError();
            ok = false;
        }
        if (!ok) return false;
    }
#if defined(_WIN32)
    // Windows replaces no file that is open.
    if (outFd_ >= 0) {
        const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        SetFileAttributesW(WideName(Join(g_temp.Path(), outName_)).c_str(), attributes_ & kept);
        CloseFile(outFd_);
        outFd_ = -1;
    }
    if (MoveFileExW(WideName(Join(g_temp.Path(), outName_)).c_str(),
                    WideName(Join(folder_, realName_)).c_str(),
                    (replacing ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD code = GetLastError();
        *error =
            !replacing && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
                ? "cannot put the finished file in place: something else has taken its "
                  "name meanwhile, left as it is"
            : code == ERROR_ACCESS_DENIED
                ? "cannot put the finished file in place: permission denied"
                : "cannot put the finished file in place: Windows error " + std::to_string(code);
        return false;
    }
#else
    if (outFd_ < 0 ? !MoveToNewName(outName_, folderFd_, realName_)
                   : renameat(g_temp.fd, outName_.c_str(), folderFd_, realName_.c_str()) != 0) {
        // A new name that something has taken meanwhile is not followed, nor
        // replaced.
        if (outFd_ < 0 && errno == EEXIST) {
            *error =
                "cannot put the finished file in place: something else has taken its name "
                "meanwhile, left as it is";
            return false;
        }
        // A folder where the move is not permitted (sticky, the file of
        // another owner): written over, as `>` writes it.
        if (errno == EPERM && replacing)
            return WriteOver(OpenToRead(g_temp.fd, "", outName_), error);
        *error = "cannot put the finished file in place: " + SystemError();
        return false;
    }
#endif
    created_ = false;
    tempMade_ = false;
    DropCleanup(&fileSlot_);
#if !defined(_WIN32)
    DropCleanup(&createdSlot_);
    if (replacing && fsync(folderFd_) != 0) {
        *error = "the file is in place, but its folder could not be flushed: " + SystemError();
        return false;
    }
#endif
    return true;
}

void PendingOutput::Discard() {
    stream_.reset();
    if (tempFd_ >= 0) CloseFile(tempFd_);
    tempFd_ = -1;
    spool_.Remove();
    if (tempMade_) RemoveIn(g_temp.fd, g_temp.Path(), outName_, false);
    tempMade_ = false;
    DropCleanup(&fileSlot_);
#if !defined(_WIN32)
    // The empty file Create made through a dangling link, while it is still
    // that file.
    struct stat st;
    if (created_ && fstatat(folderFd_, realName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == device_ && st.st_ino == inode_ && st.st_size == 0)
        unlinkat(folderFd_, realName_.c_str(), 0);
    DropCleanup(&createdSlot_);
    if (folderFd_ >= 0) close(folderFd_);
#endif
    folderFd_ = -1;
    if (ownsOutFd_ && outFd_ >= 0) CloseFile(outFd_);
    outFd_ = -1;
    ownsOutFd_ = created_ = false;
    kind_ = Kind::kNone;
}

void LookUpAhead(const std::string& out) {
#if defined(_WIN32)
    (void)out;
#else
    struct stat st;
    lstat(out.c_str(), &st);
#endif
}

void RemoveLeftoversOf(long long pid, const std::string& out) {
#if defined(_WIN32)
    (void)pid;
    (void)out;
#else
    const int at = OpenFolder(AT_FDCWD, FolderPart(out));
    if (at < 0) return;
    for (int n = 0; n < kTempNames; ++n) {
        const std::string name = ".xpmtool-" + std::to_string(pid) + "-" + std::to_string(n);
        struct stat st;
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        const int folder = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (DIR* listing = folder >= 0 ? fdopendir(folder) : nullptr) {
            while (const struct dirent* entry = readdir(listing)) {
                const std::string file = entry->d_name;
                if (file != "." && file != "..") unlinkat(folder, file.c_str(), 0);
            }
            closedir(listing);
        } else if (folder >= 0) {
            close(folder);
        }
        unlinkat(at, name.c_str(), AT_REMOVEDIR);
    }
    close(at);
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
