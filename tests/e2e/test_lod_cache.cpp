// The hierarchy's cache file as whole processes see it (`--lod-cache-only`, no display, no host):
// a build killed midway, two builds at once, a read-only source folder, a full disk, and a COPC
// file, which needs none.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/cloud/copc_fixture.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/session.h"

namespace ovr::e2e {
namespace {

namespace fs = std::filesystem;

// n points on a floor and a wall, 1/64 m apart.
std::vector<CloudPoint> scan(std::size_t n) {
    std::vector<CloudPoint> points;
    points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float u = static_cast<float>(i % 2000) / 64.0f,
                    v = static_cast<float>(i / 2000) / 64.0f;
        if (i % 2)
            points.push_back({u, v, 0.0f, 200, 100, 50});
        else
            points.push_back({u, 0.0f, v, 50, 100, 200});
    }
    return points;
}

class LodCacheProcess : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
        cloud_ = dir_ / "scan.ply";
    }
    void TearDown() override {
        for (const fs::path& m : mounts_)
            std::system(("umount " + m.string() + " 2>/dev/null").c_str());
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    std::unique_ptr<Process> cache_only(const std::vector<std::string>& extra = {},
                                        const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv{binary("app/overlay_renderer"),
                                      "--cloud",
                                      cloud_.string(),
                                      "--lod-cache-only",
                                      "--log",
                                      (dir_ / ("run" + std::to_string(++runs_) + ".log")).string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<Process>(argv, dir_ / ("run" + std::to_string(runs_) + ".out"),
                                         env);
    }
    // Runs --lod-cache-only to its end: the exit status and the output.
    std::pair<int, std::string> run(const std::vector<std::string>& extra = {},
                                    const std::vector<std::string>& env = {}) {
        auto p = cache_only(extra, env);
        const auto status = p->wait_exit(120);
        return {status.value_or(-1), p->output()};
    }
    // Mounts with `mount ARGS`, or false where the test may not mount.
    bool mount(const std::string& args, const fs::path& at) {
        if (std::system(("mount " + args + " 2>/dev/null").c_str()) != 0) return false;
        mounts_.push_back(at);
        return true;
    }

    fs::path dir_, cloud_;
    std::vector<fs::path> mounts_;
    int runs_ = 0;
};

// Killed after the build started: no cache file exists, and the next build removes what the
// killed one left and writes a cache that the one after verifies.
TEST_F(LodCacheProcess, AKilledBuildLeavesNoCacheThatALaterOpenUses) {
    write_ply(cloud_, scan(2'000'000));
    fs::path cache = cloud_, temp = cloud_;
    cache += ".lod";
    temp += ".lod.tmp";
    auto p = cache_only({"--lod-memory", "256"});
    ASSERT_TRUE(p->wait_for("LOD cache build: ", 30)) << p->output();
    // Killed as soon as its temporary exists: the build itself still has the whole cloud to
    // read and order, however fast the machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(temp) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(p->wait_exit(0).has_value()) << "the build ended before it was killed";
    p->signal(SIGKILL);
    ASSERT_EQ(p->wait_exit(10), 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(fs::exists(temp));

    const auto [status, out] = run();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("left by a build that did not finish"), std::string::npos) << out;
    EXPECT_NE(out.find("points: 2000000\n"), std::string::npos) << out;
    const auto [again, verified] = run();
    EXPECT_EQ(again, 0) << verified;
    EXPECT_NE(verified.find("LOD cache verified: " + cache.string()), std::string::npos)
        << verified;
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() != ".log" && e.path().extension() != ".out")
            left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"scan.ply", "scan.ply.lod"}));
}

