/*
 * Wraps the operating system's file calls in one interface, written once for Win32 and once for
 * POSIX, with _WIN32 choosing between them. A LodFile owns one handle: an opening function fills
 * it, reads and writes pass their own offset instead of relying on a file position, and close or a
 * move leaves INVALID behind. The free functions replace and remove files and create folders, and
 * a LodBuildLock keeps a second holder out for as long as it lives. Most failures are thrown
 * through _fail with the path and system code; the noexcept helpers return a flag or ignore them.
 */
#include "lod/cache_os.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/os_error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ovr {
namespace {

// The code comes in as an argument, so it is read before the string building here can make calls
// that change it.
[[noreturn]] void _fail(const std::filesystem::path& path, const char* what, long long code) {
    throw_os_error(path.string() + ": " + what, code);
}

#ifdef _WIN32
HANDLE _h(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}
long long _last() {
    return static_cast<long long>(GetLastError());
}
#else
int _fd(std::intptr_t h) {
    return static_cast<int>(h);
}
// Only meaningful directly after the failed call; a later library call may overwrite errno.
long long _last() {
    return errno;
}
#endif

// Reads or writes move at most this much at once (a Win32 call takes a 32-bit count).
constexpr std::size_t MAX_IO = std::size_t{1} << 30;

}  // namespace

LodFile::~LodFile() {
    close();
}

// The source is left with INVALID, so only one of the two objects closes the handle.
LodFile::LodFile(LodFile&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID)), path_(std::move(other.path_)) {}

LodFile& LodFile::operator=(LodFile&& other) noexcept {
    // Without this test a self-move would close the very handle it is meant to keep.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, INVALID);
        path_ = std::move(other.path_);
    }
    return *this;
}

#ifdef _WIN32

LodFile LodFile::open_read(const std::filesystem::path& path) {
    // Shared for deletion too: a rebuild may replace the file while a renderer reads it.
    const HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) _fail(path, "cannot open", _last());
    LodFile f;
    f.handle_ = reinterpret_cast<std::intptr_t>(h);
    f.path_ = path;
    return f;
}

namespace {

// CREATE_NEW fails when the name exists, so an existing file is never overwritten. While the
// handle is open others may read, rename or delete the file, but not open it for writing.
std::intptr_t _create(const std::filesystem::path& path, DWORD flags) {
    const HANDLE h =
        CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) _fail(path, "cannot create", _last());
    return reinterpret_cast<std::intptr_t>(h);
}

}  // namespace

LodFile LodFile::create_new(const std::filesystem::path& path) {
    LodFile f;
    f.handle_ = _create(path, FILE_ATTRIBUTE_NORMAL);
    f.path_ = path;
    return f;
}

LodFile LodFile::create_temporary(const std::filesystem::path& path) {
    LodFile f;
    // The system deletes the file when its last handle closes, even if the process dies; the
    // temporary attribute asks it to keep the data in memory where it can.
    f.handle_ = _create(path, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
    f.path_ = path;
    return f;
}

std::uint64_t LodFile::size() const {
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(_h(handle_), &n)) _fail(path_, "cannot read its size", _last());
    return static_cast<std::uint64_t>(n.QuadPart);
}

void LodFile::read_at(std::uint64_t offset, void* to, std::size_t n) const {
    auto* p = static_cast<char*>(to);
    while (n > 0) {
        OVERLAPPED at{};
        // The 64-bit offset travels as two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh
        // 1.
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min(n, MAX_IO));
        if (!ReadFile(_h(handle_), p, want, &got, &at)) {
            // Reading at or past the end with an explicit offset fails with this code instead of
            // returning zero bytes; both cases must end in the same error below.
            if (GetLastError() == ERROR_HANDLE_EOF)
                got = 0;
            else
                _fail(path_, "cannot read", _last());
        }
        // The caller gets all n bytes or an exception, after which the buffer may be partly
        // filled.
        if (got == 0) throw Error(path_.string() + ": cannot read: the file ends early");
        p += got, offset += got, n -= got;
    }
}

