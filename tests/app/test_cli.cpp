/*
 * Checks two command-line parsers on plain word lists, without starting a process. parse_boot_args
 * picks out the log path and the self-test flag and passes over other options, while
 * parse_command_line checks the whole line and fills an Options. Either parser returns a value, or
 * an exit with a status and the texts to print. Error and help texts are matched in part, so
 * changing those parts breaks these tests.
 */
#include <gtest/gtest.h>

#include "app/cli.h"

namespace ovr {
namespace {

using Args = std::vector<std::string>;
const Args kRequired = {"--cloud", "c.ply", "--sketchup-pid", "42"};

// The extra words go after the required ones, so a case can override them: "--sketchup-pid 7" in
// extra beats the 42 above.
Args with_required(Args extra) {
    Args a = kRequired;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

TEST(BootParse, ReadsLogAndSelfTestAndIgnoresEverythingElse) {
    struct Case {
        Args args;
        std::string log;
        bool self_test;
    };
    // "--lo" and "--s" are accepted here, yet the full parse below calls both ambiguous, so the
    // two parsers must not share one rule for prefixes. An empty word after --log counts as a
    // value and leaves the path empty, as having no --log does.
    const Case cases[] = {
        {{}, "", false},
        {{"--self-test"}, "", true},
        {{"--log", "a.log", "--whatever", "x", "--log=b.log"}, "b.log", false},  // last value wins
        {{"--lo", "p.log", "--self"}, "p.log", true},                            // prefixes
        {{"--log", ""}, "", false},
        {{"--cloud", "c.ply", "--sketchup-pid", "5", "--s"},
         "",
         true},                                                      // unambiguous in boot parse
        {{"--max-points", "-5", "--log", "x.log"}, "x.log", false},  // "-5" is a value
    };
    for (const auto& c : cases) {
        auto r = parse_boot_args(c.args);
        // The text after << is evaluated only when the check fails, so r.exit is not dereferenced
        // after a successful parse.
        ASSERT_TRUE(r.value.has_value()) << r.exit->err;
        EXPECT_EQ(r.value->log, c.log);
        EXPECT_EQ(r.value->self_test, c.self_test);
    }
}

TEST(BootParse, AWordThatLooksLikeAnOptionIsNoValueForLog) {
    // A negative number is a value ("--max-points -5" above), but "-x.log" looks like an option,
    // so --log has none.
    auto r = parse_boot_args({"--max-points", "-5", "--log", "-x.log"});
    ASSERT_TRUE(r.exit.has_value());
    EXPECT_EQ(r.exit->exit_code, 2);
    EXPECT_NE(r.exit->err.find("--log: expected one argument"), std::string::npos) << r.exit->err;
}

TEST(BootParse, LogWithoutValueIsRejected) {
    auto r = parse_boot_args({"--self-test", "--log"});
    ASSERT_TRUE(r.exit.has_value());
    EXPECT_EQ(r.exit->exit_code, 2);
    EXPECT_NE(r.exit->err.find("usage:"), std::string::npos);
    EXPECT_NE(r.exit->err.find("--log: expected one argument"), std::string::npos);
}

TEST(FullParse, DefaultsAndValues) {
    // The second argument is the log path for a line without --log, and it must come back
    // unchanged in o.log.
    auto r = parse_command_line(kRequired, "/tmp/default.log");
    ASSERT_TRUE(r.value.has_value());
    const Options& o = *r.value;
    EXPECT_EQ(o.cloud, "c.ply");
    EXPECT_EQ(o.sketchup_pid, 42);
    EXPECT_EQ(o.port, 17894);
    EXPECT_EQ(o.occluder_port, 17895);
    EXPECT_EQ(o.snap_port, 17896);
    EXPECT_DOUBLE_EQ(o.point_size, 2.0);
    EXPECT_EQ(o.max_points, 5000000);
    EXPECT_EQ(o.transparency_mode, "layered");
    EXPECT_FALSE(o.align_center_given);
    EXPECT_FALSE(o.lod);
    EXPECT_EQ(o.log, "/tmp/default.log");

    // "--por 1000" and the later "--port 1001" set the same option, so 1001 stays. -1 and -20.5
    // are taken as values despite the leading dash, and 3e2 is read as 300.
    auto r2 = parse_command_line(
        with_required({"--por", "1000", "--point-size=3.5", "--max-points", "-1", "--transp",
                       "alpha", "--align-center", "10", "-20.5", "3e2", "--occ", "9",
                       "--snap-port=8", "--port", "1001", "--sketchup-pid", "7"}),
        "");
    ASSERT_TRUE(r2.value.has_value()) << r2.exit->err;
    EXPECT_EQ(r2.value->port, 1001);  // last value wins
    EXPECT_EQ(r2.value->sketchup_pid, 7);
    EXPECT_DOUBLE_EQ(r2.value->point_size, 3.5);
    EXPECT_EQ(r2.value->max_points, -1);
    EXPECT_EQ(r2.value->transparency_mode, "alpha");
    EXPECT_TRUE(r2.value->align_center_given);
    EXPECT_DOUBLE_EQ(r2.value->align_center[1], -20.5);
    EXPECT_DOUBLE_EQ(r2.value->align_center[2], 300.0);
    EXPECT_EQ(r2.value->occluder_port, 9);
    EXPECT_EQ(r2.value->snap_port, 8);

    // --lod is a flag; its shortest prefix is "--lod" itself, since --log shares "--lo".
    auto r3 = parse_command_line(with_required({"--lod", "--max-points", "2000000"}), "");
    ASSERT_TRUE(r3.value.has_value()) << r3.exit->err;
    EXPECT_TRUE(r3.value->lod);
    EXPECT_EQ(r3.value->max_points, 2000000);
}

TEST(FullParse, RejectionsExitWithStatusTwoAndUsageOnStderr) {
    struct Case {
        Args args;
        std::string message;
    };
    // 70000 is a valid int, so it passes the type check and fails on the range, since ports end at
    // 65535. "--align-center=1" supplies exactly one of three values. An unknown option is
    // reported together with the word after it.
    const Case cases[] = {
        {{"--cloud", "c.ply"}, "the following arguments are required: --sketchup-pid"},
        {{}, "the following arguments are required: --cloud, --sketchup-pid"},
        {with_required({"--port", "abc"}), "argument --port: invalid int value: 'abc'"},
        {with_required({"--port", "1.5"}), "invalid int value"},
        {with_required({"--point-size", "big"}),
         "argument --point-size: invalid float value: 'big'"},
        {with_required({"--transparency-mode", "opaque"}), "invalid choice: 'opaque'"},
        {with_required({"--bogus", "1"}), "unrecognized arguments: --bogus 1"},
        {with_required({"stray"}), "unrecognized arguments: stray"},
        {with_required({"--s", "1"}), "ambiguous option: --s could match"},
        {with_required({"--align-center", "1", "2"}), "--align-center: expected 3 arguments"},
        {with_required({"--align-center=1"}), "--align-center: expected 3 arguments"},
        {with_required({"--port"}), "--port: expected one argument"},
        {with_required({"--self-test=yes"}), "ignored explicit argument 'yes'"},
        {with_required({"--lod=on"}), "argument --lod: ignored explicit argument 'on'"},
        {with_required({"--lo", "x.log"}), "ambiguous option: --lo could match"},
        {with_required({"--port", "70000"}), "port out of range"},
    };
    for (const auto& c : cases) {
        auto r = parse_command_line(c.args, "");
        ASSERT_TRUE(r.exit.has_value()) << c.message;
        EXPECT_EQ(r.exit->exit_code, 2);
        // rfind from position 0 can match only at the very start, so the usage text has to come
        // before the error line.
        EXPECT_EQ(r.exit->err.rfind("usage: overlay_renderer", 0), 0u);
        EXPECT_NE(r.exit->err.find("overlay_renderer: error: "), std::string::npos);
        EXPECT_NE(r.exit->err.find(c.message), std::string::npos) << r.exit->err;
    }
}

TEST(FullParse, HelpPrintsToStdoutAndExitsZero) {
    // Help wins over missing required options: none of these lines has --sketchup-pid, yet the
    // status is 0 and not 2.
    for (const Args& args :
         {Args{"--help"}, Args{"-h"}, Args{"--he"}, Args{"--cloud", "x", "--help"}}) {
        auto r = parse_command_line(args, "");
        ASSERT_TRUE(r.exit.has_value());
        EXPECT_EQ(r.exit->exit_code, 0);
        EXPECT_TRUE(r.exit->err.empty());
        // The sentence is searched for in one piece, so a line break inside it in the help text
        // would fail the test.
        EXPECT_NE(r.exit->out.find("Windows overlay transparency backend; layered uses "
                                   "UpdateLayeredWindow with explicit RGBA and is the default"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace ovr