// Two builds started at once on a new scan: one builds, the other waits for it; both end with
// the same cache, which verifies.
TEST_F(LodCacheProcess, TwoStartedAtOnceBothGetOneValidCache) {
    write_ply(cloud_, scan(1'000'000));
    auto a = cache_only();
    auto b = cache_only();
    const auto sa = a->wait_exit(120), sb = b->wait_exit(120);
    ASSERT_EQ(sa, 0) << a->output();
    ASSERT_EQ(sb, 0) << b->output();
    for (const std::string& out : {a->output(), b->output()})
        EXPECT_NE(out.find("points: 1000000\n"), std::string::npos) << out;
    const auto [status, out] = run();
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("LOD cache verified: "), std::string::npos) << out;
    EXPECT_EQ(out.find("rebuilding"), std::string::npos) << out;
}

// A source folder that cannot be written (a read-only bind mount: as root, permissions alone do
// not stop a write) puts the cache in the user's cache folder.
TEST_F(LodCacheProcess, AReadOnlySourceFolderUsesTheUserCacheFolder) {
    const fs::path source_dir = dir_ / "scans", user = dir_ / "user-cache";
    fs::create_directories(source_dir);
    cloud_ = source_dir / "scan.ply";
    write_ply(cloud_, scan(20'000));
    if (!mount("--bind " + source_dir.string() + " " + source_dir.string(), source_dir) ||
        std::system(("mount -o remount,bind,ro " + source_dir.string() + " 2>/dev/null").c_str()) !=
            0)
        GTEST_SKIP() << "this test may not mount a read-only folder";
    const auto [status, out] = run({}, {"XDG_CACHE_HOME=" + user.string()});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("LOD cache built: " + (user / "overlay_renderer").string() + "/scan.ply-"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(source_dir / "scan.ply.lod"));
    // Opened again from there.
    const auto [again, verified] = run({}, {"XDG_CACHE_HOME=" + user.string()});
    EXPECT_EQ(again, 0);
    EXPECT_NE(verified.find("LOD cache verified: " + (user / "overlay_renderer").string()),
              std::string::npos)
        << verified;
}

// A full disk (a small tmpfs) fails the build with a clear reason and leaves nothing behind.
TEST_F(LodCacheProcess, AFullDiskSaysSoAndLeavesNothingBehind) {
    write_ply(cloud_, scan(200'000));
    const fs::path full = dir_ / "full";
    fs::create_directories(full);
    if (!mount("-t tmpfs -o size=1m tmpfs " + full.string(), full))
        GTEST_SKIP() << "this test may not mount a small tmpfs";
    const auto [status, out] = run({"--lod-cache", full.string()});
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("LOD cache: cannot be written: "), std::string::npos) << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_empty(full));
}

// A COPC file carries the hierarchy --lod draws from: it is read and checked, its points and
// nodes printed, and no cache is written; a damaged hierarchy fails with the reason.
TEST_F(LodCacheProcess, ACopcFileIsCheckedAndGetsNoCache) {
    const test::CopcFixture copc = test::make_copc(test::flat_quadtree(4), 1, 200.0);
    std::string damaged = copc.bytes;
    // The root's chunk moved past the end of the file.
    test::put_at(damaged, copc.entry_at[0] + 16, static_cast<std::uint64_t>(damaged.size()));
    cloud_ = dir_ / "scan.copc.laz";
    const auto write = [&](const std::string& bytes) {
        std::ofstream(cloud_, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    };
    write(copc.bytes);
    const auto [status, out] = run();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("LOD cache not needed: " + cloud_.string() +
                       " is COPC and carries its own hierarchy; no cache written\n"
                       "points: 85\nnodes: 85\n"),
              std::string::npos)
        << out;

    write(damaged);
    const auto [failed, why] = run();
    EXPECT_EQ(failed, 1) << why;
    EXPECT_NE(why.find("COPC hierarchy of " + cloud_.string() + " cannot be used: byte " +
                       std::to_string(copc.entry_at[0] + 16) + ": COPC node 0-0-0-0: chunk"),
              std::string::npos)
        << why;
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_TRUE(e.path().extension() == ".laz" || e.path().extension() == ".log" ||
                    e.path().extension() == ".out")
            << e.path();
}

}  // namespace
}  // namespace ovr::e2e
