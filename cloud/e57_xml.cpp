// The XML section of an E57 file: the scans under /data3D, each with its pose and the prototype
// of its points (one leaf field per bytestream).
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/error.h"
#include "cloud/e57.h"
#include "cloud/file_text.h"

namespace ovr {
namespace {

// Prototypes nest Structures; a file that nests them deeper than any real one is refused rather
// than walked recursively.
constexpr int MAX_PROTOTYPE_DEPTH = 64;

// Blank input comes back empty, which to_i64 and to_double take as "attribute absent". The result
// is a view into the caller's text, so it lives only as long as that text.
std::string_view _trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Turns attribute and element text into numbers, fields and poses. Its only state is the file
// name, which fail puts in front of each message. Required values go through fail;
// intensity_limits is static because it reports nothing.
class XmlReader {
  public:
    explicit XmlReader(const std::string& file) : file_(file) {}

    // Declared noreturn, so the parsing methods may use it in a branch that yields no value.
    [[noreturn]] void fail(const std::string& what) const {
        throw Error(fmt::format("{}: XML: {}", file_, what));
    }

    // Blank text gives the fallback; any other text must be one whole decimal integer that fits in
    // 64 signed bits, or the file is refused.
    std::int64_t to_i64(std::string_view text, std::int64_t fallback, std::string_view what) const {
        text = _trim(text);
        if (text.empty()) return fallback;
        // from_chars accepts a leading minus but not a plus.
        if (text.front() == '+') text.remove_prefix(1);
        std::int64_t v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        // The pointer check refuses trailing characters: "12.5" parses as 12 and stops at the dot,
        // which is not the end of the text.
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
            fail(fmt::format("{}: {} is not an integer", what, quote_file_text(text)));
        }
        return v;
    }

    std::uint64_t to_u64(std::string_view text, std::string_view what) const {
        // The fallback of -1 sends a missing value into the same refusal as a negative one. Going
        // through to_i64 also caps the result at the largest signed 64-bit value.
        const std::int64_t v = to_i64(text, -1, what);
        if (v < 0) fail(fmt::format("{}: missing or negative", what));
        return static_cast<std::uint64_t>(v);
    }

    double to_double(std::string_view text, double fallback, std::string_view what) const {
        text = _trim(text);
        if (text.empty()) return fallback;
        if (text.front() == '+') text.remove_prefix(1);
        double v = 0.0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars leaves v alone on overflow and underflow; a float element written as
            // 1e400 means infinity and 1e-400 means zero.
            const bool negative = text.front() == '-';
            // Only a minus after the exponent letter marks an underflow. In "-1e400" the minus
            // comes first, so the result is negative infinity; in "1e-400" it follows the e, so
            // the result is zero.
            const auto e = text.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && text.find('-', e) != text.npos;
            return tiny ? 0.0 : (negative ? -HUGE_VAL : HUGE_VAL);
        }
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
            fail(fmt::format("{}: {} is not a number", what, quote_file_text(text)));
        }
        return v;
    }

    // The leaves of a prototype Structure, in bytestream order.
    void collect(const pugi::xml_node& node, const std::string& prefix, int depth,
                 std::vector<E57Field>& out) const {
        // The prototype itself is depth 0, so 64 nested levels still pass and the 65th is refused
        // before its children are visited.
        if (depth > MAX_PROTOTYPE_DEPTH) fail("prototype nests too deeply");
        for (const pugi::xml_node& child : node.children()) {
            if (child.type() != pugi::node_element) continue;
            // A nested leaf is named by its path: x inside a Structure a becomes "a/x".
            // E57Scan::find compares against this full name.
            const std::string name = prefix + child.name();
            const std::string_view type = child.attribute("type").value();
            // A container adds no field of its own. Its leaves are appended where it stands, depth
            // first, which keeps each index in out equal to the bytestream's index.
            if (type == "Structure" || type == "Vector") {
                collect(child, name + "/", depth + 1, out);
                continue;
            }
            E57Field f;
            f.name = name;
            if (type == "Float") {
                const std::string_view precision = child.attribute("precision").value();
                if (precision == "single") {
                    f.type = E57FieldType::float32;
                    f.bits = 32;
                } else if (precision.empty() || precision == "double") {
                    f.type = E57FieldType::float64;
                    f.bits = 64;
                } else {
                    fail(fmt::format("field {}: unknown precision {}", quote_file_text(name),
                                     quote_file_text(precision)));
                }
            } else if (type == "Integer" || type == "ScaledInteger") {
                f.type = type == "Integer" ? E57FieldType::integer : E57FieldType::scaled_integer;
                // A missing limit falls back to the end of the signed 64-bit range, so an integer
                // with neither limit gets 64 bits.
                constexpr auto lo = std::numeric_limits<std::int64_t>::min();
                constexpr auto hi = std::numeric_limits<std::int64_t>::max();
                f.minimum = to_i64(child.attribute("minimum").value(), lo, name + " minimum");
                f.maximum = to_i64(child.attribute("maximum").value(), hi, name + " maximum");
                // Must come before the subtraction below, which would wrap a reversed pair to a
                // huge range.
                if (f.maximum < f.minimum) {
                    fail(fmt::format("field {}: maximum {} is below minimum {}",
                                     quote_file_text(name), f.maximum, f.minimum));
                }
                // Subtracted as unsigned because the signed difference can overflow: the full
                // range gives 2^64 - 1 here.
                const std::uint64_t range =
                    static_cast<std::uint64_t>(f.maximum) - static_cast<std::uint64_t>(f.minimum);
                // Bits needed for a value stored relative to the minimum. Limits of -10 and 1000
                // give a range of 1010 and 10 bits; equal limits give 0 bits, a constant field.
                f.bits = static_cast<unsigned>(std::bit_width(range));
                if (f.type == E57FieldType::scaled_integer) {
                    // The limits above stay raw integers; scale and offset are kept beside them
                    // and not applied here.
                    f.scale = to_double(child.attribute("scale").value(), 1.0, name + " scale");
                    f.offset = to_double(child.attribute("offset").value(), 0.0, name + " offset");
                }
            } else if (type == "String") {
                f.type = E57FieldType::string;
            } else {
                // A missing type attribute also ends here, as an empty type. Skipping the leaf
                // instead would shift the index of each later field against its bytestream.
                fail(fmt::format("field {} has unsupported type {}", quote_file_text(name),
                                 quote_file_text(type)));
            }
            out.push_back(std::move(f));
        }
    }

    // A scan's intensityLimits: both ends as numbers (a ScaledInteger's scale and offset
    // applied), else none. Limits are an aid to showing the values, not needed to read them, so
    // limits that cannot be read are no error.
    static std::optional<std::array<double, 2>> intensity_limits(const pugi::xml_node& node) {
        if (!node) return std::nullopt;
        std::array<double, 2> limits{};
        const char* names[2] = {"intensityMinimum", "intensityMaximum"};
        for (int k = 0; k < 2; ++k) {
            const pugi::xml_node end = node.child(names[k]);
            std::string_view text = end.text().get();
            // The cast matters: isspace is undefined for a negative char, which a non-ASCII byte
            // can be.
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
                text.remove_prefix(1);
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
                text.remove_suffix(1);
            // One missing or blank end discards both, so a caller never gets half a range.
            if (!end || text.empty()) return std::nullopt;
            double v = 0.0;
            const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
            // An overflowing number also gives none, whereas to_double would make it infinite.
            if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
            // With scale 0.5 and offset 10, a raw 200 becomes 110. Absent attributes count as
            // scale 1 and offset 0.
            if (std::string_view(end.attribute("type").value()) == "ScaledInteger")
                v = v * end.attribute("scale").as_double(1.0) + end.attribute("offset").as_double();
            limits[k] = v;
        }
        return limits;
    }

    // A missing pose, rotation or translation leaves the defaults of E57Pose in place. Within one
    // that is present, a missing component reads as 0.
    E57Pose pose(const pugi::xml_node& node) const {
        E57Pose pose;
        if (!node) return pose;
        if (const auto r = node.child("rotation")) {
            double q[4];
            const char* names[4] = {"w", "x", "y", "z"};
            for (int k = 0; k < 4; ++k) {
                q[k] = to_double(r.child(names[k]).text().get(), 0.0,
                                 std::string("pose rotation ") + names[k]);
            }
            const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
            // Written as a negation so that a NaN norm fails too. It also catches a rotation
            // element without components (norm 0) and components whose squares overflow.
            if (!(norm > 0.0) || !std::isfinite(norm)) {
                fail("pose rotation is not a usable quaternion");
            }
            // Normalised to unit length in the order w, x, y, z: 2, 0, 0, 0 becomes 1, 0, 0, 0,
            // which is_identity then recognises.
            for (int k = 0; k < 4; ++k) pose.rotation[k] = q[k] / norm;
        }
        if (const auto t = node.child("translation")) {
            const char* names[3] = {"x", "y", "z"};
            for (int k = 0; k < 3; ++k) {
                pose.translation[k] = to_double(t.child(names[k]).text().get(), 0.0,
                                                std::string("pose translation ") + names[k]);
            }
        }
        return pose;
    }

  private:
    // A reference, not a copy: the string must outlive the reader.
    const std::string& file_;
};

}  // namespace

