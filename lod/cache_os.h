// The operating-system calls of the hierarchy's cache file, in one place: positional reads and
// writes, flushing to the disk, replacing a file at once, the build lock and the user's cache
// folder. Everything else of lod/ is portable C++ over these.
//
// Errors are ovr::Error "{path}: {what}: {reason}" with the system's reason (base/os_error.h).
// Any thread may use these; one LodFile may be read from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace ovr {

class LodFile {
  public:
    // An existing file, for reading.
    static LodFile open_read(const std::filesystem::path& path);
    // A new file for writing and reading: fails when `path` already exists, so that of two
    // processes only one ever writes it.
    static LodFile create_new(const std::filesystem::path& path);
    // As `create_new`, for a file that lives only while the build that writes it runs: the
    // system is told to keep its pages in memory rather than write them out where it can, and
    // on Windows the file goes when its handle closes, also when the process is killed.
    static LodFile create_temporary(const std::filesystem::path& path);

    LodFile() = default;
    ~LodFile();
    LodFile(LodFile&& other) noexcept;
    LodFile& operator=(LodFile&& other) noexcept;
    LodFile(const LodFile&) = delete;
    LodFile& operator=(const LodFile&) = delete;

    bool is_open() const { return handle_ != INVALID; }
    std::uint64_t size() const;
    // Exactly n bytes at `offset`; a short read (the file ends first) throws.
    void read_at(std::uint64_t offset, void* to, std::size_t n) const;
    void write_at(std::uint64_t offset, const void* from, std::size_t n);
    // Starts writing bytes [offset, offset + n) to the disk without waiting for it, where the
    // system can (elsewhere does nothing), so that a later flush has less left to wait for.
    void write_behind(std::uint64_t offset, std::uint64_t n) noexcept;
    // Waits until what was written is on the disk.
    void flush();
    void close();
    const std::filesystem::path& path() const { return path_; }

  private:
    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t handle_ = INVALID;
    std::filesystem::path path_;
};

// Moves `from` onto `to` in one step: a reader sees the old file or the new one, never neither or
// a mix (rename(2); MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes `path` when it exists; false when it could not be removed.
bool remove_file(const std::filesystem::path& path) noexcept;

// Creates the folder `path` (its parent exists); throws when it cannot.
void create_folder(const std::filesystem::path& path);

// Raises this process's limit on open files to the most it may have, where there is such a
// limit below what a build's temporary files need.
void raise_open_file_limit() noexcept;

// The right to build one cache: a lock file beside it that one process at a time holds, released
// (and the file removed) when the lock is dropped or its process dies.
class LodBuildLock {
  public:
    // The lock, or none when another process (or this one) holds it. Throws when the folder
    // does not allow the lock file.
    static std::optional<LodBuildLock> try_take(const std::filesystem::path& path);
    ~LodBuildLock();
    LodBuildLock(LodBuildLock&& other) noexcept;
    LodBuildLock& operator=(LodBuildLock&&) = delete;
    LodBuildLock(const LodBuildLock&) = delete;

  private:
    LodBuildLock(std::intptr_t handle, std::filesystem::path path)
        : handle_(handle), path_(std::move(path)) {}
    std::intptr_t handle_ = -1;
    std::filesystem::path path_;
};

// The user's cache folder for this program: %LOCALAPPDATA%\overlay_renderer on Windows,
// $XDG_CACHE_HOME/overlay_renderer (when absolute) or ~/.cache/overlay_renderer elsewhere; none
// when the variables that name it are unset.
std::optional<std::filesystem::path> user_cache_folder();

}  // namespace ovr
