// The hierarchy's cache file: the out-of-core build keeps every point once with its exact
// position, colour and index; the key, the checks and the build's temporary files behave as the
// README says under damage, change and contention.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "lod/cache_os.h"
#include "lod/lod_cache.h"
#include "tests/cloud/ply_fixtures.h"

namespace ovr {
namespace {

namespace fs = std::filesystem;
using test::capture_log;

// splitmix64, so the clouds are the same everywhere.
struct Random {
    std::uint64_t s;
    float uniform() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<float>(((z ^ (z >> 31)) >> 40) / 16777216.0);
    }
};

// A binary (or ascii) PLY of n points on two walls and a floor (a surface, as scans are), one in
// every 97 not finite, colours 8-bit.
// With `cluster`, a third of them lie within a millimetre of one spot.
void write_ply(const fs::path& path, std::size_t n, std::uint64_t seed = 7, bool ascii = false,
               bool cluster = false) {
    std::string body;
    Random r{seed};
    for (std::size_t i = 0; i < n; ++i) {
        float x = r.uniform() * 30, y = r.uniform() * 20, z = r.uniform() * 4;
        switch (i % 3) {
            case 0:
                z = 0;
                break;
            case 1:
                x = 0;
                break;
            default:
                y = 20;
                break;
        }
        if (cluster && i % 3 == 2) x = 10 + r.uniform() * 1e-3f, y = 10, z = 2;
        if (i % 97 == 5) x = NAN;
        if (ascii) {
            char line[128];
            std::snprintf(line, sizeof line, "%.9g %.9g %.9g %u %u %u\n", x, y, z,
                          unsigned((i * 3) & 0xFF), unsigned((i * 4) & 0xFF),
                          unsigned((i * 5) & 0xFF));
            body += line;
            continue;
        }
        test::put(body, x), test::put(body, y), test::put(body, z);
        for (int k = 0; k < 3; ++k) body.push_back(static_cast<char>((i * (k + 3)) & 0xFF));
    }
    std::ofstream out(path, std::ios::binary);
    out << "ply\nformat " << (ascii ? "ascii" : "binary_little_endian") << " 1.0\nelement vertex "
        << n
        << "\nproperty float x\nproperty float y\nproperty float z\n"
           "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
        << body;
}

// An uncompressed LAS file (1.2, format 0) of n points on the walls and floor `write_ply` makes,
// at 0.1 mm (z offset by 100 m), intensity 1000, class 2.
void write_las(const fs::path& path, std::size_t n) {
    constexpr double SCALE = 1e-4;
    const std::array<double, 3> offset{0.0, 0.0, 100.0};
    std::string points;
    std::array<double, 3> lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    Random r{3};
    for (std::size_t i = 0; i < n; ++i) {
        std::array<std::int32_t, 3> q{};
        const std::array<float, 3> extent{30, 20, 4};
        for (std::size_t k = 0; k < 3; ++k)
            q[k] = static_cast<std::int32_t>(std::lround(r.uniform() * extent[k] / SCALE));
        q[(i % 3 == 0) ? 2 : (i % 3 == 1) ? 0 : 1] = i % 3 == 2 ? 200000 : 0;
        for (std::size_t k = 0; k < 3; ++k) {
            test::put(points, q[k]);
            lo[k] = std::min(lo[k], q[k] * SCALE + offset[k]);
            hi[k] = std::max(hi[k], q[k] * SCALE + offset[k]);
        }
        test::put(points, std::uint16_t{1000});
        points.push_back('\0');
        points.push_back('\2');
        points.append(4, '\0');
    }
    std::string h(227, '\0');
    std::memcpy(h.data(), "LASF", 4);
    h[24] = 1, h[25] = 2;
    const auto set = [&](std::size_t at, auto v) { std::memcpy(h.data() + at, &v, sizeof v); };
    set(94, std::uint16_t{227});
    set(96, std::uint32_t{227});
    h[104] = 0;
    set(105, std::uint16_t{20});
    set(107, static_cast<std::uint32_t>(n));
    for (std::size_t k = 0; k < 3; ++k) {
        set(131 + 8 * k, SCALE);
        set(155 + 8 * k, offset[k]);
        set(179 + 16 * k, hi[k]);
        set(187 + 16 * k, lo[k]);
    }
    std::ofstream(path, std::ios::binary) << h << points;
}

class CacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() /
            ("ovr_lod_cache_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        source_ = dir_ / "scan.ply";
        options_.folder = dir_ / "cache";
        // Small enough that the 60,000 points make several chunks.
        options_.memory_bytes = 1 << 20;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<LodCacheSource> build() {
        std::unique_ptr<LodCacheSource> out;
        build_log_ = capture_log([&] { out = build_lod_cache(source_, options_); });
        return out;
    }

    fs::path cache_path() const { return lod_cache_paths(source_, options_).front(); }
    // Builds the cache and checks it; `built`, when given, receives it.
    void check_every_point_once(bool with_fields, std::unique_ptr<LodCacheSource>* built = nullptr);

    fs::path dir_, source_;
    LodCacheOptions options_;
    std::string build_log_;
};

// Every finite point once, with the position, colour and index the in-memory load gives it; the
// nodes a tree with contiguous subtrees.
TEST_F(CacheTest, BuildKeepsEveryPointExactlyOnce) {
    // Out of core (a limit of 1 MiB): binary rows are read at will, three times; ascii ones are
    // parsed in parts, once, kept in files between the passes and counted from a sample of them,
    // so that some chunks get more points than they may hold and some cells none in the sample.
    // A cluster denser than a chunk in the finest counted cell is spread again, finer, down to a
    // cell that is built whole.
    // Within the limit (64 MiB) the cloud is kept in memory as it arrives and built in one piece:
    // ascii rows parsed in parts wait where the cloud's rows go, and (one in 97 not being finite)
    // the finished rows go apart from them.
    // With room for it (24 MiB for 500,000 points), each worker writes its own blocks of a
    // chunk's points instead of adding them to the chunk's shared buffer.
    struct Case {
        const char* name;
        bool ascii, cluster;
        std::size_t memory, points;
    };
    for (const Case& c : {Case{"binary", false, false, 1 << 20, 60000},
                          {"ascii", true, false, 1 << 20, 60000},
                          {"binary with a cluster", false, true, 1 << 20, 60000},
                          {"ascii with a cluster", true, true, 1 << 20, 60000},
                          {"ascii, blocks of each worker", true, false, 24 << 20, 500000},
                          {"binary in one piece", false, false, 64 << 20, 60000},
                          {"ascii in one piece", true, false, 64 << 20, 60000}}) {
        SCOPED_TRACE(c.name);
        options_.memory_bytes = c.memory;
        write_ply(source_, c.points, 7, c.ascii, c.cluster);
        fs::remove_all(*options_.folder);
        std::unique_ptr<LodCacheSource> cache;
        check_every_point_once(/*with_fields=*/false, &cache);
        EXPECT_FALSE(cache->grid());
        const bool whole = c.memory == std::size_t{64} << 20;
        EXPECT_EQ(build_log_.find("built in one piece") != std::string::npos, whole) << build_log_;
        EXPECT_EQ(build_log_.find("LOD cache build: 1 chunks built") != std::string::npos, whole)
            << build_log_;
    }
}

void CacheTest::check_every_point_once(bool with_fields, std::unique_ptr<LodCacheSource>* built) {
    LoadedCloud loaded;
    capture_log([&] { loaded = load_point_cloud(source_, 0, std::nullopt); });
    ASSERT_EQ(loaded.attributes.intensity.empty(), !with_fields);
    auto cache = build();
    ASSERT_TRUE(cache);
    const std::size_t n = loaded.cloud.size();
    EXPECT_EQ(cache->points(), n);
    EXPECT_GT(cache->nodes().size(), 4u);
    EXPECT_FLOAT_EQ(cache->radius(), loaded.radius);
    std::vector<int> seen(n, 0);
    std::uint64_t total = 0;
    const auto& nodes = cache->nodes();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const LodNode& node = nodes[i];
        std::uint32_t sub = node.first + node.count;
        for (std::int32_t c : node.children)
            if (c >= 0) {
                ASSERT_EQ(nodes[static_cast<std::size_t>(c)].first, sub);
                sub = nodes[static_cast<std::size_t>(c)].subtree_end;
            }
        ASSERT_EQ(sub, node.subtree_end);
        std::vector<float> records(4 * std::size_t{node.count});
        std::vector<std::uint32_t> index(node.count);
        std::vector<std::uint16_t> intensity(node.count);
        cache->read_node(static_cast<std::int32_t>(i), records.data(), index.data(),
                         intensity.data());
        for (std::uint32_t j = 0; j < node.count; ++j) {
            ASSERT_LT(index[j], n);
            ++seen[index[j]];
            const float* row = loaded.cloud.rows.data() + 6 * std::size_t{index[j]};
            ASSERT_EQ(std::memcmp(&records[4 * j], row, 12), 0) << "point " << index[j];
            std::uint32_t colour;
            std::memcpy(&colour, &records[4 * j + 3], 4);
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ((colour >> (8 * k)) & 0xFF,
                          static_cast<std::uint32_t>(row[3 + k] * 255.0f + 0.5f));
            // The fields where the file has them: the class code in the alpha byte.
            const PointAttributes& fields = loaded.attributes;
            ASSERT_EQ(cache->fields() != 0, !fields.classification.empty());
            if (!fields.classification.empty()) {
                ASSERT_EQ(colour >> 24, fields.classification[index[j]]);
                ASSERT_EQ(intensity[j], fields.intensity[index[j]]);
            } else {
                ASSERT_EQ(colour >> 24, 0xFFu);
            }
            for (int k = 0; k < 3; ++k) {
                ASSERT_GE(records[4 * j + k], node.lo[k] - 1e-3f * node.size);
                ASSERT_LE(records[4 * j + k], node.lo[k] + node.size * 1.001f);
            }
        }
        total += node.count;
    }
    EXPECT_EQ(total, n);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
    // At most 16 bytes a point, and the table.
    EXPECT_LE(cache->bytes(), n * 16 + nodes.size() * 128 + 4096);
    if (built != nullptr) *built = std::move(cache);
}

