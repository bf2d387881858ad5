// The renderer in its default layered mode over the host simulator: placement that follows the
// host, the overlay's pixels, auto-snap with its disc and ring, and host geometry hiding points.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "control/json.h"
#include "tests/e2e/session.h"
#include "tests/e2e/x11_util.h"
#include "tests/support/wait.h"

// Xlib last: its macros (Bool, None) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace ovr::e2e {
namespace {

using namespace std::chrono_literals;
const std::string kTag(LOG_TAG);

// Simulator layout: main window 1200 x 800 at (100, 80), viewport child 800 x 600 at (40, 60)
// inside it, so the viewport covers (140, 140) .. (940, 740) of the screen.
constexpr int kViewX = 140, kViewY = 140, kViewW = 800, kViewH = 600;

// Bounding-box centre at the origin, so alignment leaves the points where they are.
const std::vector<CloudPoint> kPoints = {
    {-12.0f, -6.0f, 0.0f, 255, 0, 0},  // red
    {12.0f, 6.0f, 0.0f, 0, 255, 0},    // green
    {4.0f, 0.0f, 0.0f, 0, 0, 255},     // blue: the one occluders hide
    {-4.0f, 0.0f, 0.0f, 255, 255, 0},  // yellow
};

std::string camera_json(int seq, int vpw = kViewW, int vph = kViewH) {
    return R"({"type": "camera", "seq": )" + std::to_string(seq) +
           R"(, "camera": {"eye": [0, 0, 10], "target": [0, 0, 0], "up": [0, 1, 0], "fov": 90,)"
           R"( "vpwidth": )" +
           std::to_string(vpw) + R"(, "vpheight": )" + std::to_string(vph) + "}}";
}

// Overlay pixel of a point at z = 0 under that camera over the 800 x 600 viewport. Unpacked with
// std::tie where lambdas use the values: clang 14 does not let a lambda capture a structured
// binding.
std::pair<int, int> projected(float x, float y) {
    const double ndc_x = x / 10.0 / (double(kViewW) / kViewH), ndc_y = y / 10.0;
    return {static_cast<int>(std::floor((ndc_x + 1) / 2 * kViewW)),
            static_cast<int>(std::floor((1 - ndc_y) / 2 * kViewH))};
}

std::string pick(int id, int x, int y, int radius = 4) {
    return R"({"type": "snap_pick", "request_id": )" + std::to_string(id) + R"(, "x": )" +
           std::to_string(x) + R"(, "y": )" + std::to_string(y) + R"(, "radius_px": )" +
           std::to_string(radius) + "}";
}

// Little-endian occluder message: magic, payload size, payload.
std::string occluder_message(const std::string& magic, const std::string& payload) {
    std::string m = magic;
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return m + payload;
}
template <class T>
void put(std::string& s, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    s.append(b, sizeof(T));
}
// OCR2 with one chunk: a square at z = 5, halfway between the camera and the points, around
// (cx, cy); it hides what lies behind it at (2 cx, 2 cy, 0).
std::string reset_with_square(float cx, float cy, float half) {
    const float v[6][3] = {{cx - half, cy - half, 5}, {cx + half, cy - half, 5},
                           {cx + half, cy + half, 5}, {cx - half, cy - half, 5},
                           {cx + half, cy + half, 5}, {cx - half, cy + half, 5}};
    std::string p;
    put<std::uint32_t>(p, 1);
    put<std::uint64_t>(p, 42);
    put<std::uint32_t>(p, 18);
    for (const auto& vert : v)
        for (float f : vert) put<float>(p, f);
    return occluder_message("OCR2", p);
}
std::string empty_reset() {
    std::string p;
    put<std::uint32_t>(p, 0);
    return occluder_message("OCR2", p);
}

std::uint32_t alpha(std::uint32_t argb) {
    return argb >> 24;
}

class LayeredRenderer : public RendererTest {
  protected:
    void SetUp() override {
        start(kPoints, {"--point-size", "5"});
        if (renderer_) {
            ASSERT_NE(renderer_->layered_window, 0u) << renderer_->output();
        }
    }

    std::optional<Geometry> overlay() const { return window_geometry(renderer_->layered_window); }
    bool overlay_at(int x, int y, int w, int h) const {
        auto g = overlay();
        return g && g->viewable && g->x == x && g->y == y && g->w == w && g->h == h;
    }
    // Sends the camera and waits until the overlay sits over the viewport child.
    void camera_over_viewport() {
        peer_.send_to(renderer_->port, camera_json(1));
        ASSERT_TRUE(
            test::wait_until([&] { return overlay_at(kViewX, kViewY, kViewW, kViewH); }, 5s))
            << renderer_->output();
    }
    std::optional<std::uint32_t> pixel(int x, int y) const {
        auto p = read_window(renderer_->layered_window);
        if (!p || x >= p->w || y >= p->h) return std::nullopt;
        return p->at(x, y);
    }
    // The reply to one pick, or none.
    std::optional<Json> ask(int id, int x, int y, int radius = 4) {
        peer_.send_to(renderer_->port, pick(id, x, y, radius));
        for (auto r = peer_.receive(5); r; r = peer_.receive(5)) {
            Json j = Json::parse(*r);
            if (j.find("request_id")->as_int() == id) return j;
        }
        return std::nullopt;
    }