bool E57Pose::is_identity() const {
    // Exact comparison without tolerance; -0.0 still equals 0.0.
    return rotation == std::array<double, 4>{1.0, 0.0, 0.0, 0.0} &&
           translation == std::array<double, 3>{0.0, 0.0, 0.0};
}

// Returns the index in fields, which is also the bytestream's index. The first match wins if a
// name occurs twice.
std::optional<std::size_t> E57Scan::find(std::string_view name) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == name) return i;
    }
    return std::nullopt;
}

// Appends to scans_ one scan at a time, each only once it is fully read. If a later scan is
// refused, the earlier ones are already in scans_ when the error is thrown.
void E57File::parse_xml(std::string_view xml) {
    const XmlReader reader(name_);
    pugi::xml_document doc;
    const auto result =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result) {
        reader.fail(fmt::format("{} at byte {} of the XML", result.description(), result.offset));
    }
    const auto root = doc.child("e57Root");
    if (!root) reader.fail("no e57Root element");
    std::size_t index = 0;
    // Without a data3D element pugixml yields a null node with no children, so the result is no
    // scans rather than an error.
    for (const pugi::xml_node& node : root.child("data3D").children()) {
        if (node.type() != pugi::node_element) continue;
        // Counts elements only, from 0; the number serves the error messages.
        const std::string scan_name = fmt::format("scan {}", index++);
        const auto points = node.child("points");
        if (!points || std::string_view(points.attribute("type").value()) != "CompressedVector") {
            reader.fail(scan_name + " has no points CompressedVector");
        }
        E57Scan scan;
        scan.section_offset =
            reader.to_u64(points.attribute("fileOffset").value(), scan_name + " fileOffset");
        scan.record_count =
            reader.to_u64(points.attribute("recordCount").value(), scan_name + " recordCount");
        const auto prototype = points.child("prototype");
        if (!prototype) reader.fail(scan_name + " has no points prototype");
        reader.collect(prototype, "", 0, scan.fields);
        scan.pose = reader.pose(node.child("pose"));
        scan.intensity_limits = XmlReader::intensity_limits(node.child("intensityLimits"));
        scans_.push_back(std::move(scan));
    }
}

}  // namespace ovr
