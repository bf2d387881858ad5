// The renderer as a user runs it in alpha mode: over the host simulator's window, driven over UDP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "control/json.h"
#include "tests/e2e/session.h"
#include "tests/e2e/x11_util.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/wait.h"

// After our headers: Xlib's macros (None, Bool, ...) would clash with their names.
#include <X11/Xlib.h>

namespace ovr::e2e {
namespace {

const std::string kTag(LOG_TAG);

// Points whose bounding-box centre is the origin, so alignment leaves them where they are.
const std::vector<CloudPoint> kPoints = {
    {-13.0f, 0.0f, 0.0f, 255, 0, 0},  // near the left edge of the frame
    {13.0f, 0.0f, 0.0f, 0, 255, 0},    {2.0f, 0.0f, 0.0f, 0, 0, 255},
    {0.0f, 1.0f, 0.0f, 255, 255, 255}, {0.0f, -1.0f, 0.0f, 255, 255, 0},
};

// The camera of these tests looks down -z from 10 units with a 90 degree vertical field of view;
// the simulator's viewport child is 800 x 600 (aspect 4/3).
const std::string kCamera =
    R"({"type": "camera", "seq": 1, "camera": {"eye": [0, 0, 10], "target": [0, 0, 0],)"
    R"( "up": [0, 1, 0], "fov": 90, "vpwidth": 800, "vpheight": 600}})";

// Overlay pixel of a point z = 0 under that camera.
std::pair<int, int> projected(float x, float y) {
    const double ndc_x = x / 10.0 / (800.0 / 600.0), ndc_y = y / 10.0;
    return {static_cast<int>(std::floor((ndc_x + 1) / 2 * 800)),
            static_cast<int>(std::floor((1 - ndc_y) / 2 * 600))};
}

std::string pick(int id, double x, double y, double radius, int reply_port = 0) {
    std::string s = R"({"type": "snap_pick", "request_id": )" + std::to_string(id) +
                    ", \"x\": " + std::to_string(x) + ", \"y\": " + std::to_string(y) +
                    ", \"radius_px\": " + std::to_string(radius);
    if (reply_port) s += ", \"reply_port\": " + std::to_string(reply_port);
    return s + "}";
}

class AlphaRenderer : public RendererTest {
  protected:
    void SetUp() override { start(kPoints, {"--transparency-mode", "alpha", "--point-size", "3"}); }

    // Sends the camera and picks at (x, y) until a reply comes that says hit (the overlay is placed
    // over the viewport a moment after the first camera).
    std::optional<Json> pick_until_hit(UdpPeer& peer, double x, double y) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            peer.send_to(renderer_->port, kCamera);
            peer.send_to(renderer_->port, pick(1000 + attempt, x, y, 4));
            if (auto reply = peer.receive(1.0)) {
                Json j = Json::parse(*reply);
                if (j.find("hit")->as_bool()) return j;
            }
        }
        return std::nullopt;
    }
};

// Whether the window's contents show a pixel of this colour (0xRRGGBB), fully opaque.
bool shows_colour(unsigned long window, std::uint32_t rgb) {
    auto px = read_window(window);
    if (!px) return false;
    for (std::uint32_t p : px->argb)
        if (p == (0xFF000000u | rgb)) return true;
    return false;
}

TEST_F(AlphaRenderer, ShowingTheOverlayLeavesTheKeyboardFocusWhereItWas) {
    // The overlay was shown during the set-up the fixture waited for; showing must not focus it.
    ASSERT_NE(renderer_->context_window, 0u);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window focus;
    int revert;
    XGetInputFocus(d, &focus, &revert);
    XCloseDisplay(d);
    EXPECT_NE(focus, renderer_->context_window);
}

TEST_F(AlphaRenderer, DrawsFromTheFallbackCameraAndEndsWhenItsWindowIsClosed) {
    EXPECT_TRUE(renderer_->wait_for(
        kTag + "No SketchUp camera packet yet -> using fallback auto-fit camera", 10));
    EXPECT_TRUE(
        renderer_->wait_for(kTag + "Overlay attached to SketchUp; alpha GLFW output active", 1));
    ASSERT_NE(renderer_->context_window, 0u);
    // The context window is the visible overlay, over the host client area below the top margin.
    auto g = window_geometry(renderer_->context_window);
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(g->viewable);
    // The fallback camera frames the whole cloud: the red and the blue point are drawn, and the
    // background stays fully transparent.
    auto drawn = [&] {
        return shows_colour(renderer_->context_window, 0xFF0000u) &&
               shows_colour(renderer_->context_window, 0x0000FFu);
    };
    EXPECT_TRUE(test::wait_until(drawn)) << renderer_->output();
    auto px = read_window(renderer_->context_window);
    ASSERT_TRUE(px.has_value());
    EXPECT_EQ(px->at(0, 0), 0u);
    ASSERT_TRUE(request_close(renderer_->context_window));
    auto status = renderer_->process().wait_exit(10);
    ASSERT_TRUE(status.has_value()) << renderer_->output();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(renderer_->output().find(kTag + "Renderer exiting"), std::string::npos);
}

