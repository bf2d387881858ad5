#include "cloud/mapped_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "base/error.h"

#if defined(__unix__) || defined(__APPLE__)
#define OVR_HAVE_MMAP 1
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ovr {
namespace {

[[noreturn]] void _fail(const std::filesystem::path& path, const std::string& reason) {
    throw Error(path.string() + ": cannot open: " + reason);
}

}  // namespace

#if defined(OVR_HAVE_MMAP)

MappedFile::MappedFile(const std::filesystem::path& path, Reading reading) {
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
        int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
        // Pre-faulting the whole mapping in one call is much cheaper than a fault per page, when
        // every byte is about to be read anyway.
        if (reading == Reading::whole) flags |= MAP_POPULATE;
#endif
        void* p = ::mmap(nullptr, size_, PROT_READ, flags, fd, 0);
        if (p == MAP_FAILED) {
            const int err = errno;
            ::close(fd);
            _fail(path, std::strerror(err));
        }
        ::madvise(p, size_, reading == Reading::whole ? MADV_SEQUENTIAL : MADV_NORMAL);
        mapping_ = p;
        data_ = static_cast<const std::uint8_t*>(p);
    }
    ::close(fd);  // the mapping keeps its own reference to the file
}

MappedFile::~MappedFile() {
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

void MappedFile::release(std::span<const std::uint8_t> part) const {
    if (mapping_ == nullptr || part.empty()) return;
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

#else

MappedFile::MappedFile(const std::filesystem::path& path, Reading) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        _fail(path, std::filesystem::exists(path, ec) ? "not a regular file"
                                                      : "No such file or directory");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) _fail(path, "cannot read the file");
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) _fail(path, ec.message());
    buffer_.resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) _fail(path, "short read");
    data_ = buffer_.data();
    size_ = buffer_.size();
}

MappedFile::~MappedFile() = default;

void MappedFile::release(std::span<const std::uint8_t>) const {}

#endif

}  // namespace ovr
