// MappedFile on POSIX systems: one private read-only mapping of the whole file. (Windows:
// mapped_file_win32.cpp.)
#include "cloud/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"
#include "cloud/progress.h"

namespace ovr {
namespace {

[[noreturn]] void _fail(const std::filesystem::path& path, const std::string& reason) {
    throw Error(path.string() + ": cannot open: " + reason);
}

// When every byte is about to be read, pre-faulting the mapping in large steps is much cheaper
// than a fault per page. For a file that is not in the page cache yet this is the whole read, so it
// goes in steps that the progress lines count. Where the headers lack MADV_POPULATE_READ, the mmap
// call pre-faults the whole mapping at once (MAP_POPULATE).
#if defined(MADV_POPULATE_READ)
int _populate_flag() {
    return 0;
}
void _populate(void* p, std::size_t size) {
    constexpr std::size_t STEP = std::size_t{64} << 20;
    _progress_bytes("mapping", size);
    auto* bytes = static_cast<std::uint8_t*>(p);
    for (std::size_t at = 0; at < size; at += STEP) {
        const std::size_t n = std::min(STEP, size - at);
        // A refusal (an older kernel) leaves the pages to be faulted in as they are read.
        if (::madvise(bytes + at, n, MADV_POPULATE_READ) != 0) return;
        _progress_add(n);
    }
}
#else
int _populate_flag() {
#ifdef MAP_POPULATE
    return MAP_POPULATE;
#else
    return 0;
#endif
}
void _populate(void*, std::size_t) {}
#endif

}  // namespace

struct MappedFile::System {
    void* mapping = nullptr;
    std::size_t size = 0;
    ~System() {
        if (mapping != nullptr) ::munmap(mapping, size);
    }
};

MappedFile::MappedFile(const std::filesystem::path& path, Reading reading, bool) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) _fail(path, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        _fail(path, std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        _fail(path, "not a regular file");
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
        const bool whole = reading == Reading::whole;
        void* p =
            ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | (whole ? _populate_flag() : 0), fd, 0);
        if (p == MAP_FAILED) {
            const int err = errno;
            ::close(fd);
            _fail(path, std::strerror(err));
        }
        ::madvise(p, size_, whole ? MADV_SEQUENTIAL : MADV_NORMAL);
        system_ = std::make_unique<System>();
        system_->mapping = p;
        system_->size = size_;
        data_ = static_cast<const std::uint8_t*>(p);
        if (whole) _populate(p, size_);
    }
    ::close(fd);  // the mapping keeps its own reference to the file
}

MappedFile::~MappedFile() = default;

void MappedFile::release(std::span<const std::uint8_t> part) const {
    if (!system_ || part.empty()) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(data_);
    auto first = reinterpret_cast<std::uintptr_t>(part.data());
    auto last = first + part.size();
    if (first < base || last > base + size_) return;  // not this file's bytes
    first = (first + page - 1) / page * page;
    last = last / page * page;
    // The mapping is private and read-only, so dropping its pages loses nothing.
    if (first < last)
        ::madvise(reinterpret_cast<void*>(first), static_cast<std::size_t>(last - first),
                  MADV_DONTNEED);
}

std::span<const std::uint8_t> MappedFile::restore() {
    return bytes();
}

}  // namespace ovr
