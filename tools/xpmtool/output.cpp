// xpmtool: where output goes and where input is read.
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "file_names.h"
#include "image_io.h"

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <limits.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#endif

namespace {

// ------------------------------------------------------------ the system

// On POSIX, folders are held open and names are looked up in them (`at`),
// so that neither the length of a path nor the working folder matters; on
// Windows `at` goes unused and names are paths.
#if defined(_WIN32)
constexpr int kHere = -1;
constexpr char kSeparator = '\\';
constexpr int kReadBack = O_RDWR;  // _commit needs a descriptor that writes
int OpenAt(int, const std::string& path, int flags, int = 0) {
    return _wopen(WideName(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int RemoveAt(int, const char* path, bool folder) {
    const std::wstring wide = WideName(path);
    return folder ? _wrmdir(wide.c_str()) : _wunlink(wide.c_str());
}
int MakeFolderAt(int, const std::string& path) {
    return _wmkdir(WideName(path).c_str());
}
bool SyncFile(int fd) {
    return _commit(fd) == 0;
}
#else
constexpr int kHere = AT_FDCWD;  // paths from the working folder
constexpr char kSeparator = '/';
constexpr int kReadBack = O_RDONLY;
int OpenAt(int at, const std::string& name, int flags, int mode = 0666) {
    return openat(at, name.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
}
// Safe in a signal handler.
int RemoveAt(int at, const char* name, bool folder) {
    return unlinkat(at, name, folder ? AT_REMOVEDIR : 0);
}
int MakeFolderAt(int at, const std::string& name) {
    return mkdirat(at, name.c_str(), 0700);
}
bool SyncFile(int fd) {
    return fsync(fd) == 0;
}

// True when `name` in the folder `at` is itself (not a link to it) the file
// `device` and `inode` name.
bool EntryIs(int at, const std::string& name, uint64_t device, uint64_t inode) {
    struct stat st;
    return fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device &&
           st.st_ino == inode;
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

std::string Join(const std::string& folder, const std::string& name) {
    const char last = folder.back();
    return last == '/' || last == kSeparator ? folder + name : folder + kSeparator + name;
}

// `name` in `folder`, as the calls above take it.
std::string Entry(const std::string& folder, const std::string& name) {
#if defined(_WIN32)
    return Join(folder, name);
#else
    (void)folder;
    return name;
#endif
}

// The folder part of a path ("." for a bare name) and its last name.
std::string FolderPart(const std::string& path) {
#if defined(_WIN32)
    const size_t cut = path.find_last_of("/\\:");
    if (cut != std::string::npos && cut > 0 && path[cut] == ':')
        return path.substr(0, cut + 1) + ".";
#else
    const size_t cut = path.rfind('/');
#endif
    if (cut == std::string::npos) return ".";
    return path.substr(0, cut == 0 ? 1 : cut);
}
std::string NamePart(const std::string& path) {
    return NameOf(PathOf(path).filename());
}

// Sets *error to `what` and the system's reason; false.
bool Fail(std::string* error, const std::string& what) {
    *error = what + SystemError();
    return false;
}

// ------------------------------------------------------------ clean-up

// What an interrupting signal removes: plain data, since the handler may use
// nothing else. Files are removed before folders.
struct CleanupRecord {
    volatile sig_atomic_t used;
    bool folder;
    int at;
    char name[4096];  // in `at` (POSIX), a path (Windows)
};
constexpr int kCleanupRecords = 8;
CleanupRecord g_cleanup[kCleanupRecords];

void RemovePendingFiles() {
    for (bool folders : {false, true}) {
        for (const CleanupRecord& record : g_cleanup)
            if (record.used && record.folder == folders) RemoveAt(record.at, record.name, folders);
    }
}

extern "C" void OnInterrupt(int signalNumber) {
    RemovePendingFiles();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void InstallHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    OutputStream::onClosedPipe = EndByClosedPipe;
    // Every signal whose default ends the process. One that the process was
    // started with ignored (a background job's SIGINT, nohup's SIGHUP)
    // stays ignored.
#if defined(_WIN32)
    const int ending[] = {SIGINT, SIGTERM};
#else
    const int ending[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,   SIGQUIT, SIGALRM,
                          SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};
#endif
    for (int s : ending)
        if (signal(s, OnInterrupt) == SIG_IGN) signal(s, SIG_IGN);
}

// Takes a record for `name` in folder `at`; -1 when none is free or the
// name is too long.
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

// The temporary folder beside outputs is .xpmtool-PID-N, N below this.
constexpr int kTempNames = 16;

std::string TempName(long long pid, int n) {
    return ".xpmtool-" + std::to_string(pid) + "-" + std::to_string(n);
}

// The process's temporary folder beside outputs, in the folder that holds
// their entries. It is kept from one output to the next while they go to
// the same folder: a batch of small icons that made and removed a folder
// per file ran at a seventh of the speed (ext4). Between outputs it is
// empty; it is removed when outputs go elsewhere, at the end of the process
// and by an interrupting signal.
struct TempFolder {
    int parentFd = -1;   // the folder it is in (POSIX)
    std::string parent;  // that folder as named
    std::string name;    // .xpmtool-PID-N; empty while there is none
    int fd = -1;         // the folder itself (POSIX)
    int record = -1;
    uint64_t parentDevice = 0, parentInode = 0, device = 0, inode = 0;

    ~TempFolder() { Release(); }

    std::string Path() const { return Join(parent, name); }
    // A file in it, as the calls above take it (in `fd`).
    std::string File(const std::string& file) const { return Entry(Path(), file); }

    // Still the folder this process made (not renamed away or replaced).
    bool StillOurs() const {
#if defined(_WIN32)
        const DWORD attributes = GetFileAttributesW(WideName(Path()).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
               !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
        return EntryIs(parentFd, name, device, inode);
#endif
    }

    void Release() {
        if (name.empty()) return;
        if (StillOurs()) RemoveAt(parentFd, Entry(parent, name).c_str(), true);
        DropCleanup(&record);
        if (fd >= 0) close(fd);
        if (parentFd >= 0) close(parentFd);
        fd = parentFd = -1;
        name.clear();
    }
};
TempFolder g_temp;

// Makes g_temp the temporary folder in the folder `fd`, named `folder`,
// unless it is that already; false with errno set and *error for a message.
bool TempFolderIn(int fd, const std::string& folder, std::string* error) {
    struct stat st = {};
#if defined(_WIN32)
    (void)fd;
    const bool same = g_temp.parent == folder;
#else
    if (fstat(fd, &st) != 0) return Fail(error, "cannot write: ");
    const bool same = g_temp.parentDevice == st.st_dev && g_temp.parentInode == st.st_ino;
#endif
    if (!g_temp.name.empty() && same && g_temp.StillOurs()) return true;
    g_temp.Release();
    g_temp.parent = folder;
    g_temp.parentDevice = st.st_dev;
    g_temp.parentInode = st.st_ino;
#if !defined(_WIN32)
    g_temp.parentFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
#endif
    for (int n = 0; n < kTempNames; ++n) {
        const std::string name = Entry(folder, TempName(getpid(), n));
        // Recorded before the folder is made: a signal right after it
        // appears must find it.
        g_temp.record = AddCleanup(g_temp.parentFd, name, true);
        if (MakeFolderAt(g_temp.parentFd, name) == 0) {
            g_temp.name = TempName(getpid(), n);
#if !defined(_WIN32)
            g_temp.fd = openat(g_temp.parentFd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (g_temp.fd >= 0 && fstat(g_temp.fd, &st) == 0) {
                g_temp.device = st.st_dev;
                g_temp.inode = st.st_ino;
            }
#endif
            return true;
        }
        const int failure = errno;
        DropCleanup(&g_temp.record);
        errno = failure;
        if (errno != EEXIST) break;
    }
    Fail(error, "cannot create a temporary folder in " + folder + ": ");
    const int failure = errno;  // for the caller, which may write in place instead
    if (g_temp.parentFd >= 0) close(g_temp.parentFd);
    g_temp.parentFd = -1;
    errno = failure;
    return false;
}

// ------------------------------------------------------------ POSIX kinds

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
    if (fd < 0 ||
        connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == 0)
        return fd;
    const int failure = errno;
    close(fd);
    errno = failure;
    return -1;
}

// The descriptor that /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and
// /proc/self/fd/N name, or -1. Such an OUT is the caller's own redirection:
// written through that descriptor, at its position and with its flags, as a
// shell does.
int NamedDescriptor(const std::string& path) {
    const char* const standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    for (int fd = 0; fd < 3; ++fd)
        if (path == standard[fd]) return fd;
    for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (path.size() > prefix.size() && path.size() <= prefix.size() + 9 &&
            path.compare(0, prefix.size(), prefix) == 0 &&
            path.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            return atoi(path.c_str() + prefix.size());
    }
    return -1;
}

// Moves `from` in the temporary folder to `to` in folder `at` unless `to`
// exists (false with errno EEXIST then).
bool MoveToNewName(const std::string& from, int at, const std::string& to) {
    if (renameat2(g_temp.fd, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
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
    return errno == ENOENT && renameat(g_temp.fd, from.c_str(), at, to.c_str()) == 0;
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
        // This user's own group stays.
    }
    // After the owner, whose change may have cleared bits of the mode.
    if (fchmod(to, st.st_mode & 07777) != 0) return false;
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
    return true;
}
#endif

// Hands what `stream` has collected to the system; false with *error set.
bool Flushed(OutputStream* stream, std::string* error) {
    if (stream->Flush()) return true;
    *error = stream->error();
    return false;
}

// Appends the file open as `source` to `stream`, and closes it.
bool CopyFileInto(int source, OutputStream* stream, std::string* error) {
    if (source < 0) return Fail(error, "cannot read the saved file: ");
    uint8_t block[64 * 1024];
    long long n;
    do {
        n = ReadSome(source, block, sizeof block);
    } while (n > 0 && stream->Write(block, static_cast<size_t>(n)));
    if (n < 0) Fail(error, "cannot read the saved file: ");
    if (n > 0) *error = stream->error();
    close(source);
    return n == 0;
}

}  // namespace

// ------------------------------------------------------------ PrivateTemp

bool PrivateTemp::Make(const std::string& fileName, std::string* error) {
    Remove();
#if defined(_WIN32)
    wchar_t base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    const std::string root = n > 0 && n <= MAX_PATH ? Utf8Name(base) : std::string(".\\");
    for (int attempt = 0; attempt < 1000 && folder_.empty(); ++attempt) {
        const std::string candidate =
            root + "xpmtool-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        if (MakeFolderAt(kHere, candidate) == 0)
            folder_ = candidate;
        else if (errno != EEXIST)
            break;
    }
#else
    const char* tmp = getenv("TMPDIR");
    const std::string root = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    std::string pattern = root + "/xpmtool-XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) folder_ = pattern;  // mode 700
#endif
    if (folder_.empty()) return Fail(error, "cannot create a temporary folder in " + root + ": ");
    path_ = Join(folder_, fileName);
    folderRecord_ = AddCleanup(kHere, folder_, true);
    fileRecord_ = AddCleanup(kHere, path_, false);
    return true;
}

void PrivateTemp::Remove() {
    if (!path_.empty()) RemoveAt(kHere, path_.c_str(), false);
    if (!folder_.empty()) RemoveAt(kHere, folder_.c_str(), true);
    DropCleanup(&fileRecord_);
    DropCleanup(&folderRecord_);
    path_.clear();
    folder_.clear();
}

// ------------------------------------------------------------ PrepareInput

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

// Copies `source` into `target`. The first bytes are judged before
// anything is kept, and the copy stops at the limit: an endless source, or
// one that is no image, fills neither memory nor TMPDIR.
bool CopyInput(int source, int target, std::string* error) {
    uint8_t block[64 * 1024];
    size_t held = 0;
    long long n = 1;
    // Gathered first, however few a read of a pipe gives.
    while (held < kSignatureBytes &&
           (n = ReadSome(source, block + held, kSignatureBytes - held)) > 0)
        held += static_cast<size_t>(n);
    if (n >= 0 && !LooksLikeAnImage(block, held)) {
        *error = "not an XPM, BMP or PNG file";
        return false;
    }
    uint64_t copied = 0;
    while (n >= 0) {
        if (copied + held > g_inputLimit) {
            *error = "the input is larger than the limit of " + std::to_string(g_inputLimit) +
                     " bytes for input that is not a regular file; --max-input-bytes raises it";
            return false;
        }
        if (!WriteAll(target, block, held, &copied))
            return Fail(error, "cannot make a temporary copy: ");
        if (n == 0) return true;
        n = ReadSome(source, block, sizeof block);
        held = n > 0 ? static_cast<size_t>(n) : 0;
    }
    return Fail(error, "cannot read: ");
}

}  // namespace

void SetInputCopyLimit(uint64_t limit) {
    g_inputLimit = limit;
}

bool PrepareInput(const std::string& in, PrivateTemp* copy, std::string* readPath,
                  std::string* error) {
    *readPath = in;
    int source = 0;
    if (in == "-") {
#if defined(_WIN32)
        _setmode(0, _O_BINARY);
#endif
    } else {
#if defined(_WIN32)
        return true;
#else
        struct stat st;
        if (stat(in.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return true;
        source = OpenAt(kHere, in, O_RDONLY);
        if (source < 0) return Fail(error, "cannot open: ");
#endif
    }
    bool ok = copy->Make("input", error);
    const int target = ok ? OpenAt(kHere, copy->path(), O_WRONLY | O_CREAT | O_EXCL, 0600) : -1;
    if (ok && target < 0) ok = Fail(error, "cannot make a temporary copy: ");
    ok = ok && CopyInput(source, target, error);
    if (target >= 0 && close(target) != 0 && ok) ok = Fail(error, "cannot make a temporary copy: ");
    if (source != 0) close(source);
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
    tempRecord_ = AddCleanup(g_temp.fd, g_temp.File(outName_), false);
    kind_ = Kind::kReplace;
    return true;
}

// Opens OUT as a shell's redirection would, without emptying it, so that the
// system applies its own rules (links, permissions) and says what OUT is.
// Sets kind_ to kDirect for what is written in place, and otherwise the
// folder and the name of the entry to replace.
bool PendingOutput::OpenOut(const std::string& out, std::string* error) {
    folder_ = FolderPart(out);
    realName_ = outName_;
#if defined(_WIN32)
    attributes_ = GetFileAttributesW(WideName(out).c_str());
    const bool present = attributes_ != INVALID_FILE_ATTRIBUTES;
    const bool folder = present && (attributes_ & FILE_ATTRIBUTE_DIRECTORY);
    // A read-only file is refused, as the system refuses to open it for
    // writing (an emulator running as root may not).
    if (present && (attributes_ & FILE_ATTRIBUTE_READONLY) && !folder) {
        errno = EACCES;
        return Fail(error, "cannot write: ");
    }
    outFd_ = OpenAt(kHere, out, O_WRONLY);
    if (outFd_ < 0 && errno == ENOENT) return true;  // a new name
    if (outFd_ < 0 && folder) errno = EISDIR;
    if (outFd_ < 0) return Fail(error, "cannot write: ");
    // The console, NUL, a pipe: written in place.
    const bool regular =
        GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(outFd_))) == FILE_TYPE_DISK;
#else
    const int named = NamedDescriptor(out);
    if (named >= 0) {
        outFd_ = fcntl(named, F_DUPFD_CLOEXEC, 3);
        kind_ = Kind::kDirect;
        return outFd_ >= 0 || Fail(error, "cannot write: ");
    }
    folderFd_ = OpenFolder(AT_FDCWD, folder_);
    if (folderFd_ < 0) return Fail(error, "cannot write: ");
    struct stat st;
    // A new name: the finished file is moved to it by Commit.
    if (fstatat(folderFd_, realName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return true;
    outFd_ = OpenAt(kHere, out, O_WRONLY);
    if (outFd_ < 0 && errno == ENOENT) {
        // A dangling link: the file it names is made, where the system's
        // rules for links allow it.
        outFd_ = OpenAt(kHere, out, O_WRONLY | O_CREAT);
        created_ = outFd_ >= 0;
    }
    if (outFd_ < 0 && errno == ENXIO) {
        if (stat(out.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            outFd_ = ConnectToSocket(out);
        else
            errno = ENXIO;
    }
    if (outFd_ < 0 || fstat(outFd_, &st) != 0) return Fail(error, "cannot write: ");
    // A device, a FIFO (whose reader the open waited for), a socket: in place.
    const bool regular = S_ISREG(st.st_mode);
#endif
    if (!regular) {
        kind_ = Kind::kDirect;
        return true;
    }
#if !defined(_WIN32)
    device_ = st.st_dev;
    inode_ = st.st_ino;
    if (!LocateEntry(error)) return false;
    if (created_) createdRecord_ = AddCleanup(folderFd_, realName_, false);
#endif
    return true;
}

#if !defined(_WIN32)
// Moves folderFd_, folder_ and realName_ from OUT's own entry to that of
// OUT's regular file (device_, inode_) where it differs (OUT is a link): where the
// system says the file is (/proc/self/fd/N), or, where it cannot say (a
// path longer than it shows, no /proc) or its answer does not hold the
// file, where the links lead one after the other. The entry found is that
// very file's or none is.
bool PendingOutput::LocateEntry(std::string* error) {
    if (EntryIs(folderFd_, realName_, device_, inode_)) return true;
    char path[PATH_MAX + 1];
    const std::string self = "/proc/self/fd/" + std::to_string(outFd_);
    ssize_t n = readlink(self.c_str(), path, PATH_MAX);
    if (n > 0 && path[0] == '/') {
        const std::string target(path, static_cast<size_t>(n));
        const int fd = OpenFolder(AT_FDCWD, FolderPart(target));
        if (fd >= 0 && EntryIs(fd, NamePart(target), device_, inode_)) {
            close(folderFd_);
            folderFd_ = fd;
            folder_ = FolderPart(target);
            realName_ = NamePart(target);
            return true;
        }
        if (fd >= 0) close(fd);
    }
    for (int hop = 0; hop < 40; ++hop) {
        n = readlinkat(folderFd_, realName_.c_str(), path, PATH_MAX);
        if (n <= 0) break;
        const std::string link(path, static_cast<size_t>(n));
        const int at = link[0] == '/' ? AT_FDCWD : folderFd_;
        const int fd = OpenFolder(at, FolderPart(link));
        if (fd < 0) break;
        close(folderFd_);
        folderFd_ = fd;
        folder_ = at == AT_FDCWD ? FolderPart(link) : Join(folder_, FolderPart(link));
        realName_ = NamePart(link);
        if (EntryIs(folderFd_, realName_, device_, inode_)) return true;
    }
    *error = "cannot write: cannot tell which folder holds the file the link leads to";
    return false;
}
#endif

OutputStream* PendingOutput::Stream(std::string* error) {
    if (stream_) return stream_.get();
    if (kind_ == Kind::kNone) {
        *error = "no output was prepared";
        return nullptr;
    }
    int fd = outFd_;
    if (kind_ != Kind::kDirect) {
        if (kind_ == Kind::kInPlace) {
            if (!spool_.Make(outName_, error)) return nullptr;
            tempFd_ = OpenAt(kHere, spool_.path(), O_WRONLY | O_CREAT | O_TRUNC);
        } else {
            tempFd_ = OpenAt(g_temp.fd, g_temp.File(outName_), O_WRONLY | O_CREAT | O_TRUNC);
            tempMade_ = true;
        }
        if (tempFd_ < 0) {
            Fail(error, "cannot create: ");
            return nullptr;
        }
        fd = tempFd_;
    }
    try {
        stream_ = std::make_unique<OutputStream>(fd, kind_ == Kind::kDirect);
    } catch (const std::bad_alloc&) {
        *error = "not enough memory for the output buffer";
    }
    return stream_.get();
}

bool PendingOutput::SavePath(std::string* path, std::string* error) {
    if (kind_ == Kind::kReplace) {
        tempMade_ = true;
        *path = Join(g_temp.Path(), outName_);
#if !defined(_WIN32)
        // Through the open folder where the system has /proc, whatever the
        // folder's path.
        static const bool procFolders = access("/proc/self/fd", X_OK) == 0;
        if (procFolders) *path = "/proc/self/fd/" + std::to_string(g_temp.fd) + "/" + outName_;
#endif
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
    if (kind_ == Kind::kDirect) {
        OutputStream* stream = Stream(error);
        if (stream == nullptr) return false;
        bool ok = true;
        // The module's file, copied in order.
        if (!spool_.path().empty())
            ok = CopyFileInto(OpenAt(kHere, spool_.path(), O_RDONLY), stream, error);
        spool_.Remove();
        return ok && Flushed(stream, error);
    }
    bool ok = !stream_ || Flushed(stream_.get(), error);
    stream_.reset();
    if (tempFd_ >= 0 && close(tempFd_) != 0 && ok) ok = Fail(error, "cannot write: ");
    tempFd_ = -1;
    if (ok && kind_ == Kind::kInPlace)
        ok = WriteOver(OpenAt(kHere, spool_.path(), O_RDONLY), error);
    else if (ok)
        ok = Replace(error);
    Discard();
    return ok;
}

// The finished file, open as `source`, written over OUT's own content;
// closes `source`.
bool PendingOutput::WriteOver(int source, std::string* error) {
    if (source < 0) return Fail(error, "cannot read the saved file: ");
    if (ftruncate(outFd_, 0) != 0 || lseek(outFd_, 0, SEEK_SET) != 0) {
        Fail(error, "cannot write: ");
        close(source);
        return false;
    }
    OutputStream stream(outFd_, true);
    if (!CopyFileInto(source, &stream, error) || !Flushed(&stream, error)) return false;
    if (!SyncFile(outFd_)) return Fail(error, "cannot write: ");
    created_ = false;
    return true;
}

// The finished file, flushed to storage, given OUT's mode, owner and
// attributes, and moved over OUT's entry.
bool PendingOutput::Replace(std::string* error) {
    // A file that replaces another reaches storage before the move, so that
    // a crash leaves the old one or the new one; a new file, as any program's.
    const bool replacing = outFd_ >= 0 && !created_;
    const std::string finished = g_temp.File(outName_);
    if (outFd_ >= 0) {
        const int fd = OpenAt(g_temp.fd, finished, kReadBack);
        bool ok = fd >= 0 && (!replacing || SyncFile(fd));
        if (!ok) Fail(error, "cannot write: ");
#if !defined(_WIN32)
        if (ok && !CarryOver(outFd_, fd))
            ok = Fail(error, "cannot give the new file the old one's mode: ");
#endif
        if (fd >= 0 && close(fd) != 0 && ok) ok = Fail(error, "cannot write: ");
        if (!ok) return false;
    }
#if defined(_WIN32)
    // Windows replaces no file that is open.
    if (outFd_ >= 0) {
        const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        SetFileAttributesW(WideName(finished).c_str(), attributes_ & kept);
        close(outFd_);
        outFd_ = -1;
    }
    const bool moved =
        MoveFileExW(WideName(finished).c_str(), WideName(Join(folder_, realName_)).c_str(),
                    (replacing ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH) != 0;
    const DWORD code = moved ? 0 : GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
        errno = EACCES;
    } else if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
        errno = EEXIST;
    } else if (code != 0) {
        *error = "cannot put the finished file in place: Windows error " + std::to_string(code);
        return false;
    }
#else
    const bool moved =
        outFd_ < 0 ? MoveToNewName(finished, folderFd_, realName_)
                   : renameat(g_temp.fd, finished.c_str(), folderFd_, realName_.c_str()) == 0;
#endif
    if (!moved) {
        // A new name that something has taken meanwhile is not followed, nor
        // replaced.
        if (!replacing && errno == EEXIST) {
            *error =
                "cannot put the finished file in place: something else has taken its name "
                "meanwhile, left as it is";
            return false;
        }
        // A folder where the move is not permitted (sticky, the file of
        // another owner, on POSIX): written over, as `>` writes it.
        if (errno == EPERM && replacing)
            return WriteOver(OpenAt(g_temp.fd, finished, O_RDONLY), error);
        return Fail(error, "cannot put the finished file in place: ");
    }
    created_ = false;
    tempMade_ = false;
    DropCleanup(&tempRecord_);
    DropCleanup(&createdRecord_);
#if !defined(_WIN32)
    if (replacing && fsync(folderFd_) != 0)
        return Fail(error, "the file is in place, but its folder could not be flushed: ");
#endif
    return true;
}

void PendingOutput::Discard() {
    stream_.reset();
    if (tempFd_ >= 0) close(tempFd_);
    tempFd_ = -1;
    spool_.Remove();
    if (tempMade_) RemoveAt(g_temp.fd, g_temp.File(outName_).c_str(), false);
    tempMade_ = false;
    DropCleanup(&tempRecord_);
#if !defined(_WIN32)
    // The empty file Create made through a dangling link, while it is still
    // that file.
    struct stat st;
    if (created_ && fstatat(folderFd_, realName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == device_ && st.st_ino == inode_ && st.st_size == 0)
        unlinkat(folderFd_, realName_.c_str(), 0);
#endif
    DropCleanup(&createdRecord_);
    if (folderFd_ >= 0) close(folderFd_);
    folderFd_ = -1;
    if (ownsOutFd_ && outFd_ >= 0) close(outFd_);
    outFd_ = -1;
    ownsOutFd_ = created_ = false;
    kind_ = Kind::kNone;
}

void LookUpAhead(const std::string& out) {
#if !defined(_WIN32)
    struct stat st;
    lstat(out.c_str(), &st);
#else
    (void)out;
#endif
}

void RemoveLeftoversOf(long long pid, const std::string& out) {
#if !defined(_WIN32)
    const int at = OpenFolder(AT_FDCWD, FolderPart(out));
    for (int n = 0; at >= 0 && n < kTempNames; ++n) {
        const std::string name = TempName(pid, n);
        const int folder =
            openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        // What the process left there is the file it was finishing.
        if (folder >= 0 && fstat(folder, &st) == 0 && st.st_uid == geteuid()) {
            unlinkat(folder, NamePart(out).c_str(), 0);
            unlinkat(at, name.c_str(), AT_REMOVEDIR);
        }
        if (folder >= 0) close(folder);
    }
    if (at >= 0) close(at);
#else
    (void)pid;
    (void)out;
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
