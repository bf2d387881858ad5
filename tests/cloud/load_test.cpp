// Choosing the reader by extension, and loading a PLY file from disk end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloud/cloud.h"
#include "cloud/mapped_file.h"
#include "ply_fixtures.h"

namespace ovr {
namespace {

using test::capture_log;
using test::TempFile;

// Checks how a path leads to a reader and what a full load gives. point_cloud_extension reduces a
// path to its lower-case ending, and load_point_cloud goes by that ending to choose a reader or to
// refuse the path with an Error, whose text is compared whole. A PLY file written to a temporary
// directory then goes through the complete load, and its rows are compared as x, y, z, red, green,
// blue. The mapped file test works at a lower level and reads the process's own memory map to see
// pages leave.
TEST(PointCloudExtension, LastDotOfTheFileName) {
    // A leading dot belongs to the name, so .ply has no ending while dir/.hidden.Las has .las. A
    // dot in a directory name does not count, and a trailing dot gives an empty ending.
    const std::pair<const char*, const char*> cases[] = {
        {"cloud.PLY", ".ply"},
        {"cloud.LaZ", ".laz"},
        {"cloud.xyz", ".xyz"},
        {"cloud", ""},
        {".ply", ""},
        {"cloud.", ""},
        {"dir.d/cloud", ""},
        {"scan.v2.E57", ".e57"},
        {"dir/.hidden.Las", ".las"},
        {"dir.ply/", ""},
    };
    for (const auto& [name, ext] : cases) EXPECT_EQ(point_cloud_extension(name), ext) << name;
}

TEST(LoadPointCloud, DispatchAndUnsupportedFormats) {
    // The test expects none of these files to exist. Those with a known ending get as far as
    // opening and report that; cloud.xyz is just as absent but is refused for its format, so the
    // format is judged before the file is opened.
    const std::pair<const char*, const char*> cases[] = {
        {"cloud.xyz", "cloud.xyz: Unsupported point cloud format: .xyz"},
        {"cloud", "cloud: Unsupported point cloud format: the file name has no extension"},
        {"cloud.", "cloud.: Unsupported point cloud format: the file name has no extension"},
        {"cloud.LaZ", "cloud.LaZ: cannot open: No such file or directory"},
        {"cloud.las", "cloud.las: cannot open: No such file or directory"},
        {"cloud.E57", "cloud.E57: cannot open: No such file or directory"},
    };
    for (const auto& [name, message] : cases) {
        try {
            load_point_cloud(name, 0, std::nullopt);
            ADD_FAILURE() << name;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), message) << name;
        }
    }
}

