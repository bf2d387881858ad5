// MappedFile on Windows: the views of a mapped file and what `release` and `restore` do to them,
// a file read as the readers touch it (one that cannot be mapped), and the open errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "child_process.h"
#include "cloud/cloud.h"
#include "cloud/mapped_file.h"

namespace ovr::test {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;

// A file of `size` bytes of a pattern that differs in every 4-byte word, in a fresh folder.
struct PatternFile {
    explicit PatternFile(std::size_t size) : dir(scratch_folder("mapped")), path(dir / "f.bin") {
        std::vector<std::uint32_t> words((size + 3) / 4);
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = static_cast<std::uint32_t>(i * 2654435761u);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
        bytes.assign(reinterpret_cast<const std::uint8_t*>(words.data()),
                     reinterpret_cast<const std::uint8_t*>(words.data()) + size);
    }
    ~PatternFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir, path;
    std::vector<std::uint8_t> bytes;
};

// What the process has at `p`: a view of a file (MEM_MAPPED), reserved addresses, ...
DWORD kind_at(const void* p) {
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(p, &info, sizeof info);
    return info.State == MEM_COMMIT ? info.Type : info.State;
}

bool same(std::span<const std::uint8_t> got, const std::vector<std::uint8_t>& want) {
    return got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin());
}

// 40 MiB and a bit: two whole views and a short last one.
TEST(MappedFileWin32, ViewsGoWhenReleasedWholeAndComeBackOnRestore) {
    const std::size_t view = MappedFile::VIEW_BYTES;
    const PatternFile file(2 * view + 8 * MIB + 123);
    MappedFile mapped(file.path);
    std::span<const std::uint8_t> bytes = mapped.bytes();
    ASSERT_TRUE(same(bytes, file.bytes));
    const std::uint8_t* second = bytes.data() + view;
    ASSERT_EQ(kind_at(second), static_cast<DWORD>(MEM_MAPPED));

    // The second view in two parts that meet: it goes once both are released, and only it.
    mapped.release(bytes.subspan(view, view / 2));
    EXPECT_EQ(kind_at(second), static_cast<DWORD>(MEM_MAPPED));
    mapped.release(bytes.subspan(view + view / 2 - 10, view / 2 + 20));
    EXPECT_EQ(kind_at(second), static_cast<DWORD>(MEM_RESERVE));
    EXPECT_EQ(kind_at(bytes.data() + view - 1), static_cast<DWORD>(MEM_MAPPED));
    EXPECT_EQ(kind_at(bytes.data() + 2 * view), static_cast<DWORD>(MEM_MAPPED));
    // A part of the last view, and bytes that are not the file's, change nothing.
    mapped.release(bytes.subspan(2 * view, 8 * MIB));
    std::vector<std::uint8_t> other(MIB, 7);
    mapped.release(other);
    EXPECT_EQ(kind_at(bytes.data() + 2 * view), static_cast<DWORD>(MEM_MAPPED));
    EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](std::uint8_t b) { return b == 7; }));

    bytes = mapped.restore();
    EXPECT_TRUE(same(bytes, file.bytes));
    EXPECT_EQ(kind_at(bytes.data() + view), static_cast<DWORD>(MEM_MAPPED));
}

// A file the system would not map is read a piece at a time as it is touched, from several
// threads at once; released pieces and pieces beyond what is held are read again when touched.
TEST(MappedFileWin32, AnUnmappableFileIsReadAsItIsTouched) {
    const PatternFile file(5 * MIB + 7);
    const MappedFile reads(file.path, MappedFile::Reading::whole, false);
    const auto bytes = reads.bytes();
    ASSERT_EQ(bytes.size(), file.bytes.size());
    std::vector<std::thread> threads;
    std::vector<int> ok(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Each thread walks the bytes from a different place, wrapping round.
            const std::size_t n = bytes.size(), from = n / 6 * t;
            bool good = true;
            for (std::size_t i = 0; i < n; ++i)
                good &= bytes[(from + i) % n] == file.bytes[(from + i) % n];
            ok[t] = good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, std::vector<int>(6, 1));
    reads.release(bytes.subspan(MIB, 2 * MIB));
    EXPECT_TRUE(same(bytes, file.bytes));
}

TEST(MappedFileWin32, AtMostHeldBytesOfAnUnmappableFileStayInMemory) {
    // A sparse file of zeros a little larger than what is held.
    const auto dir = scratch_folder("held");
    const auto path = dir / "zeros.bin";
    const std::size_t size = (256 + 8) * MIB;
    {
        std::ofstream out(path, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(size - 1));
        out.put('\0');
    }
    {
        const MappedFile reads(path, MappedFile::Reading::whole, false);
        const auto bytes = reads.bytes();
        std::size_t zeros = 0;
        for (std::size_t i = 0; i < bytes.size(); i += 4096) zeros += bytes[i] == 0;
        EXPECT_EQ(zeros, size / 4096);
        // The first pieces were given up again; they read the same when touched.
        MEMORY_BASIC_INFORMATION info{};
        VirtualQuery(bytes.data(), &info, sizeof info);
        EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_NOACCESS));
        EXPECT_EQ(bytes[0], 0);
    }
    std::filesystem::remove_all(dir);
}

TEST(MappedFileWin32, OpenErrorsReadAsOnPosixSystems) {
    const auto dir = scratch_folder("open-errors");
    const auto missing = dir / "missing.ply";
    for (const auto& [path, message] :
         {std::pair{missing, missing.string() + ": cannot open: No such file or directory"},
          std::pair{dir, dir.string() + ": cannot open: not a regular file"},
          std::pair{dir / "no" / "such.las", (dir / "no" / "such.las").string() +
                                                 ": cannot open: No such file or directory"}}) {
        try {
            const MappedFile f(path);
            ADD_FAILURE() << path;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    std::filesystem::remove_all(dir);
}

// While a file is open for reading it cannot be cut shorter under the reader: the system refuses
// to cut a file that has a section, and the handle of a file read in pieces lets no one write.
TEST(MappedFileWin32, TheFileCannotBeCutShorterWhileOpen) {
    const PatternFile file(3 * MIB);
    for (const bool map : {true, false}) {
        SCOPED_TRACE(map ? "mapped" : "read");
        const MappedFile f(file.path, MappedFile::Reading::whole, map);
        HANDLE h = CreateFileW(file.path.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            LARGE_INTEGER at{};
            at.QuadPart = 4096;
            ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
            EXPECT_FALSE(SetEndOfFile(h));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_USER_MAPPED_FILE));
            CloseHandle(h);
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
        EXPECT_TRUE(same(f.bytes(), file.bytes));
    }
}

}  // namespace
}  // namespace ovr::test
