// MappedFile on Windows: read-only views of a file mapping, VIEW_BYTES each, side by side in one
// stretch of addresses, so that a view the reader is done with can be unmapped on its own. (POSIX
// systems: mapped_file.cpp.)
//
// Why views: Windows cannot unmap part of a view, and of the calls that are documented to take
// pages out of the working set, Wine (where the tests run) implements none for a file view
// (VirtualUnlock returns TRUE and leaves the pages resident; OfferVirtualMemory and
// DiscardVirtualMemory are missing, and are for private memory anyway). Unmapping a view is what
// gives its pages back on both.
//
// A file that cannot be mapped is read as the readers touch it (FileReads, below).
#include <windows.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/os_error.h"
#include "base/parallel.h"
#include "cloud/mapped_file.h"
#include "cloud/progress.h"

static_assert(sizeof(std::size_t) == 8, "a 64-bit process: the whole file has addresses");

namespace ovr {
namespace {

// Views are placed in a stretch of addresses that was free a moment before; another thread may
// take part of it meanwhile, and then the placement starts again elsewhere, this many times.
constexpr int PLACEMENT_TRIES = 8;

std::size_t _allocation_unit() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwAllocationGranularity;
}

[[noreturn]] void _fail_open(const std::filesystem::path& path, const std::string& reason) {
    throw Error(path.string() + ": cannot open: " + reason);
}

struct PrefetchRange {  // WIN32_MEMORY_RANGE_ENTRY
    void* address;
    SIZE_T bytes;
};
using PrefetchFn = BOOL(WINAPI*)(HANDLE, ULONG_PTR, PrefetchRange*, ULONG);

// PrefetchVirtualMemory, looked up at run time (older systems lack it), and as the process starts:
// the lookup waits for the system's loader, which a library loading on another thread holds (the
// renderer starts its windowing while the cloud loads).
const PrefetchFn g_prefetch = reinterpret_cast<PrefetchFn>(reinterpret_cast<void*>(
    GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "PrefetchVirtualMemory")));

// When every byte is about to be read, the mapped file is brought in first, in large steps that
// the progress lines count ("mapping", as in the POSIX build): the system is asked to read the
// next step ahead (PrefetchVirtualMemory) while the current one is touched page by page, on the
// pool's threads. The readers then find the pages in memory, and a file not in the system's cache
// yet is read in large sequential requests rather than a page fault at a time from every reading
// thread.
void _populate(const std::uint8_t* bytes, std::size_t size) {
    const PrefetchFn prefetch = g_prefetch;
    constexpr std::size_t STEP = std::size_t{64} << 20;
    constexpr std::size_t PART = std::size_t{4} << 20;  // a step's share for one thread
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    const std::size_t page = info.dwPageSize;
    const auto ask = [&](std::size_t at) {
        if (prefetch == nullptr || at >= size) return;
        PrefetchRange r{const_cast<std::uint8_t*>(bytes + at), std::min(STEP, size - at)};
        prefetch(GetCurrentProcess(), 1, &r, 0);  // a hint: a refusal only costs the speed
    };
    _progress_bytes("mapping", size);
    ask(0);
    for (std::size_t at = 0; at < size; at += STEP) {
        ask(at + STEP);
        const std::size_t end = std::min(size, at + STEP);
        run_parts((end - at + PART - 1) / PART, 0, [&](std::size_t p) {
            const std::size_t from = at + p * PART;
            const std::size_t to = std::min(end, from + PART);
            std::uint8_t sum = 0;
            for (std::size_t i = from; i < to; i += page)
                sum += *static_cast<const volatile std::uint8_t*>(bytes + i);
            (void)sum;
        });
        _progress_add(end - at);
    }
}

// The reason an open failed, in the POSIX build's words where the meaning is the same.
std::string _open_reason(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
            return "Permission denied";
        default:
            return os_error_text(static_cast<long long>(code));
    }
}

// The bytes of a file that cannot be mapped, read when a reader first touches them.
//
// The readers see one read-only view of a section backed by the paging file (committed, so the
// system has promised the room, but no memory is used before a page is written). Its pages start
// inaccessible; a reader's first touch of a piece (PIECE_BYTES) faults, and a vectored exception
// handler reads that piece from the file into a second, writable view of the same section, then
// opens the piece for reading and lets the reader go on. Other threads that touch the piece
// meanwhile fault too and wait for it. No more than HELD_BYTES of pieces are held: beyond that,
// and for `release`, a piece is closed again and its pages are given up, and a later touch reads
// it again. Each read is one ReadFile of at most one piece.
class FileReads {
  public:
    static constexpr std::size_t PIECE_BYTES = MappedFile::PIECE_BYTES;
    static constexpr std::size_t HELD_BYTES = std::size_t{256} << 20;

