// The renderer with --lod over the host simulator: zoomed onto a patch of a cloud far larger than
// the point budget, a pick lands on a point that thinning to the same budget would have dropped,
// and reports that point's index and exact position in the full cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "base/log.h"
#include "cloud/cloud.h"
#include "control/json.h"
#include "tests/cloud/copc_fixture.h"
#include "tests/cloud/ply_fixtures.h"
#include "tests/e2e/session.h"
#include "tests/support/wait.h"

namespace ovr::e2e {
namespace {

using namespace std::chrono_literals;

// A flat 400 x 400 grid with a spacing of 1/16 m: 160,000 points, every coordinate exact in
// binary, so the positions the renderer reports can be compared exactly. Point (ix, iy) is row
// iy * 400 + ix of the file.
constexpr int kSide = 400;
constexpr float kStep = 0.0625f;
// The loader moves the bounding-box centre onto the origin: x and y run from -12.5 to 12.4375, so
// the shift is +0.03125 on both axes (exact too).
constexpr float kShift = 0.03125f;
constexpr int kBudget = 20000;  // one point in eight, if the cloud were thinned to it

std::vector<CloudPoint> grid_cloud() {
    std::vector<CloudPoint> points;
    points.reserve(kSide * kSide);
    for (int iy = 0; iy < kSide; ++iy)
        for (int ix = 0; ix < kSide; ++ix)
            points.push_back({(ix - 200) * kStep, (iy - 200) * kStep, 0.0f,
                              static_cast<unsigned char>(ix % 256),
                              static_cast<unsigned char>(iy % 256), 128});
    return points;
}

// Looks straight down from 2 m onto (x, y, 0) with a 60-degree field of view over the 800 x 600
// viewport: the grid's points lie about 16 pixels apart, and (x, y) is at the overlay's centre.
std::string camera_over(int seq, float x, float y) {
    const std::string at = "[" + std::to_string(x) + ", " + std::to_string(y);
    return R"({"type": "camera", "seq": )" + std::to_string(seq) + R"(, "camera": {"eye": )" + at +
           R"(, 2], "target": )" + at +
           R"(, 0], "up": [0, 1, 0], "fov": 60, "vpwidth": 800, "vpheight": 600}})";
}

class LodRenderer : public RendererTest {
  protected:
    // The reply to one pick at overlay pixel (x, y), or none.
    std::optional<Json> ask(int id, int x, int y) {
        peer_.send_to(renderer_->port, R"({"type": "snap_pick", "request_id": )" +
                                           std::to_string(id) + R"(, "x": )" + std::to_string(x) +
                                           R"(, "y": )" + std::to_string(y) +
                                           R"(, "radius_px": 6})");
        for (auto r = peer_.receive(5); r; r = peer_.receive(5)) {
            Json j = Json::parse(*r);
            if (j.find("request_id")->as_int() == id) return j;
        }
        return std::nullopt;
    }
    void expect_exact_picks();
    void expect_centre_pick(std::int64_t index, float x, float y);
    UdpPeer peer_;
    int seq_ = 0, id_ = 0;
};

TEST_F(LodRenderer, ZoomedPickReportsAFullCloudPointThatThinningWouldDrop) {
    start(grid_cloud(), {"--lod", "--max-points", std::to_string(kBudget), "--point-size", "3"});
    if (!renderer_) return;
    // The cloud thinned to the budget is drawn first, until the hierarchy over every point is
    // built in the background.
    ASSERT_TRUE(renderer_->wait_for("LOD: full detail ", 30)) << renderer_->output();
    const std::string out = renderer_->output();
    EXPECT_NE(out.find("LOD: drawing 20,000 points until the hierarchy over every point is built"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("LOD cache built: "), std::string::npos) << out;
    EXPECT_NE(out.find("PLY total=160,000, finite=160,000, rendered=160,000"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("resident-memory cap"), std::string::npos) << "nothing to thin here";

    expect_exact_picks();

    // Started again, the renderer draws from the cache file at once (no thinned load, no
    // build), and snaps to the same points.
    const std::vector<std::string> args{"--lod", "--max-points", std::to_string(kBudget),
                                        "--point-size", "3"};
    renderer_.reset();
    renderer_ = std::make_unique<RendererProcess>(dir_, dir_ / "cloud.ply", sim_->pid, args);
    ASSERT_TRUE(renderer_->started) << renderer_->output();
    ASSERT_TRUE(renderer_->wait_for("; drawing from it", 10)) << renderer_->output();
    const std::string again = renderer_->output();
    EXPECT_EQ(again.find("PLY total="), std::string::npos) << again;
    EXPECT_EQ(again.find("rebuilding"), std::string::npos) << again;
    expect_exact_picks();
}

// Two renderers started at once on a scan that has no cache yet: one builds it, the other waits
// for that build (or finds it done); both draw the full hierarchy, and the cache ends up valid.
TEST_F(LodRenderer, TwoRenderersStartedAtOnceOnANewScanBothDrawIt) {
    std::vector<CloudPoint> points;
    points.reserve(1'000'000);
    for (int i = 0; i < 1'000'000; ++i)
        points.push_back({(i % 1000) * kStep, (i / 1000) * kStep, 0.0f, 90, 160, 220});
    const std::vector<std::string> args{"--lod", "--max-points", std::to_string(kBudget)};
    start(points, args);
    if (!renderer_) return;
    RendererProcess second(dir_, dir_ / "cloud.ply", sim_->pid, args);
    ASSERT_TRUE(second.started) << second.output();
    ASSERT_TRUE(renderer_->wait_for("LOD: full detail ", 60)) << renderer_->output();
    ASSERT_TRUE(test::wait_until(
        [&] {
            const std::string out = second.output();
            return out.find("LOD: full detail ") != std::string::npos ||
                   out.find("; drawing from it") != std::string::npos;
        },
        60s))
        << second.output();
    for (const std::string& out : {renderer_->output(), second.output()})
        EXPECT_EQ(out.find("rebuilding"), std::string::npos) << out;
    EXPECT_EQ(count_occurrences(renderer_->output() + second.output(), "LOD cache built: "), 1);

    Process check({binary("app/overlay_renderer"), "--cloud", (dir_ / "cloud.ply").string(),
                   "--lod-cache-only", "--log", (dir_ / "check.log").string()},
                  dir_ / "check.out");
    EXPECT_EQ(check.wait_exit(60), 0) << check.output();
    EXPECT_NE(check.output().find("LOD cache verified: "), std::string::npos) << check.output();
}

// The view fills in over a few frames (bounded uploads); the pick at the centre then lands on
// full-cloud row `index` and reports its exact position (x, y, 0).
void LodRenderer::expect_centre_pick(std::int64_t index, float x, float y) {
    std::optional<Json> reply;
    ASSERT_TRUE(test::wait_until(
        [&] {
            reply = ask(++id_, 400, 300);
            return reply && reply->find("hit")->as_bool() &&
                   reply->find("index")->as_int() == index;
        },
        10s))
        << (reply ? reply->to_text() : "no reply") << "\n"
        << renderer_->output();
    const Json::Array& point = reply->find("point")->as_array();
    ASSERT_EQ(point.size(), 3u);
    EXPECT_EQ(point[0].as_double(), static_cast<double>(x));
    EXPECT_EQ(point[1].as_double(), static_cast<double>(y));
    EXPECT_EQ(point[2].as_double(), 0.0);
}

// Point (201, 203): row 81,401. Thinning 160,000 points to 20,000 keeps rows floor(8 i), the
// multiples of 8, so the default load would not hold it. Looking down on it, the pick at the centre
// reports it with its exact position, and its neighbour one step to the right the next row.
void LodRenderer::expect_exact_picks() {
    const int row = 203 * kSide + 201;
    ASSERT_NE(row % (kSide * kSide / kBudget), 0);
    const float x = (201 - 200) * kStep + kShift, y = (203 - 200) * kStep + kShift;
    peer_.send_to(renderer_->port, camera_over(++seq_, x, y));

    ASSERT_NO_FATAL_FAILURE(expect_centre_pick(row, x, y));

    // A neighbour one grid step (about 16 pixels) to the right is the full cloud's next row.
    const std::optional<Json> reply = ask(++id_, 416, 300);
    ASSERT_TRUE(reply && reply->find("hit")->as_bool()) << renderer_->output();
    EXPECT_EQ(reply->find("index")->as_int(), row + 1);

    // While the view changed, the frame line reported what was drawn, within the budget.
    ASSERT_TRUE(renderer_->wait_for("LOD frame: ", 5)) << renderer_->output();
    const std::string log = renderer_->output();
    std::string drawn = log.substr(log.find("LOD frame: ") + 11);
    drawn = drawn.substr(0, drawn.find(' '));
    drawn.erase(std::remove(drawn.begin(), drawn.end(), ','), drawn.end());
    EXPECT_GT(std::stol(drawn), 0);
    EXPECT_LE(std::stol(drawn), kBudget);
}

// A COPC file with --lod is drawn from its own hierarchy from the first frame: no load, no build
// and no cache file; it is placed as the thinned load of the same file places it, with that
// load's lines. Zoomed onto its deepest level, a pick reports the point's index in file order and
// its exact position. The file: a flat quadtree of 7 levels, one point a node (5,461 points), its
// hierarchy over 17 pages.
TEST_F(LodRenderer, CopcFileIsDrawnFromItsOwnHierarchy) {
    const test::CopcFixture copc = test::make_copc(test::flat_quadtree(7), 2, 200.0);
    start("scan.copc.laz", copc.bytes, {"--lod", "--max-points", "2000", "--point-size", "3"});
    if (!renderer_) return;
    ASSERT_TRUE(renderer_->wait_for("LOD: drawing from the file's COPC hierarchy", 30))
        << renderer_->output();
    const std::string out = renderer_->output();
    EXPECT_NE(out.find("COPC: 7 levels, 5,461 nodes, 5,461 points (17 hierarchy pages)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("LOD cache"), std::string::npos) << out;
    EXPECT_EQ(out.find("until the hierarchy over every point is built"), std::string::npos) << out;
    EXPECT_EQ(out.find("COPC: read"), std::string::npos) << out;
    EXPECT_NE(out.find("LAS/LAZ total=5,461, finite=5,461, rendered=5,461, radius="),
              std::string::npos)
        << out;

    // Node (6, 37, 21): the points before it in the file are those of levels 0 to 5 (1,365) and
    // of the level's nodes before it.
    const int cx = 37, cy = 21, n = 64;
    const int index = 1365 + cx * n + cy;
    LoadedCloud thinned;
    const std::string thinned_log =
        test::capture_log([&] { thinned = load_point_cloud(dir_ / "scan.copc.laz", 2000, {}); });
    for (const char* line : {"LAS/LAZ bounds min=", "LAS/LAZ original center=", "with shift="}) {
        const auto at = thinned_log.find(line);
        ASSERT_NE(at, std::string::npos) << thinned_log;
        const std::string whole = thinned_log.substr(at, thinned_log.find('\n', at) - at);
        EXPECT_NE(out.find(whole), std::string::npos) << whole << "\n" << out;
    }
    const auto at = [&](int i, int k) {
        const auto raw = static_cast<std::int32_t>(-10000 + (2 * i + 1) * 10000 / n);
        return static_cast<float>(raw * 0.01) + thinned.placement.shift[k];
    };
    const float x = at(cx, 0), y = at(cy, 1);
    // From 30 m above, the level's points lie about 54 pixels apart.
    const std::string pos = "[" + std::to_string(x) + ", " + std::to_string(y);
    peer_.send_to(renderer_->port, R"({"type": "camera", "seq": 1, "camera": {"eye": )" + pos +
                                       R"(, 30], "target": )" + pos +
                                       R"(, 0], "up": [0, 1, 0], "fov": 60, "vpwidth": 800, )"
                                       R"("vpheight": 600}})");
    ASSERT_NO_FATAL_FAILURE(expect_centre_pick(index, x, y));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "scan.copc.laz.lod"));
}

}  // namespace
}  // namespace ovr::e2e
