// The desired overlay rectangle and the native-transparency log line, without any window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/decode.h"
#include "host/overlay.h"

namespace ovr::host {
namespace {

// The margins and the camera's viewport size as the control listener decodes them from a datagram.
Margins margins_of(const std::string& text) {
    // Callers that expect a bad value keep this call inside their `try`, so the error counts
    // whether parsing, decoding or the later computation raises it.
    return decode_margins(Json::parse(text));
}
ViewportSize viewport_of(const std::optional<std::string>& camera) {
    // No camera text gives a default `ViewportSize`, which leads to the same rectangle as a camera
    // without extents.
    return camera ? decode_host_camera(Json::parse(*camera)).viewport : ViewportSize{};
}

const Rect CLIENT{200, 100, 900, 700};
const Margins DEFAULT_MARGINS = margins_of(R"({"left": 0, "top": 100, "right": 0, "bottom": 0})");

// A finder that matches nothing but records what it was asked for.
struct Finder {
    std::vector<std::pair<int, int>> asked;
    // Empty means no match; a test fills it to make the finder succeed.
    std::optional<ViewportMatch> answer;
    ViewportFinder fn() {
        // The closure holds `this`, so the `Finder` must outlive the function it hands out.
        return [this](int tw, int th) {
            asked.emplace_back(tw, th);
            return answer;
        };
    }
};

// Walks a table through the rule for when no viewport window matches. The left and top margins
// shift the corner, and each extent is the viewport's if above 64, else the client's less its
// margins. With margins 10, 120, 10 and 30 the corner is 200 + 10 and 100 + 120, and the size is
// 900 - 10 - 10 = 880 by 700 - 120 - 30 = 550.
TEST(DesiredOverlayRect, FromClientAreaAndMargins) {
    struct Case {
        const char* name;
        Rect client;
        const char* margins;
        std::optional<std::string> camera;
        OverlayRect expected;
    };
    const char* dflt = R"({"left": 0, "top": 100, "right": 0, "bottom": 0})";
    // A viewport height of 64 is not above the limit, so 700 - 100 = 600 is used beside the width
    // 500. A 50x40 client leaves 50 and -60, both raised to 64, while the corner 5, 105 is not
    // adjusted. A margin of 10.9 is cut to 10, and the string "120" counts as 120.
    const Case cases[] = {
        {"no camera: client minus 100 at the top",
         CLIENT,
         dflt,
         std::nullopt,
         {200, 200, 900, 600, std::nullopt}},
        {"margins on all sides",
         CLIENT,
         R"({"left": 10, "top": 120, "right": 10, "bottom": 30})",
         std::nullopt,
         {210, 220, 880, 550, std::nullopt}},
        {"empty camera counts as none", CLIENT, dflt, "{}", {200, 200, 900, 600, std::nullopt}},
        {"null vp keys count as 0",
         CLIENT,
         dflt,
         R"({"vpwidth": null, "vpheight": 0})",
         {200, 200, 900, 600, std::nullopt}},
        {"unmatched viewport keeps its size",
         CLIENT,
         dflt,
         R"({"vpwidth": 500, "vpheight": 400})",
         {200, 200, 500, 400, std::nullopt}},
        {"only one extent above 64",
         CLIENT,
         dflt,
         R"({"vpwidth": 500, "vpheight": 64})",
         {200, 200, 500, 600, std::nullopt}},
        {"fractions and numeric strings",
         CLIENT,
         R"({"left": 10.9, "top": "120", "right": -0.5, "bottom": 30})",
         R"({"vpwidth": 500.7, "vpheight": "400"})",
         {210, 220, 500, 400, std::nullopt}},
        {"client smaller than margins",
         Rect{5, 5, 50, 40},
         dflt,
         std::nullopt,
         {5, 105, 64, 64, std::nullopt}},
        {"negative margins grow the rectangle",
         CLIENT,
         R"({"left": -20, "top": -10, "right": 0, "bottom": 0})",
         std::nullopt,
         {180, 90, 920, 710, std::nullopt}},
    };
    for (const Case& c : cases) {
        // A fresh finder without an answer, so no case can match a window.
        Finder finder;
        EXPECT_EQ(desired_overlay_rect(c.client, margins_of(c.margins), viewport_of(c.camera),
                                       finder.fn()),
                  c.expected)
            << c.name;
    }
}

// The finder's rectangle is taken whole, 640 high although 600 was asked for, together with its
// handle 77.
TEST(DesiredOverlayRect, MatchedViewportWinsAndMarginsAreNotRead) {
    Finder finder;
    finder.answer = ViewportMatch{77, Rect{230, 180, 800, 640}};
    // Without `bottom` the margins rule fails, as the next test shows, so success here means that
    // rule was not used.
    const Margins no_bottom = margins_of(R"({"left": 0, "top": 100, "right": 0})");
    auto rect = desired_overlay_rect(
        CLIENT, no_bottom, viewport_of(R"({"vpwidth": 800, "vpheight": 600})"), finder.fn());
    EXPECT_EQ(rect, (OverlayRect{230, 180, 800, 640, WindowHandle{77}}));
    ASSERT_EQ(finder.asked.size(), 1u);
    EXPECT_EQ(finder.asked[0], std::make_pair(800, 600));

    // A viewport extent of 64 or less never asks for a window.
    Finder small;
    small.answer = finder.answer;
    desired_overlay_rect(CLIENT, DEFAULT_MARGINS,
                         viewport_of(R"({"vpwidth": 64, "vpheight": 600})"), small.fn());
    EXPECT_TRUE(small.asked.empty());
}

TEST(DesiredOverlayRect, BadValuesFailTheComputation) {
    struct Case {
        const char* margins;
        const char* camera;
        const char* message_part;
    };
    // In the last row 2147483600 + 200 passes the largest 32-bit int, 2147483647.
    const Case cases[] = {
        {R"({"left": 0, "top": 100, "right": 0})", "{}", "bottom"},
        {R"({"left": null, "top": 100, "right": 0, "bottom": 0})", "{}", "left"},
        {R"({"left": [1], "top": 100, "right": 0, "bottom": 0})", "{}", "left"},
        {R"({"left": "ten", "top": 100, "right": 0, "bottom": 0})", "{}", "left"},
        {R"({"left": NaN, "top": 100, "right": 0, "bottom": 0})", "{}", "left"},
        {R"({"left": 1e12, "top": 100, "right": 0, "bottom": 0})", "{}", "left"},
        {R"([0, 100, 0, 0])", "{}", "margins"},
        {R"({"left": 0, "top": 100, "right": 0, "bottom": 0})", R"({"vpwidth": "wide"})",
         "vpwidth"},
        {R"({"left": 0, "top": 100, "right": 0, "bottom": 0})", R"({"vpwidth": 5e9})", "vpwidth"},
        {R"({"left": 0, "top": 100, "right": 0, "bottom": 0})", "[800, 600]", "camera"},
        // Each value fits in an int, the sum does not.
        {R"({"left": 2147483600, "top": 100, "right": 0, "bottom": 0})", "{}", "out of range"},
    };
    for (const Case& c : cases) {
        Finder finder;
        try {
            desired_overlay_rect(CLIENT, margins_of(c.margins), viewport_of(c.camera), finder.fn());
            // Reached only when nothing threw. ADD_FAILURE does not leave the function, so the
            // remaining rows still run.
            ADD_FAILURE() << "no error for margins " << c.margins << " camera " << c.camera;
        } catch (const std::exception& e) {
            // Checking for the field's name keeps a row from passing on some unrelated error.
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

TEST(NativeTransparencyLine, ResultCodesAsEightUpperCaseHexDigits) {
    platform::TransparencyReport none;
    EXPECT_EQ(native_transparency_line("after-owner", none),
              "Native transparency after-owner: DWM=False hr_comp=0x00000000 "
              "hr_blur=0x00000000 hr_frame=0x00000000");
    // The flag comes first, then the hr_comp, hr_blur and hr_frame codes. The short 0xabc must
    // come out padded and in upper case, as 0x00000ABC.
    platform::TransparencyReport failed{true, 0, 0x80004001u, 0xabcu};
    EXPECT_EQ(native_transparency_line("before-show", failed),
              "Native transparency before-show: DWM=True hr_comp=0x00000000 "
              "hr_blur=0x80004001 hr_frame=0x00000ABC");
}

}  // namespace
}  // namespace ovr::host