    UdpPeer peer_;
};

TEST_F(LayeredRenderer, OverlayFollowsTheHostViewportAndFallsBackToTheMargins) {
    // No camera yet: the host client area less 100 pixels at the top.
    EXPECT_TRUE(test::wait_until([&] { return overlay_at(100, 180, 1200, 700); }, 5s))
        << renderer_->output();
    EXPECT_TRUE(
        renderer_->wait_for(kTag + "Overlay attached to SketchUp; pure layered output active", 1));

    camera_over_viewport();

    // The host moves: the overlay follows.
    sim_->command("move 300 150");
    const auto moved_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::wait_until([&] { return overlay_at(340, 210, kViewW, kViewH); }, 5s));
    std::printf("overlay followed the host move in %.3f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - moved_at).count());

    // A viewport size that matches no child: the margins' corner, at the camera's size.
    peer_.send_to(
        renderer_->port,
        R"({"type": "margins", "margins": {"left": 10, "top": 120, "right": 10, "bottom": 30}})");
    peer_.send_to(renderer_->port, camera_json(2, 500, 300));
    EXPECT_TRUE(test::wait_until([&] { return overlay_at(310, 270, 500, 300); }, 5s))
        << overlay()->x << "," << overlay()->y;
}

TEST_F(LayeredRenderer, AFailingRecentreWarnsAtThePlacementRateAndKeepsTheOverlay) {
    ASSERT_TRUE(test::wait_until([&] { return overlay_at(100, 180, 1200, 700); }, 5s));
    // Margins without `bottom` and no viewport match: every placement fails while the re-centre
    // stays pending. The warning repeats at the 0.08 s placement rate, not in every iteration.
    peer_.send_to(renderer_->port,
                  R"({"type": "margins", "margins": {"left": 5, "top": 5, "right": 5}})");
    ASSERT_TRUE(renderer_->wait_for(kTag + "place warning: ", 5)) << renderer_->output();
    std::this_thread::sleep_for(1s);
    const int warnings = count_occurrences(renderer_->output(), kTag + "place warning: ");
    EXPECT_LE(warnings, 20) << warnings << " warnings in about a second";
    EXPECT_TRUE(overlay_at(100, 180, 1200, 700));
    // A sound margins record then places the overlay at once.
    peer_.send_to(
        renderer_->port,
        R"({"type": "margins", "margins": {"left": 5, "top": 5, "right": 5, "bottom": 5}})");
    EXPECT_TRUE(test::wait_until([&] { return overlay_at(105, 85, 1190, 790); }, 5s));
}

TEST_F(LayeredRenderer, ClicksPassThroughTheOverlayToTheHost) {
    camera_over_viewport();
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window focus_before;
    int revert;
    XGetInputFocus(d, &focus_before, &revert);
    XTestFakeMotionEvent(d, -1, kViewX + 200, kViewY + 150, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(sim_->process().wait_for("CLICK window=" + std::to_string(sim_->viewport), 5))
        << sim_->process().output();
    Window focus_after;
    XGetInputFocus(d, &focus_after, &revert);
    EXPECT_NE(focus_after, renderer_->layered_window);
    EXPECT_NE(focus_after, renderer_->context_window);
    XCloseDisplay(d);
}

TEST_F(LayeredRenderer, OverlayPixelsShowTheCloudOpaqueAndTheRestTransparent) {
    camera_over_viewport();
    int rx, ry;
    std::tie(rx, ry) = projected(-12, -6);
    int bx, by;
    std::tie(bx, by) = projected(4, 0);
    // The first present after a resize shows the new frame at once; later frames are one present
    // late but identical here.
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto p = pixel(rx, ry);
            return p && alpha(*p) == 255;
        },
        5s));
    EXPECT_EQ(*pixel(rx, ry) & 0xFFFFFFu, 0xFF0000u);
    EXPECT_EQ(*pixel(bx, by) & 0xFFFFFFu, 0x0000FFu);
    EXPECT_EQ(alpha(*pixel(bx, by)), 255u);
    EXPECT_EQ(*pixel(kViewW / 2, 40), 0u);  // nothing drawn there: fully transparent black
    EXPECT_TRUE(renderer_->wait_for("Layered present frames=1; ", 1));

    // Hidden: the cloud disappears (nothing keeps showing the last frame); shown again: it is back.
    peer_.send_to(renderer_->port, R"({"type": "settings", "visible": false})");
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto p = pixel(rx, ry);
            return p && *p == 0u;
        },
        5s));
    EXPECT_EQ(*pixel(bx, by), 0u);
    peer_.send_to(renderer_->port, R"({"type": "settings", "visible": true})");
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto p = pixel(rx, ry);
            return p && alpha(*p) == 255;
        },
        5s));
}