TEST(LoadPointCloud, UnreadablePlyFiles) {
    // TempFile creates the parent directories of the name it is given, which here makes a
    // directory whose own name ends in .ply. The object has to live through the loop, since its
    // destructor removes the tree.
    const TempFile file("dir.ply/x", "");
    const auto dir = file.path().parent_path();
    const auto missing = dir / "missing.ply";
    struct Case {
        std::filesystem::path path;
        std::string message;
    };
    for (const Case& c :
         {Case{missing, missing.string() + ": cannot open: No such file or directory"},
          Case{dir, dir.string() + ": cannot open: not a regular file"}}) {
        try {
            capture_log([&] { load_point_cloud(c.path, 0, std::nullopt); });
            ADD_FAILURE() << c.path;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(LoadPointCloud, PlyFromDisk) {
    std::string content =
        "ply\r\nformat binary_little_endian 1.0\r\nelement vertex 2\r\nproperty float x\r\n"
        "property float y\r\nproperty float z\r\nproperty uchar red\r\nproperty uchar green\r\n"
        "property uchar blue\r\nend_header\r\n";
    for (float v : {1.0f, 2.0f, 3.0f}) test::put(content, v);
    content += std::string("\x33\x66\xff", 3);
    for (float v : {3.0f, 4.0f, 5.0f}) test::put(content, v);
    // The length is passed because a string built from the literal alone would stop at the first
    // zero byte and leave the row three bytes short.
    content += std::string("\x00\x00\x00", 3);
    const TempFile file("Cloud.PLY", content);
    LoadedCloud out;
    const std::string log = capture_log([&] {
        out = load_point_cloud(file.path(), 0, {{100, 200, 300}});
    });
    EXPECT_EQ(log.substr(0, log.find('\n')),
              "[ZELVANE V3.15.9] Loading PLY: " + file.path().string());
    EXPECT_NE(log.find("PLY total=2, finite=2, rendered=2, radius=1.732 m"), std::string::npos)
        << log;
    // The points (1, 2, 3) and (3, 4, 5) have their middle at (2, 3, 4), which moves to the
    // requested (100, 200, 300), so x = 1 becomes 1 - 2 + 100 = 99. Colours are divided by 255:
    // 0x33 is 51, and 51 / 255 = 0.2.
    EXPECT_EQ(out.cloud.rows, (FloatArray{99, 199, 299, 0.2f, 0.4f, 1, 101, 201, 301, 0, 0, 0}));
}

// The sample cloud the build makes (tools/make_sample_cloud) loads and is coloured.
TEST(LoadPointCloud, SampleCloudFromTheBuild) {
    const std::filesystem::path path =
        std::filesystem::path(OVR_BINARY_DIR) / "sample" / "sample_cloud.ply";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no sample cloud at " << path << " (build the default target first)";
    LoadedCloud out;
    capture_log([&] { out = load_point_cloud(path, 0, std::nullopt); });
    ASSERT_GT(out.cloud.size(), 200'000u);
    std::size_t white = 0;
    for (std::size_t i = 0; i < out.cloud.size(); ++i)
        white += out.cloud.rows[6 * i + 3] == 1 && out.cloud.rows[6 * i + 4] == 1 &&
                 out.cloud.rows[6 * i + 5] == 1;
    EXPECT_LT(white, out.cloud.size() / 10);
    EXPECT_GT(out.radius, 10.0f);
}

// The resident kilobytes of this process's mapping that starts at `start`, from /proc/self/smaps;
// -1 when there is no such mapping.
long resident_kib(const void* start) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool ours = false;
    while (std::getline(smaps, line)) {
        std::istringstream in(line);
        std::string first;
        in >> first;
        if (const auto dash = first.find('-');
            dash != std::string::npos && first.find(':') == std::string::npos) {
            // Only an exact match of the start address counts, so a pointer into the middle of a
            // mapping gives -1.
            ours = std::stoull(first.substr(0, dash), nullptr, 16) ==
                   reinterpret_cast<std::uintptr_t>(start);
        } else if (ours && first == "Rss:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
    }
    return -1;
}

// A reader done with part of a mapped file gives its pages back; the bytes read the same after,
// and bytes that are not the file's are never touched.
TEST(MappedFile, ReleasedPagesLeaveMemoryAndReadTheSame) {
#if !defined(__linux__)
    GTEST_SKIP() << "resident memory is read from /proc";
#else
    std::string content(64 * 4096, '\0');
    // The pattern repeats after 251 bytes, which does not divide 4096, so neighbouring pages
    // differ and a page read back from the wrong offset would show.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    const TempFile file("pages.bin", content);
    const MappedFile mapped(file.path());
    const auto bytes = mapped.bytes();
    ASSERT_EQ(bytes.size(), content.size());
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) sum += b;  // every page resident
    const long before = resident_kib(bytes.data());
    ASSERT_GE(before, 64 * 4) << sum;

    // Bytes 100 .. 40 pages + 100: the 39 whole pages inside go, the two cut ones stay.
    mapped.release(bytes.subspan(100, 40 * 4096));
    // This has to come before the memcmp, which touches the released pages and brings them back
    // into memory.
    EXPECT_EQ(resident_kib(bytes.data()), before - 39 * 4);
    EXPECT_EQ(std::memcmp(bytes.data(), content.data(), content.size()), 0);

    // These bytes lie on the heap, outside the mapping. Had their pages been dropped, Linux would
    // hand back zeros instead of sevens.
    std::vector<std::uint8_t> heap(1 << 20, 7);
    mapped.release(heap);
    EXPECT_TRUE(std::all_of(heap.begin(), heap.end(), [](std::uint8_t b) { return b == 7; }));
#endif
}

}  // namespace
}  // namespace ovr