// A LAS file's intensity and class reach the cache with every point: read at will (LAS) and
// decoded in parts and kept between the passes (LAZ), out of core and in one piece.
TEST_F(CacheTest, TheFieldsOfALasFileTravelWithThePoints) {
    for (const char* name : {"laz-perf/autzen_trim.laz", "laspy/simple1_4.las"})
        for (const std::size_t memory : {std::size_t{1} << 20, std::size_t{64} << 20}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(memory >> 20) + " MiB");
            source_ = fs::path(OVR_DATA_DIR) / "las" / name;
            if (!fs::exists(source_)) GTEST_SKIP() << source_ << " is not there";
            options_.memory_bytes = memory;
            fs::remove_all(*options_.folder);
            std::unique_ptr<LodCacheSource> cache;
            check_every_point_once(/*with_fields=*/true, &cache);
            EXPECT_TRUE(cache->grid());
            EXPECT_EQ(build_log_.find("built in one piece") != std::string::npos,
                      memory > std::size_t{1} << 20)
                << build_log_;
        }
}

// A LAS file's positions near the origin at a fine step are kept as the file's integers: exact,
// out of core and in one piece, in fewer bytes than their floats would take (about 12 a point
// here: three axes of 28 bits and the index).
TEST_F(CacheTest, PositionsOfALasFileAreKeptAsItsIntegers) {
    source_ = dir_ / "scan.las";
    constexpr std::size_t N = 60000;
    write_las(source_, N);
    for (const std::size_t memory : {std::size_t{1} << 20, std::size_t{64} << 20}) {
        SCOPED_TRACE(std::to_string(memory >> 20) + " MiB");
        options_.memory_bytes = memory;
        fs::remove_all(*options_.folder);
        std::unique_ptr<LodCacheSource> cache;
        check_every_point_once(/*with_fields=*/true, &cache);
        ASSERT_TRUE(cache->grid());
        EXPECT_LE(cache->bytes(), N * 9 + cache->nodes().size() * (128 + 72) + 4096);
    }
}

