// The visual aids through the host simulator's commands: the section box, eye-dome lighting and
// the colour modes as the overlay shows them and picks answer them, and on-change redraw, whose
// overlay after each kind of change equals the default mode's.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "tests/cloud/copc_fixture.h"
#include "tests/cloud/e57_fixtures.h"
#include "tests/e2e/session.h"
#include "tests/e2e/x11_util.h"
#include "tests/support/wait.h"

namespace ovr::e2e {
namespace {

using namespace std::chrono_literals;
const std::string kTag(LOG_TAG);

// The simulator's layout: the 800 x 600 viewport child covers (140, 140) .. (940, 740).
constexpr int kViewX = 140, kViewY = 140, kViewW = 800, kViewH = 600;

const std::vector<CloudPoint> kPoints = {
    {-12.0f, -6.0f, 0.0f, 255, 0, 0},  // red
    {12.0f, 6.0f, 0.0f, 0, 255, 0},    // green
    {4.0f, 0.0f, 0.0f, 0, 0, 255},     // blue
    {-4.0f, 0.0f, 0.0f, 255, 255, 0},  // yellow
};
constexpr const char* kCamera = "camera eye 0 0 10 target 0 0 0 up 0 1 0 fov 90";

// Overlay pixel of a point at z = 0 under kCamera.
std::pair<int, int> projected(float x, float y) {
    const double ndc_x = x / 10.0 / (double(kViewW) / kViewH), ndc_y = y / 10.0;
    return {static_cast<int>(std::floor((ndc_x + 1) / 2 * kViewW)),
            static_cast<int>(std::floor((1 - ndc_y) / 2 * kViewH))};
}

// The intensity and class code of point i of the files that have them.
std::uint16_t intensity_of(std::size_t i) {
    return static_cast<std::uint16_t>(1000 * (i + 1));
}
constexpr std::uint8_t kClasses[] = {2, 6, 9, 5};

// kPoints as a LAS 1.2 file of point format 0 (scale 0.01), with their intensities and class
// codes (flag bits set above them).
void write_las(const std::filesystem::path& path) {
    std::string h(227, '\0');
    std::memcpy(h.data(), "LASF", 4);
    h[24] = 1;
    h[25] = 2;
    const auto set = [&](std::size_t at, auto v) { std::memcpy(h.data() + at, &v, sizeof v); };
    set(94, std::uint16_t{227});
    set(96, std::uint32_t{227});
    set(105, std::uint16_t{20});
    set(107, static_cast<std::uint32_t>(kPoints.size()));
    for (int k = 0; k < 3; ++k) set(131 + 8 * k, 0.01);
    std::string records;
    for (std::size_t i = 0; i < kPoints.size(); ++i) {
        std::string r(20, '\0');
        const std::int32_t xyz[3] = {static_cast<std::int32_t>(kPoints[i].x * 100),
                                     static_cast<std::int32_t>(kPoints[i].y * 100), 0};
        std::memcpy(r.data(), xyz, 12);
        const std::uint16_t intensity = intensity_of(i);
        std::memcpy(r.data() + 12, &intensity, 2);
        r[15] = static_cast<char>(0xA0 | kClasses[i]);
        records += r;
    }
    std::ofstream(path, std::ios::binary) << h << records;
}

// kPoints as a binary PLY with their colours, ushort intensities and uchar classes.
void write_ply_fields(const std::filesystem::path& path) {
    std::string out = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                      std::to_string(kPoints.size()) +
                      "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\n"
                      "property uchar green\nproperty uchar blue\nproperty ushort intensity\n"
                      "property uchar class\nend_header\n";
    for (std::size_t i = 0; i < kPoints.size(); ++i) {
        const CloudPoint& p = kPoints[i];
        const float xyz[3] = {p.x, p.y, p.z};
        out.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
        out += {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)};
        const std::uint16_t intensity = intensity_of(i);
        out.append(reinterpret_cast<const char*>(&intensity), 2);
        out += static_cast<char>(kClasses[i]);
    }
    std::ofstream(path, std::ios::binary) << out;
}

// kPoints as an E57 scan with their colours and intensities, its intensityLimits 0 .. 65535
// (so that they are kept as they are).
void write_e57(const std::filesystem::path& path) {
    std::vector<float> x, y, z;
    std::vector<std::uint64_t> r, g, b, intensity;
    for (std::size_t i = 0; i < kPoints.size(); ++i) {
        const CloudPoint& p = kPoints[i];
        x.push_back(p.x), y.push_back(p.y), z.push_back(p.z);
        r.push_back(p.r), g.push_back(p.g), b.push_back(p.b);
        intensity.push_back(intensity_of(i));
    }
    test::Scan scan = test::xyz_scan(x, y, z);
    scan.fields.push_back(test::u8("colorRed", r));
    scan.fields.push_back(test::u8("colorGreen", g));
    scan.fields.push_back(test::u8("colorBlue", b));
    scan.fields.push_back({"<intensity type=\"Integer\" minimum=\"0\" maximum=\"65535\"/>",
                           test::pack(intensity, 16)});
    scan.pose_xml =
        "<intensityLimits type=\"Structure\"><intensityMinimum type=\"Integer\">0"
        "</intensityMinimum><intensityMaximum type=\"Integer\">65535</intensityMaximum>"
        "</intensityLimits>";
    const test::Bytes bytes = test::make_e57({scan});
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// kPoints as a COPC file (point format 7, layered LAZ, one point a node) with their colours,
// intensities and classes.
void write_copc(const std::filesystem::path& path) {
    const CopcKey keys[] = {{0, 0, 0, 0}, {1, 1, 1, 0}, {1, 1, 0, 0}, {1, 0, 0, 0}};
    std::vector<test::CopcFixtureNode> nodes;
    for (std::size_t i = 0; i < kPoints.size(); ++i) {
        const CloudPoint& p = kPoints[i];
        nodes.push_back(
            {keys[i],
             {static_cast<std::int32_t>(p.x * 100), static_cast<std::int32_t>(p.y * 100), 0},
             {p.r, p.g, p.b},
             intensity_of(i),
             kClasses[i]});
    }
    std::ofstream(path, std::ios::binary) << test::make_copc(nodes).bytes;
}

// The file a session's renderer reads kPoints from: an ascii PLY with their colours only, or one
// of the files above, whose points carry intensity and class (the E57 intensity only).
enum class CloudFile { ply, las, ply_fields, e57, copc, none };

// A host simulator that sends to the renderer's port, and the renderer on kPoints. `again`: on the
// directory an earlier session of the same name left (its cloud file and what the renderer wrote
// beside it) rather than a fresh one.
class AidsSession {
  public:
    AidsSession(const std::string& name, std::vector<std::string> renderer_args,
                CloudFile file = CloudFile::ply, bool again = false)
        : dir_(scratch_dir(name, !again)), port_(free_udp_port()) {
        std::filesystem::path cloud = dir_ / "cloud.ply";
        // Again: the cloud and the renderer's files beside it stay, the hosts' files go.
        if (again)
            for (const auto& e : std::filesystem::directory_iterator(dir_))
                if (e.path().filename().string().rfind("cloud.", 0) != 0)
                    std::filesystem::remove_all(e.path());
        switch (again ? CloudFile::none : file) {
            case CloudFile::none:
                cloud = dir_ / (file == CloudFile::las    ? "cloud.las"
                                : file == CloudFile::e57  ? "cloud.e57"
                                : file == CloudFile::copc ? "cloud.copc.laz"
                                                          : "cloud.ply");
                break;
            case CloudFile::ply:
                write_ply(cloud, kPoints);
                break;
            case CloudFile::las:
                write_las(cloud = dir_ / "cloud.las");
                break;
            case CloudFile::ply_fields:
                write_ply_fields(cloud);
                break;
            case CloudFile::e57:
                write_e57(cloud = dir_ / "cloud.e57");
                break;
            case CloudFile::copc:
                write_copc(cloud = dir_ / "cloud.copc.laz");
                break;
        }
        sim_ = std::make_unique<HostSimulator>(
            dir_, std::vector<std::string>{"--port", std::to_string(port_)});
        renderer_args.insert(renderer_args.end(),
                             {"--point-size", "5", "--port", std::to_string(port_)});
        renderer_ = std::make_unique<RendererProcess>(dir_, cloud, sim_->pid, renderer_args);
    }
    ~AidsSession() {
        renderer_.reset();
        sim_->command("exit");
    }
    bool started() const { return sim_->pid > 0 && renderer_->started; }
    void command(const std::string& line) { sim_->command(line); }
    std::string log() const { return renderer_->output(); }
    std::string simulator_output() const { return sim_->process().output(); }
    std::optional<Pixels> overlay() const { return read_window(renderer_->layered_window); }
    std::optional<std::uint32_t> pixel(float x, float y) const {
        const auto [px, py] = projected(x, y);
        auto p = overlay();
        if (!p || px >= p->w || py >= p->h) return std::nullopt;
        return p->at(px, py);
    }
    bool pixel_becomes(float x, float y, std::uint32_t argb) const {
        return test::wait_until([&] { return pixel(x, y) == argb; }, 5s);
    }
    // The simulator's pick at the point's pixel; the reply line the simulator printed for it.
    std::string pick(float x, float y, int id, int radius = 4) {
        const auto [px, py] = projected(x, y);
        sim_->command("pick " + std::to_string(px) + " " + std::to_string(py) + " " +
                      std::to_string(radius) + " " + std::to_string(id));
        const std::string key = "\"request_id\": " + std::to_string(id) + ",";
        if (!sim_->process().wait_for(key, 5)) return "";
        const std::string out = sim_->process().output();
        const auto at = out.find(key);
        return out.substr(at, out.find('\n', at) - at);
    }

  private:
    std::filesystem::path dir_;
    int port_;
    std::unique_ptr<HostSimulator> sim_;
    std::unique_ptr<RendererProcess> renderer_;
};

constexpr std::uint32_t kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu;

TEST(AidsRenderer, ClipBoxEyeDomeLightingAndColourModesThroughTheSimulator) {
    if (!have_display()) GTEST_SKIP() << "no X display (DISPLAY is unset)";
    AidsSession s("AidsThroughTheSimulator", {});
    ASSERT_TRUE(s.started()) << s.log();
    s.command(kCamera);
    ASSERT_TRUE(s.pixel_becomes(4, 0, kBlue)) << s.log();

    // A box that keeps x <= 0: blue and green vanish and cannot be picked; red and yellow stay.
    s.command("clip -20 -20 -1 0 20 1");
    EXPECT_TRUE(s.pixel_becomes(4, 0, 0u));
    EXPECT_EQ(s.pixel(12, 6), 0u);
    EXPECT_EQ(s.pixel(-12, -6), kRed);
    EXPECT_NE(s.pick(4, 0, 11).find("\"hit\": false"), std::string::npos);
    EXPECT_NE(s.pick(-4, 0, 12).find("\"index\": 3"), std::string::npos);
    // A slice with unbounded sides keeps everything at z = 0; removing the box brings all back.
    s.command("clip null null -0.5 null null 0.5");
    EXPECT_TRUE(s.pixel_becomes(4, 0, kBlue));
    s.command("clip -20 -20 -1 0 20 1");
    EXPECT_TRUE(s.pixel_becomes(4, 0, 0u));
    s.command("clip off");
    EXPECT_TRUE(s.pixel_becomes(4, 0, kBlue));
    EXPECT_NE(s.pick(4, 0, 13).find("\"index\": 2"), std::string::npos);
    // A box with min above max is refused like any bad datagram.
    s.command("clip 1 0 0 0 1 1");
    EXPECT_TRUE(s.log().find("UDP warning: member 'box' has min above max") != std::string::npos ||
                test::wait_until(
                    [&] {
                        return s.log().find("UDP warning: member 'box' has min above max") !=
                               std::string::npos;
                    },
                    5s))
        << s.log();
    EXPECT_EQ(s.pixel(4, 0), kBlue);

    // Eye-dome lighting: isolated points against the background keep their colour, picks their
    // answers; off again, nothing changed.
    s.command("edl on");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.pixel(-12, -6), kRed);
    EXPECT_NE(s.pick(-12, -6, 14).find("\"index\": 0"), std::string::npos);
    s.command("edl on 2 3");
    s.command("edl off");
    EXPECT_NE(s.pick(-12, -6, 15).find("\"index\": 0"), std::string::npos);

    // Elevation over [-1, 1]: z = 0 is the ramp's middle. The file has no intensity: one
    // warning, and the mode drawn stays.
    s.command("colour elevation -1 1");
    EXPECT_TRUE(s.pixel_becomes(-12, -6, 0xFF21908Du)) << std::hex << s.pixel(-12, -6).value_or(1);
    s.command("colour intensity");
    EXPECT_TRUE(test::wait_until(
        [&] {
            return s.log().find(kTag +
                                "Colour mode warning: the cloud has no intensity values; "
                                "keeping elevation") != std::string::npos;
        },
        5s))
        << s.log();
    EXPECT_EQ(s.pixel(-12, -6), 0xFF21908Du);
    s.command("colour rgb");
    EXPECT_TRUE(s.pixel_becomes(-12, -6, kRed));
}

// Auto-snap follows the pointer through the same pick: with the box, a pointer over a point outside
// it snaps to nothing, never to that point.
TEST(AidsRenderer, AutoSnapNeverLandsOutsideTheBox) {
    if (!have_display()) GTEST_SKIP() << "no X display (DISPLAY is unset)";
    AidsSession s("AutoSnapAndTheBox", {});
    ASSERT_TRUE(s.started()) << s.log();
    s.command(kCamera);
    ASSERT_TRUE(s.pixel_becomes(4, 0, kBlue)) << s.log();
    // The pointer starts outside the overlay, so that no automatic pick is made for wherever an
    // earlier test left it.
    move_pointer(5, 5);
    s.command("settings auto_snap=true snap_reply_port=reply snap_radius=12");
    // The automatic reply the simulator prints after the pointer moves to the point's pixel: the
    // last one once replies stop coming (a pick made on the way there may answer first).
    const std::string key = "{\"type\": \"snap_result\"";
    const auto snap_at = [&](float x, float y) {
        const auto replies = [&] { return count_occurrences(s.simulator_output(), key); };
        const int before = replies();
        const auto [px, py] = projected(x, y);
        move_pointer(kViewX + px + 1, kViewY + py + 1);
        if (!test::wait_until([&] { return replies() > before; })) return std::string("(no reply)");
        // Then until no further reply for 300 ms (at most 3 s).
        int seen = replies();
        for (int quiet = 0, polls = 0; quiet < 3 && polls < 30; ++polls) {
            std::this_thread::sleep_for(100ms);
            const int now = replies();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
        const std::string out = s.simulator_output();
        const auto at = out.rfind(key);
        return out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_NE(snap_at(4, 0).find("\"index\": 2"), std::string::npos);
    // The green point lies far from the pointer's transparent disc: it shows when the box does.
    s.command("clip -20 -20 -1 0 20 1");
    EXPECT_TRUE(s.pixel_becomes(12, 6, 0u));
    EXPECT_NE(snap_at(-4, 0).find("\"index\": 3"), std::string::npos);
    const std::string outside = snap_at(4, 0);
    EXPECT_NE(outside.find("\"hit\": false"), std::string::npos) << outside;
    s.command("clip off");
    EXPECT_TRUE(s.pixel_becomes(12, 6, 0xFF00FF00u));
    EXPECT_NE(snap_at(-4, 0).find("\"index\": 3"), std::string::npos);
    EXPECT_NE(snap_at(4, 0).find("\"index\": 2"), std::string::npos);
}

// The intensity mode's greys of kPoints' intensities 1000 .. 4000, once drawn: the 1st percentile
// is 1000 (black), the 99th 4000 (white).
void expect_intensity_greys(const AidsSession& s) {
    EXPECT_TRUE(s.pixel_becomes(-12, -6, 0xFF000000u)) << std::hex << s.pixel(-12, -6).value_or(1);
    EXPECT_EQ(s.pixel(12, 6), 0xFF555555u);
    EXPECT_EQ(s.pixel(-4, 0), 0xFFFFFFFFu);
}

// Every reader's intensity and class reach the colour modes: LAS, PLY, E57 (intensity only) and
// COPC, whose layered points the load leaves them out of; they are read once a mode asks for
// them, which the log says, and the mode is drawn when they are there.
TEST(AidsRenderer, ClassificationAndIntensityOfEveryFormat) {
    if (!have_display()) GTEST_SKIP() << "no X display (DISPLAY is unset)";
    struct Case {
        const char* name;
        CloudFile file;
        bool classes, read_later;
    };
    const Case cases[] = {{"Las", CloudFile::las, true, false},
                          {"Ply", CloudFile::ply_fields, true, false},
                          {"E57", CloudFile::e57, false, false},
                          {"Copc", CloudFile::copc, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AidsSession s(std::string("AidsOf") + c.name,
                      {"--colour", c.classes ? "classification" : "intensity", "--edl"}, c.file);
        ASSERT_TRUE(s.started()) << s.log();
        s.command(kCamera);
        if (c.classes) {
            // Ground brown, building red, water blue, high vegetation dark green.
            EXPECT_TRUE(s.pixel_becomes(-12, -6, 0xFFA6763Eu))
                << std::hex << s.pixel(-12, -6).value_or(1);
            EXPECT_EQ(s.pixel(12, 6), 0xFFDC3228u);
            EXPECT_EQ(s.pixel(4, 0), 0xFF286EE6u);
            EXPECT_EQ(s.pixel(-4, 0), 0xFF006E00u);
            s.command("colour intensity");
        }
        expect_intensity_greys(s);
        const std::string log = s.log();
        EXPECT_EQ(log.find("Colour mode warning"), std::string::npos) << log;
        EXPECT_EQ(count_occurrences(log,
                                    "Colour mode: reading the file's intensity and class "
                                    "values for classification; drawing rgb meanwhile"),
                  c.read_later ? 1 : 0)
            << log;
        EXPECT_EQ(count_occurrences(log,
                                    "Colour mode: the file's intensity and class values are "
                                    "ready ("),
                  c.read_later ? 1 : 0)
            << log;
    }
}

// The --lod hierarchy (its cache file) carries the class and intensity: once it draws, the class
// and intensity modes show what they show without --lod, with no warning.
TEST(AidsRenderer, TheLodHierarchyKeepsClassAndIntensity) {
    if (!have_display()) GTEST_SKIP() << "no X display (DISPLAY is unset)";
    AidsSession s("AidsFromTheHierarchy", {"--lod", "--colour", "classification"}, CloudFile::las);
    ASSERT_TRUE(s.started()) << s.log();
    s.command(kCamera);
    ASSERT_TRUE(test::wait_until(
        [&] { return s.log().find("LOD: full detail ") != std::string::npos; }, 30s))
        << s.log();
    s.command("camera eye 0 0 10.5 target 0 0 0 up 0 1 0 fov 90");
    s.command(kCamera);
    EXPECT_TRUE(s.pixel_becomes(-4, 0, 0xFF006E00u)) << std::hex << s.pixel(-4, 0).value_or(1);
    EXPECT_EQ(s.pixel(12, 6), 0xFFDC3228u);
    s.command("colour intensity");
    EXPECT_TRUE(s.pixel_becomes(-12, -6, 0xFF000000u));
    EXPECT_EQ(s.pixel(12, 6), 0xFF555555u);
    EXPECT_EQ(s.log().find("Colour mode warning"), std::string::npos) << s.log();
}

// Started again on the same file, the renderer draws from the cache file the first run wrote,
// with its class codes from the first frame.
TEST(AidsRenderer, TheCacheFileKeepsClassAndIntensityForTheNextRun) {
    if (!have_display()) GTEST_SKIP() << "no X display (DISPLAY is unset)";
    {
        AidsSession first("AidsFromTheCacheFile", {"--lod"}, CloudFile::las);
        ASSERT_TRUE(first.started()) << first.log();
        ASSERT_TRUE(test::wait_until(
            [&] { return first.log().find("LOD: full detail ") != std::string::npos; }, 30s))
            << first.log();
    }
    AidsSession s("AidsFromTheCacheFile", {"--lod", "--colour", "classification"}, CloudFile::las,
                  true);
    ASSERT_TRUE(s.started()) << s.log();
    s.command(kCamera);
    EXPECT_TRUE(s.pixel_becomes(-12, -6, 0xFFA6763Eu)) << std::hex << s.pixel(-12, -6).value_or(1);
    EXPECT_EQ(s.pixel(12, 6), 0xFFDC3228u);
    EXPECT_NE(s.log().find("; drawing from it"), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("Colour mode warning"), std::string::npos) << s.log();
}

// A COPC file drawn from its own hierarchy with --lod decodes the layers of the class and the
// intensity only for a mode that shows them: from the start when the start mode does, else once a
// mode first asks for them (the log says so), when the nodes are read again with them.
TEST(AidsRenderer, ACopcHierarchyGivesClassAndIntensityWhenAModeAsks) {
    if (!have_display()) GTEST_SKIP() << "no X display (DISPLAY is unset)";
    for (const bool from_start : {true, false}) {
        SCOPED_TRACE(from_start ? "classification from the start" : "classification asked later");
        std::vector<std::string> args{"--lod"};
        if (from_start) args.insert(args.end(), {"--colour", "classification"});
        AidsSession s(from_start ? "AidsCopcLodAtStart" : "AidsCopcLodLater", args,
                      CloudFile::copc);
        ASSERT_TRUE(s.started()) << s.log();
        s.command(kCamera);
        if (!from_start) {
            // The file's own colour first.
            EXPECT_TRUE(s.pixel_becomes(-12, -6, 0xFFFF0000u))
                << std::hex << s.pixel(-12, -6).value_or(1);
            s.command("colour classification");
        }
        // Ground brown, building red, water blue, high vegetation dark green.
        EXPECT_TRUE(s.pixel_becomes(-12, -6, 0xFFA6763Eu))
            << std::hex << s.pixel(-12, -6).value_or(1) << s.log();
        EXPECT_TRUE(s.pixel_becomes(12, 6, 0xFFDC3228u));
        EXPECT_TRUE(s.pixel_becomes(4, 0, 0xFF286EE6u));
        EXPECT_TRUE(s.pixel_becomes(-4, 0, 0xFF006E00u));
        s.command("colour intensity");
        expect_intensity_greys(s);
        const std::string log = s.log();
        EXPECT_EQ(log.find("Colour mode warning"), std::string::npos) << log;
        EXPECT_EQ(count_occurrences(log,
                                    "Colour mode: the file's intensity and class values are "
                                    "ready ("),
                  from_start ? 0 : 1)
            << log;
    }
}

// The overlay's geometry and pixels at a fixed time after each kind of change, for one mode.
std::vector<std::pair<std::string, std::vector<std::uint32_t>>> shots(
    const std::vector<std::string>& args) {
    AidsSession s(args.empty() ? "RedrawPaced" : "RedrawOnChange", args);
    EXPECT_TRUE(s.started()) << s.log();
    if (!s.started()) return {};
    const std::vector<std::string> changes = {
        kCamera,
        "camera eye 1 0 10 target 1 0 0 up 0 1 0 fov 90",
        "settings point_size=9",
        "transform tx=2",
        "clip -20 -20 -1 0 20 1",
        "colour elevation -1 1",
        "edl on",
        "occluder quad -14 -8 5 -10 -8 5 -10 -4 5 -14 -4 5",
        "move 300 150",
        "settings auto_snap=true snap_reply_port=reply",
        "pick 100 100 4 5",
    };
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> out;
    for (const std::string& change : changes) {
        s.command(change);
        if (change.rfind("settings auto_snap", 0) == 0) move_pointer(500, 470);
        // Well past the frames a change is drawn in, and no keep-alive frame draws anew.
        std::this_thread::sleep_for(700ms);
        auto p = s.overlay();
        out.emplace_back(change, p ? p->argb : std::vector<std::uint32_t>{});
    }
    return out;
}

TEST(AidsRenderer, OnChangeRedrawShowsWhatThePacedLoopShowsAfterEveryKindOfChange) {
    if (!have_display()) GTEST_SKIP() << "no X display (DISPLAY is unset)";
    const auto paced = shots({});
    const auto on_change = shots({"--redraw", "on-change"});
    ASSERT_EQ(paced.size(), on_change.size());
    for (std::size_t i = 0; i < paced.size(); ++i) {
        SCOPED_TRACE(paced[i].first);
        ASSERT_FALSE(paced[i].second.empty());
        EXPECT_TRUE(paced[i].second == on_change[i].second);
    }
}

}  // namespace
}  // namespace ovr::e2e