TEST_F(LayeredRenderer, AutoSnapFollowsThePointerWithDiscRingAndLeaveMessage) {
    camera_over_viewport();
    peer_.send_to(renderer_->port,
                  R"({"type": "settings", "auto_snap": true, "snap_reply_port": )" +
                      std::to_string(peer_.port()) + R"(, "snap_radius": 9})");
    int yx, yy;
    std::tie(yx, yy) = projected(-4, 0);
    move_pointer(kViewX + yx + 2, kViewY + yy + 1);  // near the yellow point
    std::optional<Json> hit;
    while (!hit) {
        auto r = peer_.receive(5);
        if (!r) break;
        Json j = Json::parse(*r);
        if (j.find("hit")->as_bool()) hit = j;
    }
    ASSERT_TRUE(hit.has_value()) << renderer_->output();
    EXPECT_EQ(hit->find("index")->as_int(), 3);
    EXPECT_EQ(hit->find("point")->to_text(), "[-4.0, 0.0, 0.0]");

    // The ring marks the snapped point (open centre), inside the transparent disc at the cursor.
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto p = read_window(renderer_->layered_window);
            if (!p) return false;
            int ring = 0;
            for (int dy = -12; dy <= 12; ++dy)
                for (int dx = -12; dx <= 12; ++dx)
                    if (p->at(yx + dx, yy + dy) == 0xFFFF00E6u) ++ring;
            return ring > 20 && p->at(yx, yy) == 0u;
        },
        5s));
    EXPECT_EQ(*pixel(yx + 2 + 20, yy + 1), 0u);  // inside the disc

    // Continuous motion: at most one automatic request per 1/30 s.
    int last_id = static_cast<int>(hit->find("request_id")->as_int());
    while (auto r = peer_.receive(0.2))
        last_id = static_cast<int>(Json::parse(*r).find("request_id")->as_int());
    const auto start = std::chrono::steady_clock::now();
    int requests = 0;
    for (int i = 0; i < 100; ++i) {
        move_pointer(kViewX + 100 + 4 * i, kViewY + 300);
        std::this_thread::sleep_for(5ms);
        while (auto r = peer_.receive(0.0)) {
            ++requests;
            last_id = static_cast<int>(Json::parse(*r).find("request_id")->as_int());
        }
    }
    while (auto r = peer_.receive(0.3)) {
        ++requests;
        last_id = static_cast<int>(Json::parse(*r).find("request_id")->as_int());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("continuous motion: %d automatic requests in %.3f s\n", requests, seconds);
    EXPECT_GE(requests, 1);
    EXPECT_LE(requests, static_cast<int>(seconds * 30) + 2)
        << requests << " requests in " << seconds << " s";

    // Leaving the overlay sends exactly one miss with the next id.
    move_pointer(20, 20);
    auto leave = peer_.receive(5);
    ASSERT_TRUE(leave.has_value());
    EXPECT_EQ(*leave, R"({"type": "snap_result", "request_id": )" + std::to_string(last_id + 1) +
                          R"(, "hit": false})");
    move_pointer(25, 22);
    EXPECT_FALSE(peer_.receive(0.5).has_value());
}

TEST_F(LayeredRenderer, HostGeometryHidesThePointsBehindIt) {
    camera_over_viewport();
    int bx, by;
    std::tie(bx, by) = projected(4, 0);
    ASSERT_TRUE(ask(1, bx, by).has_value());
    EXPECT_TRUE(ask(2, bx, by)->find("hit")->as_bool());

    ASSERT_TRUE(send_tcp(renderer_->occluder_port, reset_with_square(2, 0, 0.5f)));
    ASSERT_TRUE(renderer_->wait_for(
        kTag + "Occluder GPU RESET applied: 1 chunks; total=2 triangles; revision=1", 5))
        << renderer_->output();
    EXPECT_FALSE(ask(3, bx, by)->find("hit")->as_bool());
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto p = pixel(bx, by);
            return p && *p == 0u;
        },
        5s));
    int yx, yy;
    std::tie(yx, yy) = projected(-4, 0);
    EXPECT_TRUE(ask(4, yx, yy)->find("hit")->as_bool());  // not behind the square

    // A peer that connects and sends nothing is dropped after its time-out; the next message
    // is handled then.
    int stalled = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(renderer_->occluder_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::thread reset([&] { send_tcp(renderer_->occluder_port, empty_reset()); });
    EXPECT_TRUE(renderer_->wait_for(
        kTag + "Occluder RESET: 0 chunks / 0 changed triangles, revision=2", 20))
        << renderer_->output();
    EXPECT_TRUE(renderer_->wait_for(kTag + "Direct occluder receive failure", 1));
    reset.join();
    close(stalled);
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto r = ask(5, bx, by);
            return r && r->find("hit")->as_bool();
        },
        5s));
}

}  // namespace
}  // namespace ovr::e2e
