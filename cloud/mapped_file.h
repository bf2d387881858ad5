// A whole file's bytes, read-only, for the readers.
//
// The file is memory-mapped, so the bytes are the system's file cache pages and no copy is made:
// on POSIX systems one mapping of the whole file; on Windows views of at most VIEW_BYTES each,
// side by side in one stretch of addresses, so that the readers still see one array and the views
// already parsed can be unmapped (`release`). Where Windows cannot map the file (a file system that
// refuses sections), the bytes are read from the file when a reader first touches them, a piece of
// at most PIECE_BYTES at a time, into memory that `release` gives back; the file is never read
// whole into one buffer.
//
// Threads: `bytes` and `release` may be called from any number of threads at once; the
// constructor, `restore` and the destructor from one, while no other uses the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace ovr {

class MappedFile {
  public:
    // Windows maps the file in views of this size (a multiple of its 64 KiB allocation unit), and
    // reads an unmappable file in pieces of PIECE_BYTES.
    static constexpr std::size_t VIEW_BYTES = std::size_t{16} << 20;
    static constexpr std::size_t PIECE_BYTES = std::size_t{1} << 20;

    // How the reader will read the file: `whole`, every byte, in one pass soon after opening (the
    // mapping is pre-faulted in large steps, much cheaper than a fault per page); `parts`, only
    // some of it, anywhere (a COPC file's nodes): pages come in as they are read.
    enum class Reading { whole, parts };

    // Throws ovr::Error "{path}: cannot open: {reason}" when the file cannot be read. `map` false
    // takes the path of a file that cannot be mapped (Windows; for tests).
    explicit MappedFile(const std::filesystem::path& path, Reading reading = Reading::whole,
                        bool map = true);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

    // Says the reader is done with `part` (bytes of this file): the memory that holds it leaves the
    // process, whole pages on POSIX systems (they stay in the system's page cache, and a later
    // read maps them in again with the same bytes), whole views on Windows. On Windows a released
    // view is gone: its bytes must not be read again before `restore`. Bytes that are not this
    // file's are left alone.
    void release(std::span<const std::uint8_t> part) const;

    // Makes every byte readable again after `release`, and returns the file's bytes, which on
    // Windows may now lie elsewhere. On POSIX systems `bytes()`.
    std::span<const std::uint8_t> restore();

  private:
    struct System;  // the operating system's side: the mapping or views, the file handle
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::unique_ptr<System> system_;
};

}  // namespace ovr