    FileReads(HANDLE file, std::size_t size) : file_(file), size_(size) {}
    ~FileReads();
    FileReads(const FileReads&) = delete;
    FileReads& operator=(const FileReads&) = delete;

    // Makes the section and its views; returns 0 or the error of the call that failed.
    DWORD start();
    const std::uint8_t* bytes() const { return seen_; }
    // Gives up the pieces wholly inside [from, to).
    void release(std::size_t from, std::size_t to);

  private:
    static LONG CALLBACK _on_exception(EXCEPTION_POINTERS* e);
    bool owns(const void* p) const { return p >= seen_ && p < seen_ + size_; }
    // Fills the piece at `p` unless another thread has; false when the file cannot be read.
    bool fill(const std::uint8_t* p);
    void close_piece(std::size_t piece);
    std::size_t piece_bytes(std::size_t piece) const {
        return std::min(PIECE_BYTES, size_ - piece * PIECE_BYTES);
    }

    // Every FileReads alive, for the handler, and the lock that serialises the fills of them all.
    static std::mutex lock_;
    static std::vector<FileReads*> alive_;
    static void* handler_;

    HANDLE file_;
    std::size_t size_;
    HANDLE section_ = nullptr;
    std::uint8_t* seen_ = nullptr;    // the readers' view
    std::uint8_t* filled_ = nullptr;  // the view the pieces are read into
    std::vector<bool> open_;          // whether each piece is readable
    std::deque<std::size_t> held_;    // the open pieces, oldest first
};

std::mutex FileReads::lock_;
std::vector<FileReads*> FileReads::alive_;
void* FileReads::handler_ = nullptr;

DWORD FileReads::start() {
    const auto size = static_cast<std::uint64_t>(size_);
    section_ =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                           static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
    if (section_ == nullptr) return GetLastError();
    seen_ = static_cast<std::uint8_t*>(MapViewOfFile(section_, FILE_MAP_READ, 0, 0, size_));
    if (seen_ == nullptr) return GetLastError();
    filled_ = static_cast<std::uint8_t*>(MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, size_));
    if (filled_ == nullptr) return GetLastError();
    DWORD before = 0;
    if (!VirtualProtect(seen_, size_, PAGE_NOACCESS, &before)) return GetLastError();
    open_.assign((size_ + PIECE_BYTES - 1) / PIECE_BYTES, false);
    const std::lock_guard hold(lock_);
    if (alive_.empty()) {
        handler_ = AddVectoredExceptionHandler(1, &FileReads::_on_exception);
        if (handler_ == nullptr) return GetLastError();
    }
    alive_.push_back(this);
    return 0;
}

FileReads::~FileReads() {
    {
        const std::lock_guard hold(lock_);
        const auto it = std::find(alive_.begin(), alive_.end(), this);
        if (it != alive_.end()) {
            alive_.erase(it);
            if (alive_.empty() && handler_ != nullptr) {
                RemoveVectoredExceptionHandler(handler_);
                handler_ = nullptr;
            }
        }
    }
    if (filled_ != nullptr) UnmapViewOfFile(filled_);
    if (seen_ != nullptr) UnmapViewOfFile(seen_);
    if (section_ != nullptr) CloseHandle(section_);
}

