/*
 * Turns argument strings into BootOptions or Options by way of a table of Spec rows and a Parser
 * that reads it. The parser gathers raw strings under each option's full name and tests them
 * against its Kind; the two entry points then convert them into typed fields, relying on that
 * test. A rejected argument is thrown as UsageError and caught in the entry points, which return
 * it as a ParseExit, so nothing here prints or ends the process.
 */
#include "app/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>

namespace ovr {
namespace {

constexpr const char* PROG = "overlay_renderer";

enum class Kind { Flag, Help, String, Int, Float, Choice };

// One row of an option table: kind picks the check made on each value, nargs says how many
// arguments are consumed. A Choice needs no metavar because its choices are printed instead.
struct Spec {
    std::string name;  // with the leading dashes
    Kind kind;
    int nargs;  // 0 for flags, else the number of values
    std::string metavar;
    std::string help;
    bool required = false;
    std::vector<std::string> choices = {};
    std::string unless = {};  // a required option is not needed when this one is given
};

Spec _opt(std::string name, Kind kind, int nargs, std::string metavar, std::string help,
          bool required = false, std::vector<std::string> choices = {}) {
    return Spec{std::move(name),   kind, nargs, std::move(metavar), std::move(help), required,
                std::move(choices)};
}

Spec _unless(Spec spec, std::string other) {
    spec.unless = std::move(other);
    return spec;
}

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whole-string integer in the forms a user types: optional blanks and sign, digits (single
// underscores between digits allowed).
std::optional<std::int64_t> _to_int(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // Tested once the sign is gone, so that a lone sign and -_5 are refused as well as an empty
    // string.
    if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
    unsigned long long v = 0;
    char prev = 0;
    for (char c : s) {
        if (c == '_') {
            if (prev == '_') return std::nullopt;
        } else if (c >= '0' && c <= '9') {
            // Checked before the multiplication, with room for any digit up to 9, so v cannot wrap
            // round; the exact signed limit is applied after the loop.
            if (v > (std::numeric_limits<unsigned long long>::max() - 9) / 10) return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        prev = c;
    }
    // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
    // without the minus sign are refused.
    const unsigned long long limit =
        neg ? static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1
            : static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    if (v > limit) return std::nullopt;
    // Negated while still unsigned, since the lowest value's magnitude does not fit in the signed
    // type.
    return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::optional<double> _to_float(const std::string& s) {
    std::string t;
    for (char c : s)
        if (c != '_') t.push_back(c);
    const char* begin = t.c_str();
    while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    if (*begin == '\0') return std::nullopt;
    // Hexadecimal floats are not a form users type here.
    std::string_view body(begin);
    if (body.find("0x") != std::string_view::npos || body.find("0X") != std::string_view::npos)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(begin, &end);
    while (end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    // strtod stops at the first character it cannot use: end == begin means no number at all, and
    // text left after trailing blanks, as in 2.0px, is refused.
    if (end == begin || (end && *end != '\0')) return std::nullopt;
    return v;  // overflow gives +-inf, as a user would expect of "1e999"
}

// Judges by character set, not by parsing: -1.5 passes, while -e has no digit and -x has a foreign
// letter, so both remain options.
bool _looks_like_negative_number(const std::string& arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    std::string_view rest(arg);
    rest.remove_prefix(1);
    // Negative numbers such as -1, -.5, -1e3 count as values, not options.
    bool digit = false;
    for (char c : rest) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-')
            return false;
    }
    return digit;
}

// A lone - is too short to be an option and counts as a plain argument. The parser uses this test
// both to recognise options and to find where an option's values end.
bool _is_option(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && !_looks_like_negative_number(arg);
}

class Parser {
  public:
    explicit Parser(std::vector<Spec> specs) : specs_(std::move(specs)) {}

    // values[name] = the raw values of the last occurrence; `extras` collects unknown arguments.
    std::map<std::string, std::vector<std::string>> parse(const std::vector<std::string>& args,
                                                          bool known_only, bool& help) {
        std::map<std::string, std::vector<std::string>> values;
        std::vector<std::string> extras;
        help = false;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // Everything after -- is a plain argument even if it starts with dashes; the full
            // parse then refuses it, as it takes no positional arguments.
            if (arg == "--") {
                for (size_t j = i + 1; j < args.size(); ++j) extras.push_back(args[j]);
                break;
            }
            if (!_is_option(arg)) {
                extras.push_back(arg);
                continue;
            }
            std::string name = arg;
            std::optional<std::string> explicit_value;
            // Split at the first equals sign, so --log=a=b gives the value a=b, and --log= gives
            // an empty value that still counts as one.
            if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
                name = arg.substr(0, eq);
                explicit_value = arg.substr(eq + 1);
            }
            const Spec* spec = match(name);
            if (spec == nullptr) {
                extras.push_back(arg);
                continue;
            }
            // Help ends the parse at once, before the check for required options. A bad value to
            // its left has already thrown; anything to its right is not looked at.
            if (spec->kind == Kind::Help) {
                help = true;
                return values;
            }
            if (spec->nargs == 0) {
                if (explicit_value)
                    throw UsageError("argument " + display(*spec) +
                                     ": ignored explicit argument '" + *explicit_value + "'");
                // The empty list only marks presence: callers test flags with count and must not
                // ask _last for a value.
                values[spec->name] = {};
                continue;
            }
            std::vector<std::string> got;
            if (explicit_value) {
                if (spec->nargs != 1) throw UsageError(expected(*spec));
                got.push_back(*explicit_value);
            } else {
                // Takes at most nargs arguments and moves i past them. --align-center 1 2 --edl
                // stops at two and is refused; in --port 5000 6000 the 6000 is left for the outer
                // loop, which adds it to extras.
                while (static_cast<int>(got.size()) < spec->nargs && i + 1 < args.size() &&
                       !_is_option(args[i + 1]) && args[i + 1] != "--") {
                    got.push_back(args[++i]);
                }
                if (static_cast<int>(got.size()) != spec->nargs) throw UsageError(expected(*spec));
            }
            for (const auto& v : got) check_value(*spec, v);
            // Keyed by the full name, so callers also find an abbreviated option, and a repeat
            // replaces the earlier values. Those were checked in their turn, so a bad one is
            // refused even when repeated.
            values[spec->name] = got;
        }
        if (!known_only) {
            std::string missing;
            for (const auto& s : specs_) {
                // The name in unless waives the requirement: --lod-cache-only excuses
                // --sketchup-pid, while --cloud has no such partner. The missing names are
                // gathered into one message.
                if (s.required && !values.count(s.name) &&
                    (s.unless.empty() || !values.count(s.unless)))
                    missing += (missing.empty() ? "" : ", ") + s.name;
            }
            if (!missing.empty())
                throw UsageError("the following arguments are required: " + missing);
            if (!extras.empty()) {
                std::string text;
                for (const auto& e : extras) text += (text.empty() ? "" : " ") + e;
                throw UsageError("unrecognized arguments: " + text);
            }
        }
        return values;
    }

    std::string usage() const {
        std::string u = std::string("usage: ") + PROG;
        // The width of "usage: ", the program name and one blank, 7 + 16 + 1 = 24 columns, so
        // wrapped lines start under the first option.
        const std::string indent(7 + std::string_view(PROG).size() + 1, ' ');
        size_t col = u.size();
        for (const auto& s : specs_) {
            std::string part = s.kind == Kind::Help ? "-h" : s.name;
            if (s.nargs > 0) part += " " + metavar_text(s);
            if (!s.required) part = "[" + part + "]";
            if (col + 1 + part.size() > 100) {
                u += "\n" + indent;
                col = indent.size();
            } else {
                u += " ";
                ++col;
            }
            u += part;
            col += part.size();
        }
        return u + "\n";
    }

    std::string help_text(const std::string& description) const {
        std::string h = usage() + "\n" + description + "\n\noptions:\n";
        for (const auto& s : specs_) {
            std::string left = s.kind == Kind::Help ? "-h, --help" : s.name;
            if (s.nargs > 0) left += " " + metavar_text(s);
            h += "  " + left;
            // Help texts start after 24 columns. --port PORT takes 2 + 11, so 11 blanks follow;
            // --sketchup-pid SKETCHUP_PID has 27 characters, so its help goes on the next line.
            if (left.size() + 2 < 24) {
                h += std::string(24 - left.size() - 2, ' ');
            } else {
                h += "\n" + std::string(24, ' ');
            }
            h += s.help + "\n";
        }
        return h;
    }

  private:
    // The exact pass must come first: --lod also begins --lod-memory and --lod-cache and would
    // otherwise be ambiguous. The returned pointer refers into specs_; null means unknown, which
    // parse records as an extra.
    const Spec* match(const std::string& name) const {
        for (const auto& s : specs_)
            if (s.name == name || (s.kind == Kind::Help && name == "-h")) return &s;
        // Only a long name with something after its dashes may be abbreviated; the bare -- left by
        // --=x would match every row.
        if (name.rfind("--", 0) != 0 || name.size() < 3) return nullptr;
        std::vector<const Spec*> hits;
        for (const auto& s : specs_)
            if (s.name.rfind(name, 0) == 0) hits.push_back(&s);
        if (hits.size() == 1) return hits[0];
        // --lod-c fits both --lod-cache and --lod-cache-only, so it is refused and both are named;
        // --lod-m fits one and is taken.
        if (hits.size() > 1) {
            std::string names;
            for (const auto* s : hits) names += (names.empty() ? "" : ", ") + s->name;
            throw UsageError("ambiguous option: " + name + " could match " + names);
        }
        return nullptr;
    }

    static std::string display(const Spec& s) { return s.name; }

    static std::string metavar_text(const Spec& s) {
        if (s.kind == Kind::Choice) {
            std::string c = "{";
            for (size_t i = 0; i < s.choices.size(); ++i) c += (i ? "," : "") + s.choices[i];
            return c + "}";
        }
        std::string m;
        for (int i = 0; i < s.nargs; ++i) m += (i ? " " : "") + s.metavar;
        return m;
    }

    static std::string expected(const Spec& s) {
        return "argument " + display(s) + ": expected " +
               (s.nargs == 1 ? std::string("one argument")
                             : std::to_string(s.nargs) + " arguments");
    }

    // Throws when a value does not convert. The converted number is dropped, and the entry points
    // convert again with the same functions. A String falls to the default branch and may hold any
    // text.
    static void check_value(const Spec& s, const std::string& v) {
        switch (s.kind) {
            case Kind::Int:
                if (!_to_int(v))
                    throw UsageError("argument " + s.name + ": invalid int value: '" + v + "'");
                break;
            case Kind::Float:
                if (!_to_float(v))
                    throw UsageError("argument " + s.name + ": invalid float value: '" + v + "'");
                break;
            case Kind::Choice: {
                bool ok = false;
                for (const auto& c : s.choices) ok = ok || c == v;
                if (!ok) {
                    std::string list;
                    for (const auto& c : s.choices) list += (list.empty() ? "'" : ", '") + c + "'";
                    throw UsageError("argument " + s.name + ": invalid choice: '" + v +
                                     "' (choose from " + list + ")");
                }
                break;
            }
            default:
                break;
        }
    }

    std::vector<Spec> specs_;
};

// With no help row and no required ones, --help is an unknown argument here and is left for the
// full parse to answer.
std::vector<Spec> _boot_specs() {
    return {
        _opt("--log", Kind::String, 1, "LOG", ""),
        _opt("--self-test", Kind::Flag, 0, "", ""),
    };
}

// A new option needs a row here and a matching read in parse_command_line, tied by the name
// string. Defaults in the help texts are written by hand and must follow those in Options. A new
// name can also make ambiguous a prefix that used to be unique.
std::vector<Spec> _full_specs() {
    return {
        _opt("--help", Kind::Help, 0, "", "show this help message and exit"),
        _opt("--cloud", Kind::String, 1, "CLOUD",
             "point-cloud file to show (.ply, .las, .laz, .e57)", true),
        _opt("--port", Kind::Int, 1, "PORT", "UDP control port on 127.0.0.1 (default 17894)"),
        _unless(_opt("--sketchup-pid", Kind::Int, 1, "SKETCHUP_PID",
                     "process id of the host application", true),
                "--lod-cache-only"),
        _opt("--point-size", Kind::Float, 1, "POINT_SIZE",
             "initial point size in pixels (default 2.0)"),
        _opt("--max-points", Kind::Int, 1, "MAX_POINTS",
             "point budget for thinning; 0 means no limit (default 5000000); with --lod, the "
             "points drawn per frame"),
        _opt("--lod", Kind::Flag, 0, "",
             "keep every point in a spatial hierarchy and draw, each frame, full detail where the "
             "view needs it, up to --max-points points"),
        _opt("--lod-memory", Kind::Int, 1, "MIB",
             "with --lod, the memory in MiB the hierarchy's build and its streamed nodes keep "
             "to (default 1024, at least 256)"),
        _opt("--lod-cache", Kind::String, 1, "DIR",
             "with --lod, the folder of the hierarchy's cache file (default: beside the cloud, "
             "else the user's cache folder)"),
        _opt("--lod-cache-only", Kind::Flag, 0, "",
             "build or verify the hierarchy's cache file of --cloud, print it and exit, without "
             "a display or a host"),
        _opt("--transparency-mode", Kind::Choice, 1, "",
             "Windows overlay transparency backend; layered uses UpdateLayeredWindow with explicit "
             "RGBA "
             "and is the default",
             false, {"layered", "alpha"}),
        _opt("--align-center", Kind::Float, 3, "ALIGN_CENTER",
             "world point on which the cloud's bounding-box centre is placed (default 0 0 0)"),
        _opt("--occluder-port", Kind::Int, 1, "OCCLUDER_PORT",
             "TCP occluder port on 127.0.0.1 (default 17895)"),
        _opt("--snap-port", Kind::Int, 1, "SNAP_PORT",
             "accepted for compatibility (default 17896)"),
        _opt("--log", Kind::String, 1, "LOG", "log file path (fixed at start-up)"),
        _opt("--self-test", Kind::Flag, 0, "",
             "report that the renderer and its libraries start, then exit"),
        _opt("--edl", Kind::Flag, 0, "",
             "eye-dome lighting from the start (shades points by depth differences)"),
        _opt("--colour", Kind::Choice, 1, "",
             "colour mode at start (default rgb); intensity and classification where the file "
             "has them",
             false, {"rgb", "elevation", "intensity", "classification"}),
        _opt("--redraw", Kind::Choice, 1, "",
             "paced draws up to 60 frames a second (the default); on-change draws only when "
             "something that can change the frame happened, and once a second",
             false, {"paced", "on-change"}),
    };
}

ParseExit _reject(const Parser& p, const std::string& message) {
    return {2, "", p.usage() + PROG + ": error: " + message + "\n"};
}

// Gives the first value of the occurrence kept by parse. An absent name makes at throw, so callers
// test count first, except for --cloud, which the full parse requires.
const std::string& _last(const std::map<std::string, std::vector<std::string>>& v,
                         const std::string& name) {
    return v.at(name).front();
}

// Ports are 16-bit; a pid fits in 32 bits. Checked here so a typo is a usage error, not a crash.
int _port(const std::string& name, const std::string& text) {
    auto v = *_to_int(text);
    if (v < 0 || v > 65535)
        throw UsageError("argument " + name + ": port out of range 0..65535: '" + text + "'");
    return static_cast<int>(v);
}

}  // namespace

// Works on the full argument list: in --cloud a.ply --log x.txt the first two become extras and
// are dropped, and log is x.txt.
ParseResult<BootOptions> parse_boot_args(const std::vector<std::string>& args) {
    Parser p(_boot_specs());
    try {
        bool help = false;
        auto v = p.parse(args, /*known_only=*/true, help);
        BootOptions b;
        if (v.count("--log")) b.log = _last(v, "--log");
        b.self_test = v.count("--self-test") > 0;
        return {b, std::nullopt};
    } catch (const UsageError& e) {
        return {std::nullopt, _reject(p, e.what())};
    }
}

ParseResult<Options> parse_command_line(const std::vector<std::string>& args,
                                        const std::string& default_log) {
    Parser p(_full_specs());
    try {
        bool help = false;
        auto v = p.parse(args, /*known_only=*/false, help);
        // Tested before any field is read, since after help the values may be incomplete and
        // --cloud may be absent.
        if (help)
            return {std::nullopt,
                    ParseExit{0,
                              p.help_text("Shows a point cloud over the host application's "
                                          "3D viewport."),
                              ""}};
        Options o;
        o.cloud = _last(v, "--cloud");
        if (v.count("--sketchup-pid")) o.sketchup_pid = *_to_int(_last(v, "--sketchup-pid"));
        if (v.count("--port")) o.port = _port("--port", _last(v, "--port"));
        if (v.count("--point-size")) o.point_size = *_to_float(_last(v, "--point-size"));
        if (v.count("--max-points")) o.max_points = *_to_int(_last(v, "--max-points"));
        if (v.count("--transparency-mode")) o.transparency_mode = _last(v, "--transparency-mode");
        if (v.count("--align-center")) {
            const auto& c = v.at("--align-center");
            for (int i = 0; i < 3; ++i) o.align_center[i] = *_to_float(c[i]);
            // Keeps an explicit 0 0 0 apart from no option at all, as the array holds the same
            // zeros in both cases.
            o.align_center_given = true;
        }
        if (v.count("--occluder-port"))
            o.occluder_port = _port("--occluder-port", _last(v, "--occluder-port"));
        if (v.count("--snap-port")) o.snap_port = _port("--snap-port", _last(v, "--snap-port"));
        o.log = v.count("--log") ? _last(v, "--log") : default_log;
        o.self_test = v.count("--self-test") > 0;
        o.lod = v.count("--lod") > 0;
        if (v.count("--lod-memory")) {
            const std::int64_t mib = *_to_int(_last(v, "--lod-memory"));
            // The upper bound keeps the later conversion to bytes in range: 2^30 MiB is 2^50
            // bytes, which fits in 64 bits.
            if (mib < 256 || mib > (std::int64_t{1} << 30))
                throw UsageError("argument --lod-memory: at least 256 MiB: '" +
                                 _last(v, "--lod-memory") + "'");
            o.lod_memory_mib = mib;
        }
        if (v.count("--lod-cache")) o.lod_cache = _last(v, "--lod-cache");
        o.lod_cache_only = v.count("--lod-cache-only") > 0;
        o.edl = v.count("--edl") > 0;
        if (v.count("--colour")) o.colour = _last(v, "--colour");
        if (v.count("--redraw")) o.redraw = _last(v, "--redraw");
        return {o, std::nullopt};
    } catch (const UsageError& e) {
        return {std::nullopt, _reject(p, e.what())};
    }
}

}  // namespace ovr
