// The command line: the lenient boot parse and the full parse.
//
// Both follow the usual long-option rules: a value is the next argument or, for options with a
// single value, follows an equals sign; any unambiguous prefix of an option name is accepted; an
// option given twice keeps its last value; a value that looks like a negative number is a value,
// not an option. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovr {

struct BootOptions {
    std::string log;  // empty when not given
    bool self_test = false;
};

struct Options {
    std::string cloud;
    int port = 17894;
    std::int64_t sketchup_pid = 0;
    double point_size = 2.0;
    std::int64_t max_points = 5000000;  // with `lod`, the point budget of each frame
    bool lod = false;  // keep every point in a hierarchy and draw the nodes the view needs
    std::int64_t lod_memory_mib = 1024;  // the hierarchy's memory limit
    std::string lod_cache;               // the cache file's folder; empty: the default places
    bool lod_cache_only = false;         // build or verify the cache, then exit
    std::string transparency_mode = "layered";
    std::array<double, 3> align_center{0.0, 0.0, 0.0};
    bool align_center_given = false;
    int occluder_port = 17895;
    int snap_port = 17896;
    std::string log;
    bool self_test = false;
    bool edl = false;            // eye-dome lighting from the start
    std::string colour = "rgb";  // the colour mode at start (base/view_aids.h)
    std::string redraw =
        "paced";  // "on-change": draw only when something changed, and once a second
};

// What a parse asks the process to do when it does not simply go on: print `out` to standard
// output and/or `err` to standard error, then exit with `exit_code`.
struct ParseExit {
    int exit_code = 0;
    std::string out;
    std::string err;
};

template <class T>
struct ParseResult {
    std::optional<T> value;         // set when the program goes on
    std::optional<ParseExit> exit;  // set when it must stop (help: 0, rejection: 2)
};

// Reads only --log and --self-test, ignoring everything else; rejects only a malformed use of those
// two (e.g. --log without a value).
ParseResult<BootOptions> parse_boot_args(const std::vector<std::string>& args);

// The full command line. `default_log` is the log path fixed by the boot parse.
ParseResult<Options> parse_command_line(const std::vector<std::string>& args,
                                        const std::string& default_log);

}  // namespace ovr