LONG CALLBACK FileReads::_on_exception(EXCEPTION_POINTERS* e) {
    const EXCEPTION_RECORD& r = *e->ExceptionRecord;
    if (r.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r.NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const auto* p = reinterpret_cast<const std::uint8_t*>(r.ExceptionInformation[1]);
    const std::lock_guard hold(lock_);
    for (FileReads* f : alive_) {
        // A file that cannot be read (any more) faults on, as a mapped file's failed page does.
        if (f->owns(p))
            return f->fill(p) ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

bool FileReads::fill(const std::uint8_t* p) {
    const std::size_t piece = static_cast<std::size_t>(p - seen_) / PIECE_BYTES;
    if (open_[piece]) return true;
    const std::size_t at = piece * PIECE_BYTES;
    const std::size_t n = piece_bytes(piece);
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at));
    where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
    DWORD got = 0;
    if (!ReadFile(file_, filled_ + at, static_cast<DWORD>(n), &got, &where) || got != n)
        return false;
    DWORD before = 0;
    if (!VirtualProtect(seen_ + at, n, PAGE_READONLY, &before)) return false;
    open_[piece] = true;
    held_.push_back(piece);
    while (held_.size() * PIECE_BYTES > HELD_BYTES) {
        const std::size_t oldest = held_.front();
        held_.pop_front();
        close_piece(oldest);
    }
    return true;
}

void FileReads::close_piece(std::size_t piece) {
    if (!open_[piece]) return;
    const std::size_t at = piece * PIECE_BYTES;
    const std::size_t n = piece_bytes(piece);
    DWORD before = 0;
    // Closed first, so that a reader still in it faults and waits for it to be read again.
    VirtualProtect(seen_ + at, n, PAGE_NOACCESS, &before);
    open_[piece] = false;
    // The contents are of no more interest: the system may take the pages without writing
    // them to the paging file (MEM_RESET), and they leave the working set now (VirtualUnlock of
    // pages that are not locked).
    VirtualAlloc(filled_ + at, n, MEM_RESET, PAGE_READWRITE);
    VirtualUnlock(filled_ + at, n);
}

void FileReads::release(std::size_t from, std::size_t to) {
    const std::lock_guard hold(lock_);
    for (std::size_t piece = (from + PIECE_BYTES - 1) / PIECE_BYTES;
         piece < open_.size() && piece * PIECE_BYTES + piece_bytes(piece) <= to; ++piece) {
        if (!open_[piece]) continue;
        close_piece(piece);
        held_.erase(std::find(held_.begin(), held_.end(), piece));
    }
}

}  // namespace

struct MappedFile::System {
    struct View {
        std::size_t offset = 0;
        std::size_t size = 0;
        bool mapped = false;
        bool held = false;  // unmapped, its addresses reserved so that nothing else lands there
        std::vector<std::pair<std::size_t, std::size_t>> released;  // merged [from, to) ranges
    };

    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    std::size_t size = 0;
    std::uint8_t* base = nullptr;
    bool one_view = false;  // the views could not be placed: the whole file in one view
    std::vector<View> views;
    std::mutex lock;                   // guards the views
    std::unique_ptr<FileReads> reads;  // a file that cannot be mapped

    ~System() {
        unmap_all();
        if (mapping != nullptr) CloseHandle(mapping);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }

    void split_into_views() {
        for (std::size_t at = 0; at < size; at += VIEW_BYTES)
            views.push_back({at, std::min(VIEW_BYTES, size - at), false, false, {}});
    }

    bool map_view(View& v) {
        const auto offset = static_cast<std::uint64_t>(v.offset);
        void* p = MapViewOfFileEx(mapping, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                                  static_cast<DWORD>(offset), v.size, base + v.offset);
        v.mapped = p != nullptr;
        return v.mapped;
    }

    // Maps every view side by side, or the whole file as one view when they cannot be placed.
    // Returns 0 or the error of the last failed call.
    DWORD map_all() {
        const std::size_t unit = _allocation_unit();
        const std::size_t stretch = (size + unit - 1) / unit * unit;
        for (int attempt = 0; attempt < PLACEMENT_TRIES; ++attempt) {
            void* free_stretch = VirtualAlloc(nullptr, stretch, MEM_RESERVE, PAGE_NOACCESS);
            if (free_stretch == nullptr) break;
            VirtualFree(free_stretch, 0, MEM_RELEASE);
            base = static_cast<std::uint8_t*>(free_stretch);
            if (std::all_of(views.begin(), views.end(), [&](View& v) { return map_view(v); }))
                return 0;
            const DWORD err = GetLastError();
            unmap_all();
            // Anything but addresses taken meanwhile (a section that refuses views) is final.
            if (err != ERROR_INVALID_ADDRESS) return err;
        }
        void* whole = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
        if (whole == nullptr) return GetLastError();
        base = static_cast<std::uint8_t*>(whole);
        one_view = true;
        return 0;
    }

    void unmap_all() {
        if (one_view) {
            UnmapViewOfFile(base);
            one_view = false;
        }
        for (View& v : views) {
            if (v.mapped) UnmapViewOfFile(base + v.offset);
            if (v.held) VirtualFree(base + v.offset, 0, MEM_RELEASE);
            v.mapped = v.held = false;
            v.released.clear();
        }
    }

    // Notes [from, to) of view `v` as released; unmaps the view once all of it is.
    void release(View& v, std::size_t from, std::size_t to) {
        auto& r = v.released;
        r.emplace_back(from, to);
        std::sort(r.begin(), r.end());
        std::size_t kept = 0;
        for (std::size_t i = 1; i < r.size(); ++i) {
            if (r[i].first <= r[kept].second)
                r[kept].second = std::max(r[kept].second, r[i].second);
            else
                r[++kept] = r[i];
        }
        r.resize(kept + 1);
        if (!v.mapped || r.front().first > v.offset || r.front().second < v.offset + v.size) return;
        UnmapViewOfFile(base + v.offset);
        v.mapped = false;
        v.held = VirtualAlloc(base + v.offset, v.size, MEM_RESERVE, PAGE_NOACCESS) != nullptr;
    }
};