TEST_F(CacheTest, ReopensWithoutRebuilding) {
    write_ply(source_, 20000);
    ASSERT_TRUE(build());
    std::unique_ptr<LodCacheSource> again;
    const std::string log = capture_log([&] { again = open_lod_cache(source_, options_, true); });
    ASSERT_TRUE(again);
    EXPECT_EQ(log.find("rebuilding"), std::string::npos) << log;
    EXPECT_EQ(again->path(), cache_path());
}

// Damage and change: each is refused with its reason, and the cache file goes.
TEST_F(CacheTest, ChangedOrDamagedCachesAreRebuilt) {
    write_ply(source_, 20000);
    struct Case {
        const char* name;
        std::function<void(const fs::path& cache, const fs::path& source)> change;
        const char* reason;
        bool verify;
    };
    const auto flip = [](const fs::path& p, std::uint64_t at) {
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(at));
        char c = 0;
        f.read(&c, 1);
        c = static_cast<char>(c ^ 0x10);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(&c, 1);
    };
    const std::vector<Case> cases{
        {"a byte of a node's points", [&](const fs::path& c, const fs::path&) { flip(c, 5000); },
         "fails its checksum", true},
        {"the header", [&](const fs::path& c, const fs::path&) { flip(c, 40); },
         "header fails its checksum", false},
        {"the previous format version",
         [&](const fs::path& c, const fs::path&) {
             // The version field right after the magic, with the header's checksum made right.
             std::fstream f(c, std::ios::in | std::ios::out | std::ios::binary);
             const std::uint32_t v = LOD_CACHE_VERSION - 1;
             f.seekp(8);
             f.write(reinterpret_cast<const char*>(&v), 4);
         },
         "format version", false},
        {"a grid of scale 0 for the positions",
         [&](const fs::path& c, const fs::path&) {
             // The grid flag set over the grid's zeros (a cloud of floats has none), the
             // header's checksum made right: the flags after the version, the grid after the
             // build's time (byte 136) and the checksum after the grid.
             std::fstream f(c, std::ios::in | std::ios::out | std::ios::binary);
             std::vector<char> head(196);
             f.read(head.data(), static_cast<std::streamsize>(head.size()));
             head[12] = static_cast<char>(head[12] | 4);
             const std::uint64_t sum = lod_checksum(head.data(), head.size());
             f.seekp(0);
             f.write(head.data(), static_cast<std::streamsize>(head.size()));
             f.write(reinterpret_cast<const char*>(&sum), 8);
         },
         "grid is out of range", false},
        {"the source's bytes, same size and time",
         [&](const fs::path&, const fs::path& s) {
             const auto t = fs::last_write_time(s);
             flip(s, fs::file_size(s) - 100);
             fs::last_write_time(s, t);
         },
         "the source's bytes changed", false},
        {"the source touched",
         [&](const fs::path&, const fs::path& s) {
             fs::last_write_time(s, fs::last_write_time(s) + std::chrono::seconds(5));
         },
         "modification time changed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_ply(source_, 20000);
        ASSERT_TRUE(build());
        c.change(cache_path(), source_);
        std::unique_ptr<LodCacheSource> opened;
        const std::string log =
            capture_log([&] { opened = open_lod_cache(source_, options_, c.verify); });
        EXPECT_FALSE(opened);
        EXPECT_NE(log.find("LOD cache " + cache_path().string() + ": rebuilding because"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(cache_path()));
    }
}

// Truncated at any node's end (or inside the header or table), a cache is refused from its size
// alone: nothing past the end is read.
TEST_F(CacheTest, TruncatedCachesAreRefused) {
    write_ply(source_, 20000);
    const auto cache = build();
    ASSERT_TRUE(cache);
    const std::uint64_t size = cache->bytes();
    std::set<std::uint64_t> cuts{0, 100, 4096, size - 1, size - 128};
    for (std::size_t i = 0; i < cache->nodes().size(); ++i) {
        const auto [offset, bytes] = cache->node_extent(static_cast<std::int32_t>(i));
        cuts.insert(offset + bytes);
    }
    std::vector<char> whole(size);
    {
        std::ifstream in(cache_path(), std::ios::binary);
        in.read(whole.data(), static_cast<std::streamsize>(size));
    }
    for (std::uint64_t cut : cuts) {
        if (cut >= size) continue;
        {
            std::ofstream out(cache_path(), std::ios::binary | std::ios::trunc);
            out.write(whole.data(), static_cast<std::streamsize>(cut));
        }
        std::unique_ptr<LodCacheSource> opened;
        const std::string log = capture_log([&] { opened = open_lod_cache(source_, options_); });
        EXPECT_FALSE(opened) << "cut at " << cut;
        EXPECT_NE(log.find("rebuilding because"), std::string::npos) << log;
    }
}

// What a killed build leaves (its temporary file and the folder of its spilled points) is never
// opened and is removed by the next build in that folder, whatever cloud it builds; a build that
// finds the lock held leaves it alone.
TEST_F(CacheTest, LeftoversOfAKilledBuildAreRemoved) {
    write_ply(source_, 20000);
    fs::create_directories(*options_.folder);
    const fs::path cache = cache_path();
    const auto leave = [](const fs::path& of) {
        fs::path temp = of, work = of;
        temp += ".tmp";
        work += ".work";
        std::ofstream(temp) << "half a cache";
        fs::create_directories(work);
        std::ofstream(work / "spill-3") << "half a spill";
        return std::pair{temp, work};
    };
    const auto [temp, work] = leave(cache);
    // Another cloud's killed build, and another cloud's build that is still running.
    const auto [other_temp, other_work] = leave(*options_.folder / "other.e57.lod");
    const fs::path running = *options_.folder / "running.laz.lod";
    const auto [running_temp, running_work] = leave(running);
    fs::path running_lock_path = running;
    running_lock_path += ".lock";
    auto running_lock = LodBuildLock::try_take(running_lock_path);
    ASSERT_TRUE(running_lock);
    // Files of other programs that only look alike stay: a name that is no cloud's cache, a
    // work folder holding what no build writes.
    const fs::path foreign_temp = *options_.folder / "terrain.lod.tmp";
    std::ofstream(foreign_temp) << "another program's";
    const fs::path foreign_work = *options_.folder / "notes.ply.lod.work";
    fs::create_directories(foreign_work);
    std::ofstream(foreign_work / "readme.txt") << "another program's";
    EXPECT_FALSE(capture_log([&] {
                     EXPECT_FALSE(open_lod_cache(source_, options_));
                 }).find("rebuilding") != std::string::npos);
    {
        fs::path lock_path = cache;
        lock_path += ".lock";
        auto lock = LodBuildLock::try_take(lock_path);
        ASSERT_TRUE(lock);
        EXPECT_THROW(build_lod_cache(source_, options_), LodCacheBusy);
        EXPECT_TRUE(fs::exists(temp));
    }
    std::string log;
    std::unique_ptr<LodCacheSource> built;
    log = capture_log([&] { built = build_lod_cache(source_, options_); });
    ASSERT_TRUE(built);
    EXPECT_NE(log.find("left by a build that did not finish"), std::string::npos) << log;
    for (const fs::path& gone : {temp, work, other_temp, other_work})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const fs::path& kept :
         {running_temp, running_work / "spill-3", foreign_temp, foreign_work / "readme.txt"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    running_lock.reset();
    for (const fs::path& p : {running_temp, running_work, foreign_temp, foreign_work})
        fs::remove_all(p);
    for (const auto& e : fs::directory_iterator(*options_.folder))
        EXPECT_EQ(e.path(), cache) << "left behind: " << e.path();
}

// With no cache possible (a full disk: a small tmpfs, where the test may mount one), the
// background load says why and hands over the hierarchy built in memory; nothing is left behind.
TEST_F(CacheTest, AFullDiskFallsBackToTheHierarchyInMemory) {
    write_ply(source_, 60000);
    const fs::path full = *options_.folder;
    fs::create_directories(full);
    if (std::system(
            ("mount -t tmpfs -o size=256k tmpfs " + full.string() + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this test may not mount a small tmpfs";
    std::unique_ptr<LodSource> source;
    const std::string log = capture_log([&] {
        LodBackgroundSource load(source_, options_);
        source = load.take();
    });
    std::system(("umount " + full.string()).c_str());
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->in_memory());
    EXPECT_EQ(source->nodes()[0].subtree_end, 60000u - 619u);  // one in 97 is not finite
    EXPECT_NE(log.find("No space left on device; building the hierarchy in memory instead"),
              std::string::npos)
        << log;
    EXPECT_TRUE(fs::is_empty(full));
}

TEST(CacheChecksum, SeesEveryByteAndEveryLength) {
    std::vector<unsigned char> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    std::set<std::uint64_t> sums;
    for (std::size_t n : {0, 1, 7, 8, 31, 32, 33, 1000}) sums.insert(lod_checksum(bytes.data(), n));
    EXPECT_EQ(sums.size(), 8u);
    const std::uint64_t whole = lod_checksum(bytes.data(), bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 37) {
        bytes[i] ^= 1;
        EXPECT_NE(lod_checksum(bytes.data(), bytes.size()), whole) << i;
        bytes[i] ^= 1;
    }
}

}  // namespace
}  // namespace ovr