void LodFile::write_at(std::uint64_t offset, const void* from, std::size_t n) {
    const auto* p = static_cast<const char*>(from);
    while (n > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min(n, MAX_IO));
        // A write that moves nothing counts as a failure, since the loop would otherwise never
        // advance.
        if (!WriteFile(_h(handle_), p, want, &put, &at) || put == 0)
            _fail(path_, "cannot write", _last());
        p += put, offset += put, n -= put;
    }
}

// Only a hint on any platform, so doing nothing here changes no result.
void LodFile::write_behind(std::uint64_t, std::uint64_t) noexcept {}

void LodFile::flush() {
    if (!FlushFileBuffers(_h(handle_))) _fail(path_, "cannot flush", _last());
}

void LodFile::close() {
    if (handle_ == INVALID) return;
    CloseHandle(_h(handle_));
    handle_ = INVALID;
}

// Does not return until the move has reached the disk. Both paths must be on one volume, because
// copying across volumes is not requested.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.wstring().c_str(), to.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        _fail(to, "cannot replace", _last());
}

// True means the name is gone, so a file or folder that was missing already counts as success.
bool remove_file(const std::filesystem::path& path) noexcept {
    if (DeleteFileW(path.wstring().c_str())) return true;
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

void create_folder(const std::filesystem::path& path) {
    if (!CreateDirectoryW(path.wstring().c_str(), nullptr)) _fail(path, "cannot create", _last());
}

void raise_open_file_limit() noexcept {}

std::optional<LodBuildLock> LodBuildLock::try_take(const std::filesystem::path& path) {
    // Opened without sharing, so that no one else can open it while it is held, and deleted by
    // the system when its handle closes, also when the process is killed.
    const HANDLE h =
        CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED) {
            // Access is also denied while a file marked for deletion is still open elsewhere;
            // a folder that forbids the file shows up when the temporary is created.
            return std::nullopt;
        }
        _fail(path, "cannot create the lock file", static_cast<long long>(e));
    }
    return LodBuildLock(reinterpret_cast<std::intptr_t>(h), path);
}

// -1 marks a lock that was moved from. Closing the handle also deletes the file, as it was opened
// with delete-on-close.
LodBuildLock::~LodBuildLock() {
    if (handle_ != -1) CloseHandle(_h(handle_));
}

std::optional<std::filesystem::path> user_cache_folder() {
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == 0) return std::nullopt;
    return std::filesystem::path(local) / "overlay_renderer";
}

#else

LodFile LodFile::open_read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) _fail(path, "cannot open", _last());
    LodFile f;
    f.handle_ = fd;
    f.path_ = path;
    return f;
}

// O_EXCL makes an existing name an error instead of opening that file. O_CLOEXEC keeps the
// descriptor out of programs started later.
LodFile LodFile::create_new(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) _fail(path, "cannot create", _last());
    LodFile f;
    f.handle_ = fd;
    f.path_ = path;
    return f;
}

// Closing does not delete the file here, so whoever creates it must also remove it.
LodFile LodFile::create_temporary(const std::filesystem::path& path) {
    return create_new(path);
}

std::uint64_t LodFile::size() const {
    struct stat st {};
    if (::fstat(_fd(handle_), &st) != 0) _fail(path_, "cannot read its size", _last());
    return static_cast<std::uint64_t>(st.st_size);
}

void LodFile::read_at(std::uint64_t offset, void* to, std::size_t n) const {
    auto* p = static_cast<char*>(to);
    while (n > 0) {
        const ssize_t got =
            ::pread(_fd(handle_), p, std::min(n, MAX_IO), static_cast<off_t>(offset));
        if (got < 0) {
            // A signal arrived before any byte was read; nothing has advanced, so the same request
            // is repeated.
            if (errno == EINTR) continue;
            _fail(path_, "cannot read", _last());
        }
        if (got == 0) throw Error(path_.string() + ": cannot read: the file ends early");
        p += got, offset += static_cast<std::uint64_t>(got), n -= static_cast<std::size_t>(got);
    }
}

