// The process from the outside: self-test, command-line rejections, the log file, bad cloud files.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "base/log.h"
#include "tests/e2e/harness.h"

namespace ovr::e2e {
namespace {

namespace fs = std::filesystem;

// Expected log lines below are built as kTag plus text, so they follow LOG_TAG when the tag
// changes.
const std::string kTag(LOG_TAG);

struct RunResult {
    int status;
    std::string output;
};

// Starts the renderer with `args` and `env`, waits for it to end and hands back its status and
// output. A run that does not exit is recorded with EXPECT, because ASSERT cannot be used in a
// function that returns a value. The test then goes on with status -1, which matches none of the
// statuses 0, 1 and 2 the tests ask for.
RunResult run(const std::vector<std::string>& args, const fs::path& dir,
              const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{binary("app/overlay_renderer")};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, dir / "out.txt", env);
    auto status = p.wait_exit(60);
    EXPECT_TRUE(status.has_value()) << "renderer did not exit";
    return {status.value_or(-1), p.output()};
}

// The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
// closed before a renderer is started on it.
void write_ply(const fs::path& path, const std::string& body) {
    std::ofstream(path) << body;
}

// The third vertex has a NaN x and so is not finite. The other two give bounds (0, 0, 0) to (2, 4,
// 6) and centre (1, 2, 3), the numbers the loading test expects.
const char* kSmallPly =
    "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
    "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
    "0 0 0 255 0 0\n2 4 6 0 255 0\nnan 1 1 0 0 255\n";

TEST(Startup, SelfTestPrintsTaggedAndBareLinesAndWritesTheLogUnderTemp) {
    auto dir = scratch_dir("selftest");
    RunResult r = run({"--self-test", "--log", ""}, dir, {"TEMP=" + (dir / "tmpdir").string()});
    EXPECT_EQ(r.status, 0) << r.output;
    // One search string covers both lines, so the bare line must follow the tagged one directly,
    // with nothing logged in between.
    EXPECT_NE(r.output.find(kTag + "SELF_TEST_OK\nSELF_TEST_OK\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(kTag + "Log path: "), std::string::npos);
    EXPECT_NE(r.output.find("Libraries loaded: "), std::string::npos);
    // The log file is created with its missing directory; it holds the tagged line only.
    const std::string file = read_text(dir / "tmpdir" / DEFAULT_LOG_NAME);
    EXPECT_NE(file.find(kTag + "SELF_TEST_OK\n"), std::string::npos);
    // The text is also part of the bare line, so a count of 1 shows that the bare line went to the
    // output alone.
    EXPECT_EQ(count_occurrences(file, "SELF_TEST_OK"), 1);
}

TEST(Startup, ABrokenGlDriverIsADependencyFailure) {
    auto dir = scratch_dir("deps");
    fs::create_directories(dir / "lib");
    // The loader looks in LD_LIBRARY_PATH before the system directories, so it meets this text
    // file first and cannot load it. The renderer must still get far enough to print its own
    // tagged message and exit with 1.
    std::ofstream(dir / "lib" / "libGL.so.1") << "not a shared object";
    RunResult r = run({"--self-test", "--log", (dir / "r.log").string()}, dir,
                      {"LD_LIBRARY_PATH=" + (dir / "lib").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(kTag + "DEPENDENCY IMPORT FAILURE\n" + kTag + "Trace"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("SELF_TEST_OK"), std::string::npos);
}

TEST(Startup, RejectedCommandLinesExitTwoWithoutFatalError) {
    auto dir = scratch_dir("reject");
    // Each row breaks one rule of the command line. Status 2 with the usage text sets these apart
    // from start-up failures, which end with status 1 and a FATAL ERROR line.
    const std::vector<std::vector<std::string>> cases = {
        {"--cloud", "x.ply"},                                    // missing --sketchup-pid
        {"--cloud", "x.ply", "--sketchup-pid", "1", "--bogus"},  // unknown option
        {"--cloud", "x.ply", "--sketchup-pid", "one"},           // wrong type
        {"--cloud", "x.ply", "--sketchup-pid", "1", "--transparency-mode", "opaque"},
        {"--log"},  // even the boot parse
    };
    for (const auto& args : cases) {
        std::vector<std::string> a = args;
        // The lone "--log" must stay last, without a value. Appending the pair would turn it into
        // "--log --log <path>", a different case.
        if (a.size() > 1) a.insert(a.end(), {"--log", (dir / "r.log").string()});
        RunResult r = run(a, dir);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("usage: overlay_renderer"), std::string::npos);
        EXPECT_EQ(r.output.find("FATAL ERROR"), std::string::npos);
    }
    RunResult help = run({"--help"}, dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("--transparency-mode"), std::string::npos);
}

TEST(Startup, BadCloudFilesEndWithFatalErrorNamingTheProblem) {
    auto dir = scratch_dir("badcloud");
    // The header promises 1000 vertices of three floats, 12000 bytes, but only the 3 bytes "abc"
    // follow it.
    write_ply(dir / "short.ply",
              "ply\nformat binary_little_endian 1.0\nelement vertex 1000\nproperty float x\n"
              "property float y\nproperty float z\nend_header\nabc");
    // The data row agrees with the header here; what is missing is a z property.
    write_ply(dir / "noz.ply",
              "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
              "end_header\n1 2\n");
    struct Case {
        std::string file;
        std::string message;
    };
    // Neither missing.ply nor cloud.xyz is written. The .xyz case must still report the
    // unsupported format, so the extension has to be judged ahead of the file's absence.
    const Case cases[] = {
        {(dir / "missing.ply").string(), "missing.ply"},
        {(dir / "cloud.xyz").string(), "Unsupported point cloud format: .xyz"},
        {(dir / "short.ply").string(), "short.ply"},
        {(dir / "noz.ply").string(), "noz.ply"},
    };
    // Without a display as well: the windowing starts while the cloud loads, and fails there
    // too, but the file's error is the one reported.
    for (const std::vector<std::string>& env : {std::vector<std::string>{}, {"DISPLAY="}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.file + (env.empty() ? "" : ", no display"));
            RunResult r =
                run({"--cloud", c.file, "--sketchup-pid", "1", "--log", (dir / "r.log").string()},
                    dir, env);
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_NE(r.output.find(kTag + "FATAL ERROR\n" + kTag + "Trace"), std::string::npos)
                << r.output;
            EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
            // The loading error has to end the run before this line is logged, with a display as
            // well as without one.
            EXPECT_EQ(r.output.find("Initializing GLFW"), std::string::npos) << r.output;
        }
    }
}

TEST(Startup, LoadsTheCloudAndLogsTheLoadingLinesInOrder) {
    auto dir = scratch_dir("load");
    // The upper-case suffix checks that the format is recognised whatever the case of the
    // extension.
    write_ply(dir / "small.PLY", kSmallPly);
    RunResult r = run({"--cloud", (dir / "small.PLY").string(), "--sketchup-pid", "999999999",
                       "--align-center", "10", "20", "30", "--log", (dir / "r.log").string()},
                      dir, {"DISPLAY="});
    // The shift is the requested centre minus the original one: 10-1, 20-2, 30-3 = (9, 18, 27).
    // Added to the vertices it gives a first vertex of (9, 18, 27) and a maximum of (2+9, 4+18,
    // 6+27) = (11, 22, 33). The total counts the NaN row, while the shapes have only the two kept
    // rows. The radius line is matched up to "radius=", which leaves its value open.
    const std::vector<std::string> lines = {
        "Transparency mode requested: layered",
        "Loading PLY: " + (dir / "small.PLY").string(),
        "PLY bounds min=[0.0, 0.0, 0.0] max=[2.0, 4.0, 6.0]",
        "PLY original center=[1.0, 2.0, 3.0]",
        "PLY aligned to SketchUp center=[10.0, 20.0, 30.0] with shift=[9.0, 18.0, 27.0]",
        "PLY total=3, finite=2, rendered=2, radius=",
        OVR_BUILD_TAG " positions shape=(2, 3), colors shape=(2, 3)",
        "First cloud vertex=[9.0, 18.0, 27.0, 1.0, 0.0, 0.0]",
        "Cloud min=[9.0, 18.0, 27.0] max=[11.0, 22.0, 33.0]",
    };
    // Each search starts where the previous line was found, so a line that is present but too
    // early counts as missing. ASSERT stops at the first gap, since `at` would have no meaning
    // after it. The last position is used again below, to require that the fatal error comes after
    // the loading lines.
    size_t at = 0;
    for (const auto& line : lines) {
        auto found = r.output.find(kTag + line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n"
                                            << r.output;
        at = found;
    }
    // Without a display the start-up ends there: a fatal error, status 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(kTag + "FATAL ERROR\n" + kTag + "Trace", at), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("GLFW initialization failed", at), std::string::npos) << r.output;
}

// The kept rows' bounds are gathered in parts of a million rows: extremes in different parts, and
// neither in the first row, still make the one line.
TEST(Startup, TheCloudBoundsLineCoversEveryPart) {
    auto dir = scratch_dir("bounds");
    // With parts of 1,000,000 rows this makes two full parts and a third of 200,000. The minimum
    // is put in row 1,500,000, in the second part, and the maximum in the last row, in the third.
    const std::size_t rows = 2'200'000;
    {
        // The enclosing block closes the stream before the renderer reads the file.
        std::ofstream f(dir / "wide.ply", std::ios::binary);
        f << "ply\nformat binary_little_endian 1.0\nelement vertex " << rows
          << "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
        std::vector<float> xyz(rows * 3, 0.0f);
        const float low[3] = {-1.0f, -2.0f, -3.0f}, high[3] = {3.0f, 4.0f, 5.0f};
        for (int k = 0; k < 3; ++k) {
            xyz[1'500'000 * 3 + k] = low[k];
            xyz[(rows - 1) * 3 + k] = high[k];
        }
        xyz[10 * 3] = -0.5f;  // the first part's own minimum x, above the whole cloud's
        // The floats are written as they lie in memory, which fits the header's
        // binary_little_endian on a little-endian machine.
        f.write(reinterpret_cast<const char*>(xyz.data()),
                static_cast<std::streamsize>(xyz.size() * sizeof(float)));
    }
    // No --align-center is given, so the cloud is centred on the origin: -1-1 = -2 for the minimum
    // x and 3-1 = 2 for the maximum. Bounds taken from the first part alone would have had -0.5 as
    // their minimum x.
    RunResult r = run({"--cloud", (dir / "wide.ply").string(), "--sketchup-pid", "999999999",
                       "--log", (dir / "r.log").string()},
                      dir, {"DISPLAY="});
    // Centred on (1, 1, 1), the middle of the bounds.
    EXPECT_NE(r.output.find(kTag + "Cloud min=[-2.0, -3.0, -4.0] max=[2.0, 3.0, 4.0]"),
              std::string::npos)
        << r.output;
}

}  // namespace
}  // namespace ovr::e2e