namespace {

// The file's size now, or 0 with the error in `err`.
std::uint64_t _file_size(HANDLE file, DWORD& err) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size)) return static_cast<std::uint64_t>(size.QuadPart);
    err = GetLastError();
    return 0;
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path, Reading reading, bool map)
    : system_(std::make_unique<System>()) {
    System& s = *system_;
    // Shared as POSIX files are: others may read, write, rename or delete it meanwhile.
    s.file = CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (s.file == INVALID_HANDLE_VALUE) _fail_open(path, _open_reason(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(s.file, &info)) _fail_open(path, _open_reason(GetLastError()));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        GetFileType(s.file) != FILE_TYPE_DISK) {
        _fail_open(path, "not a regular file");
    }
    if (info.nFileSizeHigh == 0 && info.nFileSizeLow == 0) return;  // a section of it is refused

    DWORD err = 0;
    if (map) {
        // A section of the file as it is now; from then on the file cannot be cut shorter than
        // the section, so the size measured after it holds every view, and no view ever reaches
        // past the end. (A file that grew in between has views the section refuses: it is read
        // as an unmappable one.)
        s.mapping = CreateFileMappingW(s.file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        const std::uint64_t size = s.mapping != nullptr ? _file_size(s.file, err) : 0;
        if (size > 0) {
            size_ = s.size = static_cast<std::size_t>(size);
            s.split_into_views();
            if (s.map_all() == 0) {
                data_ = s.base;
                if (reading == Reading::whole) _populate(data_, size_);
                return;
            }
            s.views.clear();
        }
        if (s.mapping != nullptr) CloseHandle(s.mapping);
        s.mapping = nullptr;
    }
    // Not mapped: the bytes are read as the readers touch them, through a handle that lets no one
    // write the file meanwhile, so that it cannot be cut shorter under the reads.
    HANDLE reads = ReOpenFile(s.file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              FILE_FLAG_SEQUENTIAL_SCAN);
    if (reads == INVALID_HANDLE_VALUE) _fail_open(path, _open_reason(GetLastError()));
    CloseHandle(s.file);
    s.file = reads;
    const std::uint64_t size = _file_size(s.file, err);
    if (err != 0) _fail_open(path, _open_reason(err));
    size_ = s.size = static_cast<std::size_t>(size);
    if (size_ == 0) return;
    s.reads = std::make_unique<FileReads>(s.file, s.size);
    if (const DWORD read_err = s.reads->start(); read_err != 0)
        _fail_open(path, _open_reason(read_err));
    data_ = s.reads->bytes();
}

MappedFile::~MappedFile() = default;

void MappedFile::release(std::span<const std::uint8_t> part) const {
    if (!system_ || part.empty() || data_ == nullptr) return;
    const auto first = reinterpret_cast<std::uintptr_t>(part.data());
    const auto start = reinterpret_cast<std::uintptr_t>(data_);
    if (first < start || first + part.size() > start + size_) return;  // not this file's bytes
    const std::size_t from = first - start;
    const std::size_t to = from + part.size();
    System& s = *system_;
    if (s.reads) {
        s.reads->release(from, to);
        return;
    }
    if (s.one_view) return;
    const std::lock_guard hold(s.lock);
    for (std::size_t i = from / VIEW_BYTES; i < s.views.size() && s.views[i].offset < to; ++i) {
        System::View& v = s.views[i];
        s.release(v, std::max(from, v.offset), std::min(to, v.offset + v.size));
    }
}

std::span<const std::uint8_t> MappedFile::restore() {
    System& s = *system_;
    if (s.reads || s.one_view) return bytes();  // nothing was unmapped (pieces read again)
    const std::lock_guard hold(s.lock);
    bool placed = true;
    for (System::View& v : s.views) {
        v.released.clear();
        if (v.mapped) continue;
        if (v.held) VirtualFree(s.base + v.offset, 0, MEM_RELEASE);
        v.held = false;
        placed = s.map_view(v) && placed;
    }
    if (!placed) {
        // Something else took the addresses of a view meanwhile: all of them again, elsewhere.
        s.unmap_all();
        if (const DWORD err = s.map_all(); err != 0)
            throw Error("cannot map the file again: " + os_error_text(err));
        data_ = s.base;
    }
    return bytes();
}

}  // namespace ovr