void LodFile::write_at(std::uint64_t offset, const void* from, std::size_t n) {
    const auto* p = static_cast<const char*>(from);
    while (n > 0) {
        const ssize_t put =
            ::pwrite(_fd(handle_), p, std::min(n, MAX_IO), static_cast<off_t>(offset));
        // A short write is no error: if 60 of 100 bytes go out, the next round writes the other 40
        // at offset + 60.
        if (put < 0) {
            if (errno == EINTR) continue;
            _fail(path_, "cannot write", _last());
        }
        p += put, offset += static_cast<std::uint64_t>(put), n -= static_cast<std::size_t>(put);
    }
}

// Starts writing the range to disk without waiting, which leaves less for flush to do. It promises
// nothing about durability, so flush is still needed, and its result is ignored.
void LodFile::write_behind(std::uint64_t offset, std::uint64_t n) noexcept {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    ::sync_file_range(_fd(handle_), static_cast<off_t>(offset), static_cast<off_t>(n),
                      SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)n;
#endif
}

void LodFile::flush() {
    if (::fsync(_fd(handle_)) != 0) _fail(path_, "cannot flush", _last());
}

void LodFile::close() {
    if (handle_ == INVALID) return;
    ::close(_fd(handle_));
    handle_ = INVALID;
}

// The rename swaps the name in one step, so a reader opens either the old file or the new one;
// both must be on the same file system. The content of the new file is not synced here, so flush
// it first.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) _fail(to, "cannot replace", _last());
    // The rename itself reaches the disk with the folder's entry.
    const int dir =
        ::open(to.parent_path().empty() ? "." : to.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
    // The rename has already taken effect, so a folder that cannot be opened is not reported as a
    // failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool remove_file(const std::filesystem::path& path) noexcept {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Makes one level only: a missing parent or an existing folder throws.
void create_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0) _fail(path, "cannot create", _last());
}

void raise_open_file_limit() noexcept {
    rlimit limit{};
    // A process may raise its soft limit up to the hard one without privileges: with 1024 and 4096
    // it becomes 4096. On failure the old limit stays.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<LodBuildLock> LodBuildLock::try_take(const std::filesystem::path& path) {
    // The holder removes the file before it lets go; whoever locked the file meanwhile holds a
    // lock on a name that is gone, sees that, and tries again on the new file.
    for (;;) {
        // No O_EXCL: a file left by a killed process is simply reused, because the lock lies in
        // flock, which the system drops with the descriptor, and not in the file's existence.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) _fail(path, "cannot create the lock file", _last());
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved first, as close may change errno.
            const int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK || e == EINTR) return std::nullopt;
            _fail(path, "cannot lock", e);
        }
        struct stat held {
        }, named{};
        // Device and inode together identify a file. If we locked inode 10 but the path now leads
        // to inode 11, or to nothing, the lock guards nothing and the loop starts over.
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            return LodBuildLock(fd, path);
        ::close(fd);
    }
}

LodBuildLock::~LodBuildLock() {
    // Unlink must come before close. The other way round, a newcomer could lock the file in
    // between and then lose its name to our unlink, letting a third process lock a fresh file
    // beside it.
    if (handle_ == -1) return;
    ::unlink(path_.c_str());
    ::close(_fd(handle_));
}

std::optional<std::filesystem::path> user_cache_folder() {
    // A relative XDG_CACHE_HOME is ignored, as the XDG rules ask, and HOME is tried next. The
    // folder is only named here, not created.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/')
        return std::filesystem::path(xdg) / "overlay_renderer";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0)
        return std::filesystem::path(home) / ".cache" / "overlay_renderer";
    return std::nullopt;
}

#endif

// The source gets -1, so its destructor neither removes the lock file nor closes the handle now
// held here.
LodBuildLock::LodBuildLock(LodBuildLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

}  // namespace ovr
