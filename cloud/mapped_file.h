// A whole file's bytes, read-only, for the readers.
//
// On POSIX systems the file is memory-mapped, so the bytes are the page cache's own pages and no
// copy is made; elsewhere the file is read into one buffer with large reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace ovr {

class MappedFile {
  public:
    // How the reader will read the file: `whole`, every byte, in one pass soon after opening (the
    // mapping is pre-faulted in one call, much cheaper than a fault per page); `parts`, only some
    // of it, anywhere (a COPC file's nodes): pages come in as they are read.
    enum class Reading { whole, parts };

    // Throws ovr::Error "{path}: cannot open: {reason}" when the file cannot be read.
    explicit MappedFile(const std::filesystem::path& path, Reading reading = Reading::whole);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

    // Says the reader is done with `part` (bytes of this file) for now: on a mapped file, the
    // pages wholly inside it leave the process's resident memory; they stay in the system's page
    // cache, and a later read maps them in again with the same bytes. A read file keeps them.
    void release(std::span<const std::uint8_t> part) const;

  private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;           // the mapping to release, if any
    std::vector<std::uint8_t> buffer_;  // used when the file is read, not mapped
};

}  // namespace ovr