TEST_F(AlphaRenderer, AnswersPicksFromTheHostCameraAndQuitsOnRequest) {
    UdpPeer peer, other;
    const auto [bx, by] = projected(2.0f, 0.0f);
    auto hit = pick_until_hit(peer, bx, by);
    ASSERT_TRUE(hit.has_value()) << renderer_->output();
    EXPECT_EQ(hit->find("index")->as_int(), 2);
    EXPECT_EQ(hit->find("point")->to_text(), "[2.0, 0.0, 0.0]");
    EXPECT_TRUE(renderer_->wait_for("FIRST CAMERA PACKET: ", 1));

    // A miss far from every point.
    peer.send_to(renderer_->port, pick(7, 700, 100, 5));
    auto miss = peer.receive(5);
    ASSERT_TRUE(miss.has_value());
    EXPECT_EQ(*miss, R"({"type": "snap_result", "request_id": 7, "hit": false})");

    // A cursor left of the frame is searched at the edge; the reply keeps the cursor as sent.
    peer.send_to(renderer_->port, pick(8, -50, projected(-13.0f, 0.0f).second, 12));
    auto edge = peer.receive(5);
    ASSERT_TRUE(edge.has_value());
    Json e = Json::parse(*edge);
    EXPECT_TRUE(e.find("hit")->as_bool()) << *edge;
    EXPECT_EQ(e.find("index")->as_int(), 0);
    EXPECT_EQ(e.find("cursor_x")->to_text(), "-50.0");

    // reply_port sends the answer elsewhere, at the sender's address.
    peer.send_to(renderer_->port, pick(9, bx, by, 4, other.port()));
    auto redirected = other.receive(5);
    ASSERT_TRUE(redirected.has_value());
    EXPECT_EQ(Json::parse(*redirected).find("request_id")->as_int(), 9);
    EXPECT_FALSE(peer.receive(0.3).has_value());

    // A bad datagram is reported and the next one is handled.
    peer.send_to(renderer_->port, "{not json");
    peer.send_to(renderer_->port, pick(10, 700, 100, 5));
    EXPECT_TRUE(peer.receive(5).has_value());
    EXPECT_TRUE(renderer_->wait_for(kTag + "UDP warning: ", 1));

    peer.send_to(renderer_->port, R"({"type": "quit"})");
    auto status = renderer_->process().wait_exit(10);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(renderer_->output().find(kTag + "Renderer exiting"), std::string::npos);
}

TEST_F(AlphaRenderer, QuitInTheMiddleOfAnOccluderMessageEndsWithTheExitLineLast) {
    // A peer has begun a message and stalls; the quit comes, and the peer hangs up at once. The
    // renderer waits for its listeners; the message cut short by the ending is dropped without a
    // word, and nothing is logged after the last line.
    const int stalled = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(renderer_->occluder_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(send(stalled, "OCR2", 4, 0), 4);
    // The quit comes once the renderer is reading the message.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(stalled, reinterpret_cast<sockaddr*>(&local), &length), 0);
    ASSERT_TRUE(test::wait_until([&] {
        return test::server_read_all(renderer_->occluder_port, ntohs(local.sin_port));
    })) << renderer_->output();
    UdpPeer peer;
    peer.send_to(renderer_->port, R"({"type": "quit"})");
    ASSERT_TRUE(renderer_->wait_for(kTag + "Renderer exiting", 10)) << renderer_->output();
    close(stalled);
    auto status = renderer_->process().wait_exit(10);
    ASSERT_TRUE(status.has_value()) << renderer_->output();
    EXPECT_EQ(*status, 0);
    const std::string out = renderer_->output();
    EXPECT_EQ(out.find("Direct occluder receive failure"), std::string::npos) << out;
    const std::string last = kTag + "Renderer exiting\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
}

TEST_F(AlphaRenderer, EndsWhenTheHostProcessEnds) {
    sim_->command("exit");
    ASSERT_TRUE(sim_->process().wait_exit(10).has_value());
    const auto gone = std::chrono::steady_clock::now();
    renderer_->wait_for("terminated -> closing renderer", 5);
    std::printf("terminated line %.3f s after the host process\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count());
    auto status = renderer_->process().wait_exit(5);
    std::printf("renderer ended %.3f s after the host process\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(renderer_->output().find(kTag + "SketchUp PID " + std::to_string(sim_->pid) +
                                       " terminated -> closing renderer"),
              std::string::npos);
}

}  // namespace
}  // namespace ovr::e2e
