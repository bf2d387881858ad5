/*
 * Reads an E57 point file from a byte span and turns its scans into one cloud of positions and
 * colours. The constructor checks the header, sets up the page bookkeeping and parses the XML into
 * scan descriptions; read_scan later decodes one scan's records on request. File offsets are
 * physical, counting the checksum at the end of each page, while reads use logical offsets that
 * count payload only, so an offset from the file goes through to_logical first. Pages are verified
 * on first access, and the result is shared through checked_. Loading reads each scan with as many
 * optional fields as will decode, picks its display colours and joins the scans.
 */
#include "cloud/e57.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "cloud/file_text.h"
#include "cloud/mapped_file.h"

namespace ovr {
namespace {

// The constructor reads fixed positions up to byte 47, so a shorter file has to be refused before
// the header is touched.
constexpr std::size_t HEADER_SIZE = 48;
constexpr std::size_t SECTION_HEADER_SIZE = 32;
constexpr std::uint8_t COMPRESSED_VECTOR_SECTION = 1;
// These are the values of a packet's first byte. FieldStream takes field values from data packets,
// steps over index and empty ones, and treats another value as an error.
constexpr std::uint8_t INDEX_PACKET = 0;
constexpr std::uint8_t DATA_PACKET = 1;
constexpr std::uint8_t EMPTY_PACKET = 2;
// Prototypes nest Structures; a file that nests them deeper than any real one is refused rather
// than walked recursively.
constexpr int MAX_PROTOTYPE_DEPTH = 64;
// Records decoded at a time: each field's values for one block stay in the cache while the block
// is turned into points.
constexpr std::size_t BLOCK_RECORDS = 4096;

// ---------------------------------------------------------------------------------------------
// Little helpers

std::uint64_t _le(const std::uint8_t* p, int n) {
    // Starts at the highest byte and shifts down to p[0], so the bytes 34 12 (hex) give 0x1234
    // whatever the host's byte order or the alignment of p. n may be at most 8.
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Returns a view into the caller's text, not a copy, and text made only of blanks comes back
// empty. The number parsers depend on that to recognise a missing value.
std::string_view _trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// ---------------------------------------------------------------------------------------------
// CRC-32C, eight bytes per step (the pages are checked as they are first read, so this runs once
// over every byte of the points).

struct CrcTables {
    // t[k][b] is the effect of byte b on the checksum once k more bytes have followed it. That
    // lets eight lookups be combined with XOR in a single step.
    std::uint32_t t[8][256];
};

constexpr CrcTables _make_crc_tables() {
    CrcTables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // The polynomial is in its bit-reversed form, so the register shifts right and the low bit
        // decides whether to XOR.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        tables.t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            const std::uint32_t prev = tables.t[k - 1][i];
            // Pushes one more zero byte through the previous table's entry, which is why table k
            // can only be built after table k - 1.
            tables.t[k][i] = (prev >> 8) ^ tables.t[0][prev & 0xff];
        }
    }
    return tables;
}

constexpr CrcTables CRC_TABLES = _make_crc_tables();

}  // namespace

// Checksums whole groups of eight bytes through the tables, then the last zero to seven bytes
// singly. The nine characters 123456789 take one group and one single byte and give 0xE3069283,
// the usual check value for CRC-32C, which makes a handy test after a change here.
std::uint32_t e57_crc32c(std::span<const std::uint8_t> bytes) {
    const auto& t = CRC_TABLES.t;
    std::uint32_t crc = 0xffffffffu;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    while (n >= 8) {
        const auto lo = crc ^ static_cast<std::uint32_t>(_le(p, 4));
        const auto hi = static_cast<std::uint32_t>(_le(p + 4, 4));
        // The first byte of the group has seven more behind it and so uses t[7]; the last has none
        // and uses t[0]. The running checksum is mixed into the first four bytes only.
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    return crc ^ 0xffffffffu;
}

// The comparison is exact. A rotation of -1, 0, 0, 0 turns nothing either but counts as posed,
// which merely sends the points through a matrix that leaves them as they are.
bool E57Pose::is_identity() const {
    return rotation == std::array<double, 4>{1.0, 0.0, 0.0, 0.0} &&
           translation == std::array<double, 3>{0.0, 0.0, 0.0};
}

// The index returned is more than a position in the list: read_scan also uses it as the field's
// bytestream number. With duplicate names the first one wins.
std::optional<std::size_t> E57Scan::find(std::string_view name) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == name) return i;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Pages

E57File::E57File(std::span<const std::uint8_t> bytes, std::string name)
    : bytes_(bytes), name_(std::move(name)) {
    // Messages use name_, because the name parameter has already been moved from by the time this
    // runs.
    auto fail = [&](const std::string& what) { throw Error(fmt::format("{}: {}", name_, what)); };
    if (bytes.size() < HEADER_SIZE) {
        fail(fmt::format("too short for an E57 file ({} bytes)", bytes.size()));
    }
    const std::uint8_t* h = bytes.data();
    if (std::memcmp(h, "ASTM-E57", 8) != 0) fail("not an E57 file (no ASTM-E57 signature)");
    const auto major = _le(h + 8, 4);
    const auto minor = _le(h + 12, 4);
    const auto physical_length = _le(h + 16, 8);
    const auto xml_offset = _le(h + 24, 8);
    const auto xml_length = _le(h + 32, 8);
    page_size_ = _le(h + 40, 8);
    // Only the major version decides; any minor version is accepted and serves just for the
    // message.
    if (major != 1) fail(fmt::format("unsupported E57 version {}.{}", major, minor));
    // The lower limit keeps page_size_ - 4 positive for the divisions elsewhere and lets the
    // 48-byte header fit in the payload of page 0, which is at least 60 bytes.
    if (page_size_ < 64 || page_size_ > (1u << 20) || page_size_ % 4 != 0) {
        fail(fmt::format("unsupported page size {}", page_size_));
    }
    if (physical_length < page_size_ || physical_length % page_size_ != 0) {
        fail(fmt::format("file length {} in the header is not a whole number of {}-byte pages",
                         physical_length, page_size_));
    }
    // A span longer than the header's length is accepted. The page count comes from the header, so
    // bytes after the last page are not read.
    if (physical_length > bytes.size()) {
        fail(fmt::format("file is truncated: {} bytes, its header says {}", bytes.size(),
                         physical_length));
    }
    page_count_ = physical_length / page_size_;
    checked_.assign(page_count_, 0);
    // The header had to be read before its checksum could be tested, since it holds the page size.
    // Page 0 is verified here, before the XML offset and length are put to use.
    check_page(0);

    const std::uint64_t xml_start = to_logical(xml_offset, "XML section");
    // Compares with the room left rather than adding offset and length, since a huge xml_length
    // could wrap the sum around and pass.
    if (xml_length > logical_length() - xml_start) {
        fail(fmt::format("XML section at byte {} ({} bytes) runs past the end of the file",
                         xml_offset, xml_length));
    }
    // The page checksums interrupt the XML in the file, so it is gathered into one unbroken string
    // before parsing.
    std::string xml(xml_length, '\0');
    read_logical(xml_start, reinterpret_cast<std::uint8_t*>(xml.data()), xml.size());
    parse_xml(xml);
}

E57File::~E57File() = default;

// Tests a page's checksum once and remembers success. The stored value is big-endian, unlike the
// little-endian header fields, and covers everything in the page but its own four bytes. A page
// that fails stays unmarked, so another read of it throws again. The caller must pass a page below
// page_count_.
void E57File::check_page(std::uint64_t page) {
    if (checked_[page]) return;
    const std::uint8_t* p = bytes_.data() + page * page_size_;
    const std::uint32_t stored = static_cast<std::uint32_t>(p[page_size_ - 4]) << 24 |
                                 static_cast<std::uint32_t>(p[page_size_ - 3]) << 16 |
                                 static_cast<std::uint32_t>(p[page_size_ - 2]) << 8 |
                                 static_cast<std::uint32_t>(p[page_size_ - 1]);
    if (e57_crc32c({p, page_size_ - 4}) != stored) {
        throw Error(fmt::format("{}: page {} at byte {}: CRC-32C mismatch", name_, page,
                                page * page_size_));
    }
    checked_[page] = 1;
}

// Converts an offset as written in the file to one that skips checksums. With 1024-byte pages the
// payload is 1020 bytes, so physical 2058 is byte 10 of page 2 and becomes 2 * 1020 + 10 = 2050.
// Offsets 1020 to 1023 within a page belong to the checksum and have no logical counterpart, so
// they are refused.
std::uint64_t E57File::to_logical(std::uint64_t physical, std::string_view what) const {
    if (physical >= page_count_ * page_size_) {
        throw Error(fmt::format("{}: {} at byte {} lies outside the file", name_, what, physical));
    }
    const std::uint64_t in_page = physical % page_size_;
    if (in_page >= page_size_ - 4) {
        throw Error(
            fmt::format("{}: {} at byte {} points into a page checksum", name_, what, physical));
    }
    return physical / page_size_ * (page_size_ - 4) + in_page;
}

// Returns the verified bytes from a logical offset to the end of that page's payload, without
// copying. With 1024-byte pages, logical 2050 gives the 1010 bytes from physical 2058. The run has
// at least one byte, which is what lets the loops that call this make progress. It points into the
// caller's span and lives as long as that does.
std::span<const std::uint8_t> E57File::logical_run(std::uint64_t logical) {
    const std::uint64_t payload = page_size_ - 4;
    if (logical >= logical_length()) {
        throw Error(fmt::format("{}: read past the end of the file", name_));
    }
    const std::uint64_t page = logical / payload;
    check_page(page);
    const std::uint64_t in_page = logical % payload;
    return {bytes_.data() + page * page_size_ + in_page, payload - in_page};
}

void E57File::read_logical(std::uint64_t logical, std::uint8_t* out, std::size_t n) {
    // The first test keeps the subtraction in the second from wrapping below zero. A read of zero
    // bytes exactly at the end passes and copies nothing.
    if (n > logical_length() || logical > logical_length() - n) {
        throw Error(fmt::format("{}: read past the end of the file", name_));
    }
    while (n > 0) {
        // Each turn copies at most the rest of one page, so a read across pages skips the
        // checksums between them and has each page verified on the way.
        const auto run = logical_run(logical);
        const std::size_t take = std::min<std::size_t>(n, run.size());
        std::memcpy(out, run.data(), take);
        out += take;
        n -= take;
        logical += take;
    }
}

// ---------------------------------------------------------------------------------------------
// XML

namespace {

class XmlReader {
  public:
    // Keeps a reference to the file name for its messages, so the string must outlive the reader.
    // parse_xml passes the E57File's own name_.
    explicit XmlReader(const std::string& file) : file_(file) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw Error(fmt::format("{}: XML: {}", file_, what));
    }

    // Blank or missing text gives the fallback, while text that is present must be a whole
    // integer: 12.0, 12x and values beyond 64 bits all throw.
    std::int64_t to_i64(std::string_view text, std::int64_t fallback, std::string_view what) const {
        text = _trim(text);
        if (text.empty()) return fallback;
        // from_chars does not accept a leading plus sign, so it is removed first.
        if (text.front() == '+') text.remove_prefix(1);
        std::int64_t v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
            fail(fmt::format("{}: {} is not an integer", what, quote_file_text(text)));
        }
        return v;
    }

    std::uint64_t to_u64(std::string_view text, std::string_view what) const {
        // The fallback of -1 sends a missing attribute into the same test as a negative one. Going
        // through the signed parser also limits values to 2^63 - 1.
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
            const auto e = text.find_first_of("eE");
            // Tells underflow from overflow by a minus sign after the exponent letter. In -1e400
            // the only minus comes before the e, so the result is negative infinity.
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
        // Bounds the recursion, and with it the stack a file can consume. The outermost call
        // passes depth 0.
        if (depth > MAX_PROTOTYPE_DEPTH) fail("prototype nests too deeply");
        for (const pugi::xml_node& child : node.children()) {
            if (child.type() != pugi::node_element) continue;
            // Nested leaves carry their path, such as outer/inner. read_scan looks up plain names,
            // so it finds fields at the top level of the prototype only.
            const std::string name = prefix + child.name();
            const std::string_view type = child.attribute("type").value();
            if (type == "Structure" || type == "Vector") {
                collect(child, name + "/", depth + 1, out);
                continue;
            }
            E57Field f;
            f.name = name;
            if (type == "Float") {
                const std::string_view precision = child.attribute("precision").value();
                // An absent precision attribute counts as double.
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
                // An absent limit widens to the end of the signed 64-bit range. With both absent
                // the range is 2^64 - 1 and the field takes 64 bits per record.
                constexpr auto lo = std::numeric_limits<std::int64_t>::min();
                constexpr auto hi = std::numeric_limits<std::int64_t>::max();
                f.minimum = to_i64(child.attribute("minimum").value(), lo, name + " minimum");
                f.maximum = to_i64(child.attribute("maximum").value(), hi, name + " maximum");
                if (f.maximum < f.minimum) {
                    fail(fmt::format("field {}: maximum {} is below minimum {}",
                                     quote_file_text(name), f.maximum, f.minimum));
                }
                // Subtracts as unsigned, because the distance between two signed 64-bit limits can
                // exceed what a signed one holds.
                const std::uint64_t range =
                    static_cast<std::uint64_t>(f.maximum) - static_cast<std::uint64_t>(f.minimum);
                // The width is just enough for the largest distance from the minimum. Limits of
                // -100 and 100 give a range of 200 and 8 bits; equal limits give 0 bits, and such
                // a field takes nothing from its stream.
                f.bits = static_cast<unsigned>(std::bit_width(range));
                if (f.type == E57FieldType::scaled_integer) {
                    f.scale = to_double(child.attribute("scale").value(), 1.0, name + " scale");
                    f.offset = to_double(child.attribute("offset").value(), 0.0, name + " offset");
                }
            } else if (type == "String") {
                // A string field still takes its place in the list, since leaving it out would
                // shift the stream numbers of the fields after it. It raises an error only if its
                // values are asked for.
                f.type = E57FieldType::string;
            } else {
                fail(fmt::format("field {} has unsupported type {}", quote_file_text(name),
                                 quote_file_text(type)));
            }
            out.push_back(std::move(f));
        }
    }

    // Without a pose element, or without one of its two parts, the E57Pose defaults stay in place.
    // A component missing inside a part that is present reads as 0.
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
            // Written as a negated comparison so that a NaN norm fails too. A rotation of all
            // zeros has no direction and is refused as well.
            if (!(norm > 0.0) || !std::isfinite(norm)) {
                fail("pose rotation is not a usable quaternion");
            }
            // The matrix in read_scan is valid for a unit quaternion only. Scaling 2, 0, 0, 0 here
            // also turns it into exactly 1, 0, 0, 0, which is_identity then recognises.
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
    const std::string& file_;
};

}  // namespace

// Fills scans_ from the XML without touching the binary sections. One malformed scan makes the
// whole file fail, while a document with no data3D element simply yields no scans.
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
    for (const pugi::xml_node& node : root.child("data3D").children()) {
        if (node.type() != pugi::node_element) continue;
        // The number advances for elements only, and each element is either stored or throws, so
        // the number in a message equals the scan's index in scans_.
        const std::string scan_name = fmt::format("scan {}", index++);
        const auto points = node.child("points");
        if (!points || std::string_view(points.attribute("type").value()) != "CompressedVector") {
            reader.fail(scan_name + " has no points CompressedVector");
        }
        E57Scan scan;
        // Stored as the physical offset from the file. read_scan converts it only once it knows
        // there are records to read.
        scan.section_offset =
            reader.to_u64(points.attribute("fileOffset").value(), scan_name + " fileOffset");
        scan.record_count =
            reader.to_u64(points.attribute("recordCount").value(), scan_name + " recordCount");
        const auto prototype = points.child("prototype");
        if (!prototype) reader.fail(scan_name + " has no points prototype");
        reader.collect(prototype, "", 0, scan.fields);
        scan.pose = reader.pose(node.child("pose"));
        scans_.push_back(std::move(scan));
    }
}

// ---------------------------------------------------------------------------------------------
// CompressedVector sections

namespace {

// Where a scan's packets lie, in logical offsets.
struct Section {
    std::uint64_t first_packet = 0;
    std::uint64_t end = 0;
};

// Thrown by a FieldStream when its data ends; the decoder names the record.
struct StreamEnd {};

// The bit-packed values of one field: its buffers in every data packet of the section, read in
// order as one stream of bits, least-significant bit first.
class FieldStream {
  public:
    // The stream number is the field's position in the whole prototype, not among the fields being
    // read. Each stream walks the packets with its own cursor, so fields can be decoded in any
    // order relative to one another.
    FieldStream(E57File& file, const Section& section, std::size_t stream, std::size_t stream_count)
        : file_(file),
          next_packet_(section.first_packet),
          end_of_section_(section.end),
          stream_(stream),
          stream_count_(stream_count) {}

    // The next `k` bits (1..64).
    std::uint64_t take(unsigned k) {
        if (avail_ >= k) {
            // Shifting a 64-bit value by 64 is undefined in C++, so a full-width take is handled
            // separately here and in the loop below.
            const std::uint64_t v = k == 64 ? acc_ : acc_ & ((std::uint64_t{1} << k) - 1);
            acc_ = k == 64 ? 0 : acc_ >> k;
            avail_ -= k;
            return v;
        }
        std::uint64_t v = 0;
        unsigned got = 0;
        // Builds a value that crosses a refill, low part first. With 8 bits left and k = 12, the
        // first turn takes those 8, refill runs, and the next turn places 4 new bits at position
        // 8. The same path joins a value split between two packets.
        while (got < k) {
            if (avail_ == 0) refill();
            const unsigned n = std::min(avail_, k - got);
            const std::uint64_t part = n == 64 ? acc_ : acc_ & ((std::uint64_t{1} << n) - 1);
            v |= part << got;
            acc_ = n == 64 ? 0 : acc_ >> n;
            avail_ -= n;
            got += n;
        }
        return v;
    }

  private:
    [[noreturn]] void fail(std::uint64_t packet, const std::string& what) const {
        throw Error(fmt::format("{}: packet at byte {}: {}", file_.name(), physical(packet), what));
    }

    // The reverse of to_logical, used so that error messages give a position that can be found in
    // the file.
    std::uint64_t physical(std::uint64_t logical) const {
        const std::uint64_t payload = file_.page_size() - 4;
        return logical / payload * file_.page_size() + logical % payload;
    }

    // Up to 8 more bytes of the stream into the (empty) accumulator.
    void refill() {
        // Runs only when the accumulator is empty, so overwriting it loses nothing. StreamEnd is
        // thrown when no later packet holds data for this field.
        while (pos_ == end_) {
            if (!next_buffer()) throw StreamEnd{};
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(8, end_ - pos_));
        // Near the end of a buffer fewer than eight bytes are left. The rest of tmp stays zero,
        // and avail_ counts the real bytes only, so the padding is not handed out as data.
        std::uint8_t tmp[8] = {};
        for (std::size_t i = 0; i < want;) {
            // The bytes wanted may straddle a page boundary. With 3 left in the run, the first
            // turn copies 3, logical_run verifies the next page, and the second turn copies the
            // other 5.
            if (run_left_ == 0) {
                const auto run = file_.logical_run(pos_ + i);
                run_ = run.data();
                run_left_ = run.size();
            }
            const std::size_t n = std::min(want - i, run_left_);
            std::memcpy(tmp + i, run_, n);
            run_ += n;
            run_left_ -= n;
            i += n;
        }
        pos_ += want;
        acc_ = _le(tmp, 8);
        avail_ = static_cast<unsigned>(8 * want);
    }

    // Moves to this field's buffer in the next data packet that has one; false at the end.
    bool next_buffer() {
        while (next_packet_ < end_of_section_) {
            const std::uint64_t packet = next_packet_;
            if (end_of_section_ - packet < 4) fail(packet, "packet header runs past its section");
            std::uint8_t h[6];
            file_.read_logical(packet, h, 4);
            // The packet stores its length minus one, so a stored 1023 means 1024 bytes. The
            // result is at least 1, so the walk through the section moves forward with each
            // packet.
            const std::uint64_t length = _le(h + 2, 2) + 1;
            if (length > end_of_section_ - packet) fail(packet, "packet runs past its section");
            // Moves the cursor on before the type is looked at, so that each continue below goes
            // to the following packet instead of repeating this one.
            next_packet_ = packet + length;
            if (h[0] == INDEX_PACKET || h[0] == EMPTY_PACKET) continue;
            if (h[0] != DATA_PACKET) fail(packet, fmt::format("unknown packet type {}", h[0]));
            if (length < 6) fail(packet, "data packet too short for its header");
            file_.read_logical(packet + 4, h + 4, 2);
            const std::uint64_t count = _le(h + 4, 2);
            // The buffers are found by position alone, so a count that differs from the
            // prototype's would leave no way to tell which buffer belongs to this field.
            if (count != stream_count_) {
                fail(packet, fmt::format("data packet has {} bytestreams, its prototype {}", count,
                                         stream_count_));
            }
            if (6 + 2 * count > length) fail(packet, "bytestream lengths run past the packet");
            // Reads the two-byte lengths up to this field's own and no further, because its start
            // depends only on the buffers before it.
            lengths_.resize(2 * (stream_ + 1));
            file_.read_logical(packet + 6, lengths_.data(), lengths_.size());
            // The buffers follow the length table back to back. For stream 2 of 4 with lengths
            // 100, 200, 50 and 70, the start is 6 + 8 + 100 + 200 = 314 bytes into the packet and
            // the size is 50.
            std::uint64_t start = packet + 6 + 2 * count;
            for (std::size_t s = 0; s < stream_; ++s) start += _le(lengths_.data() + 2 * s, 2);
            const std::uint64_t size = _le(lengths_.data() + 2 * stream_, 2);
            if (start + size > packet + length)
                fail(packet, "bytestream buffers overrun the packet");
            // A packet may hold nothing for this field, in which case the search goes on to the
            // next one.
            if (size == 0) continue;
            pos_ = start;
            end_ = start + size;
            // Drops the page run left from the previous buffer, so that refill fetches one for the
            // new position.
            run_left_ = 0;
            return true;
        }
        return false;
    }

    E57File& file_;
    std::uint64_t next_packet_;
    std::uint64_t end_of_section_;
    std::size_t stream_;
    std::size_t stream_count_;
    std::vector<std::uint8_t> lengths_;
    std::uint64_t pos_ = 0;  // logical range of the current buffer not yet taken
    std::uint64_t end_ = 0;
    const std::uint8_t* run_ = nullptr;  // checked bytes from pos_ on, within one page
    std::size_t run_left_ = 0;
    std::uint64_t acc_ = 0;  // bits taken from the buffer but not yet used
    unsigned avail_ = 0;
};

// One field being read: its description, its stream and a block of decoded values.
struct FieldReader {
    // Points into the scan's own field list, which has to stay unchanged while the reader is in
    // use.
    const E57Field* field;
    FieldStream stream;
    // Holds one block and is overwritten by the next _decode, so values must be used before
    // decoding continues.
    std::vector<double> values;
};

void _decode(const E57File& file, std::size_t scan, FieldReader& r, std::uint64_t first,
             std::size_t n) {
    const E57Field& f = *r.field;
    double* out = r.values.data();
    // Declared outside the try so that the handler at the end can tell how many records were
    // complete: first from earlier blocks plus i from this one.
    std::size_t i = 0;
    try {
        switch (f.type) {
            case E57FieldType::float32:
                for (; i < n; ++i) {
                    // Takes the 32 bits as the float's own representation, then widens it to
                    // double, the common type for all fields.
                    out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(r.stream.take(32)));
                }
                break;
            case E57FieldType::float64:
                for (; i < n; ++i) out[i] = std::bit_cast<double>(r.stream.take(64));
                break;
            case E57FieldType::integer:
            case E57FieldType::scaled_integer: {
                const bool scaled = f.type == E57FieldType::scaled_integer;
                // The bit width can hold more than the range allows. A field from 0 to 200 has 8
                // bits, so raw values from 201 to 255 fit the width but are refused below.
                const std::uint64_t span =
                    static_cast<std::uint64_t>(f.maximum) - static_cast<std::uint64_t>(f.minimum);
                for (; i < n; ++i) {
                    // A field whose limits are equal has no bits in the stream, and each record
                    // takes the minimum.
                    const std::uint64_t raw = f.bits == 0 ? 0 : r.stream.take(f.bits);
                    // A value above the declared maximum cannot be written by a sound file: the
                    // stream is corrupt or out of step, and every value after it would be wrong.
                    if (raw > span) {
                        throw Error(fmt::format(
                            "{}: scan {}: {}: record {} is above the field's maximum {}",
                            file.name(), scan, f.name, first + i, f.maximum));
                    }
                    // The raw value counts up from the minimum, and the sum is done unsigned to
                    // avoid signed overflow. With a minimum of -100, raw 150 is 50, and a scale of
                    // 0.001 with offset 0 makes it 0.05.
                    const auto v =
                        static_cast<std::int64_t>(static_cast<std::uint64_t>(f.minimum) + raw);
                    out[i] = scaled ? static_cast<double>(v) * f.scale + f.offset
                                    : static_cast<double>(v);
                }
                break;
            }
            case E57FieldType::string:
                throw Error(fmt::format("{}: scan {}: {} holds strings, not numbers", file.name(),
                                        scan, f.name));
        }
    } catch (const StreamEnd&) {
        throw Error(fmt::format("{}: scan {}: {}: the data ends after {} records", file.name(),
                                scan, f.name, first + i));
    }
}

}  // namespace

// Decodes one scan into parallel arrays, in file order and with invalid records left out. It picks
// the fields, checks the section's limits, opens one stream per field and then works block by
// block. A colour or intensity request is dropped quietly if the prototype lacks the fields;
// missing coordinates throw.
E57ScanData E57File::read_scan(std::size_t index, bool colours, bool intensity) {
    const E57Scan& scan = scans_.at(index);
    auto fail = [&](const std::string& what) {
        throw Error(fmt::format("{}: scan {}: {}", name_, index, what));
    };

    // Which fields to read (NONE where the prototype lacks one).
    constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
    auto field = [&](std::string_view n) { return scan.find(n).value_or(NONE); };
    const std::size_t cx = field("cartesianX"), cy = field("cartesianY"), cz = field("cartesianZ");
    const std::size_t sr = field("sphericalRange"), sa = field("sphericalAzimuth"),
                      se = field("sphericalElevation");
    // Cartesian coordinates win when all three are present. If one is missing, the full spherical
    // set is needed instead.
    const bool cartesian = cx != NONE && cy != NONE && cz != NONE;
    if (!cartesian && (sr == NONE || sa == NONE || se == NONE)) {
        fail("no cartesianX/Y/Z or sphericalRange/Azimuth/Elevation fields");
    }
    std::vector<std::size_t> wanted;
    // The order of wanted becomes the order of readers, and the block loop relies on it:
    // coordinates at 0 to 2, then colours, then intensity, with the invalid state last.
    if (cartesian) {
        wanted = {cx, cy, cz};
    } else {
        wanted = {sr, sa, se};
    }
    const std::size_t state = field(cartesian ? "cartesianInvalidState" : "sphericalInvalidState");
    const std::size_t red = field("colorRed"), green = field("colorGreen"),
                      blue = field("colorBlue");
    const bool with_rgb = colours && red != NONE && green != NONE && blue != NONE;
    const std::size_t intensity_field = intensity ? field("intensity") : NONE;
    const bool with_intensity = intensity_field != NONE;
    if (with_rgb) wanted.insert(wanted.end(), {red, green, blue});
    if (with_intensity) wanted.push_back(intensity_field);
    if (state != NONE) wanted.push_back(state);

    // The optional arrays are created before the early return, so a scan without records still
    // shows which extras it has.
    E57ScanData data;
    if (with_rgb) data.rgb.emplace();
    if (with_intensity) data.intensity.emplace();
    // A scan without records has nothing in its binary section worth reading (some writers leave
    // its offset at 0).
    if (scan.record_count == 0) return data;

    // The section header.
    const std::uint64_t start = to_logical(scan.section_offset, "binary section");
    // Ensures the whole section header can be read before its fields are used.
    if (logical_length() - start < SECTION_HEADER_SIZE) fail("binary section runs past the file");
    std::uint8_t header[SECTION_HEADER_SIZE];
    read_logical(start, header, sizeof header);
    if (header[0] != COMPRESSED_VECTOR_SECTION) {
        fail(fmt::format("binary section at byte {} is not a CompressedVector section (id {})",
                         scan.section_offset, header[0]));
    }
    // The section length counts payload bytes from the section's start, header included, so it is
    // compared and added in logical offsets.
    const std::uint64_t length = _le(header + 8, 8);
    if (length < SECTION_HEADER_SIZE || length > logical_length() - start) {
        fail(fmt::format("binary section at byte {}: length {} does not fit the file",
                         scan.section_offset, length));
    }
    Section section;
    section.end = start + length;
    // Unlike the length, this field is a physical offset and needs converting before it can be
    // compared with the section's limits.
    section.first_packet = to_logical(_le(header + 16, 8), "first data packet");
    if (section.first_packet < start + SECTION_HEADER_SIZE || section.first_packet > section.end) {
        fail(fmt::format("binary section at byte {}: its first data packet lies outside it",
                         scan.section_offset));
    }

    // The record count must fit in the section before anything is allocated for it.
    std::uint64_t bits_per_record = 0;
    // Sums all fields of the prototype, not just the wanted ones, since the unread ones take up
    // room in the section too.
    for (const auto& f : scan.fields) bits_per_record += f.bits;
    // With 96 bits per record, a section of 1000 bytes holds at most 8000 / 96 = 83 records. The
    // floor of 1 avoids a division by zero when no field stores any bits.
    const std::uint64_t max_records = length * 8 / std::max<std::uint64_t>(bits_per_record, 1);
    if (scan.record_count > max_records) {
        fail(fmt::format("{} records cannot fit in a binary section of {} bytes", scan.record_count,
                         length));
    }

    std::vector<FieldReader> readers;
    readers.reserve(wanted.size());
    for (std::size_t f : wanted) {
        readers.push_back({&scan.fields[f], FieldStream(*this, section, f, scan.fields.size()),
                           std::vector<double>(BLOCK_RECORDS)});
    }
    const std::size_t count = static_cast<std::size_t>(scan.record_count);
    // Reserves for the full record count, which is an upper limit because invalid records are
    // skipped.
    data.xyz.reserve(3 * count);
    if (data.rgb) data.rgb->reserve(3 * count);
    if (data.intensity) data.intensity->reserve(count);

    // The pose as a rotation matrix (from the normalised quaternion) and a translation.
    const auto [w, x, y, z] = scan.pose.rotation;
    // For a quarter turn about z, w and z are both about 0.7071, so the first row becomes 0, -1, 0
    // and the second 1, 0, 0. The point (1, 0, 0) then lands on (0, 1, 0).
    const double rot[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                              {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                              {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    const auto& t = scan.pose.translation;
    const bool posed = !scan.pose.is_identity();

    const std::size_t colour_at = 3;
    // Intensity sits after the three colour readers when they exist, and directly after the
    // coordinates otherwise.
    const std::size_t intensity_at = with_rgb ? 6 : 3;
    for (std::uint64_t first = 0; first < scan.record_count; first += BLOCK_RECORDS) {
        // The last block is usually shorter: 10000 records are read as 4096, 4096 and 1808.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_RECORDS, count - first));
        // Decodes the same records of each field before any point is built. The streams remember
        // their place between calls, so blocks must be taken in order and none skipped.
        for (auto& r : readers) _decode(*this, index, r, first, n);
        const double* a = readers[0].values.data();
        const double* b = readers[1].values.data();
        const double* c = readers[2].values.data();
        const double* invalid = state != NONE ? readers.back().values.data() : nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            // Any non-zero state drops the record from all arrays at once, which keeps positions,
            // colours and intensities in step.
            if (invalid && invalid[i] != 0.0) continue;
            double p[3] = {a[i], b[i], c[i]};
            if (!cartesian) {
                // Range, azimuth from +x towards +y, elevation from the xy plane towards +z.
                const double r = a[i], az = b[i], el = c[i];
                p[0] = r * std::cos(el) * std::cos(az);
                p[1] = r * std::cos(el) * std::sin(az);
                p[2] = r * std::sin(el);
            }
            if (posed) {
                // The rotation needs the original coordinates for all three rows, and p is
                // overwritten row by row.
                const double q[3] = {p[0], p[1], p[2]};
                for (int k = 0; k < 3; ++k) {
                    p[k] = rot[k][0] * q[0] + rot[k][1] * q[1] + rot[k][2] * q[2] + t[k];
                }
            }
            // Narrowed to float only here, after the conversion and the pose have been worked out
            // in double.
            data.xyz.insert(data.xyz.end(), {static_cast<float>(p[0]), static_cast<float>(p[1]),
                                             static_cast<float>(p[2])});
            if (with_rgb) {
                data.rgb->insert(data.rgb->end(),
                                 {static_cast<float>(readers[colour_at].values[i]),
                                  static_cast<float>(readers[colour_at + 1].values[i]),
                                  static_cast<float>(readers[colour_at + 2].values[i])});
            }
            if (with_intensity) {
                data.intensity->push_back(static_cast<float>(readers[intensity_at].values[i]));
            }
        }
    }
    return data;
}

// ---------------------------------------------------------------------------------------------
// Loading

std::string _e57_attempt_name(bool colours, bool intensity) {
    std::string names = "[cartesianX, cartesianY, cartesianZ";
    if (colours) names += ", colorRed, colorGreen, colorBlue";
    if (intensity) names += ", intensity";
    return names + "]";
}

// Tries the richest set of fields first and gives up extras until a read succeeds, so damaged
// colour data need not cost the points. Each attempt starts the scan again from its first packet.
// If even the bare coordinates fail, the error of that last attempt is thrown.
E57ScanData _e57_read_best(E57File& e57_file, std::size_t scan_index) {
    const E57Scan& scan = e57_file.scans().at(scan_index);
    const bool has_rgb = scan.find("colorRed") && scan.find("colorGreen") && scan.find("colorBlue");
    const bool has_intensity = scan.find("intensity").has_value();
    log(fmt::format("E57 scan {} fields: RGB={}, intensity={}", scan_index, format_bool(has_rgb),
                    format_bool(has_intensity)));

    // With both extras present the order is colour and intensity, colour alone, intensity alone,
    // then neither. The last entry is added unconditionally, so the loop runs at least once and
    // there is an exception to rethrow.
    std::vector<std::pair<bool, bool>> attempts;
    if (has_rgb && has_intensity) attempts.emplace_back(true, true);
    if (has_rgb) attempts.emplace_back(true, false);
    if (has_intensity) attempts.emplace_back(false, true);
    attempts.emplace_back(false, false);

    std::exception_ptr last;
    for (const auto& [colours, intensity] : attempts) {
        try {
            return e57_file.read_scan(scan_index, colours, intensity);
        } catch (...) {
            last = std::current_exception();
            log(fmt::format("E57 scan {}: read of {} failed: {}", scan_index,
                            _e57_attempt_name(colours, intensity), error_message(last)));
        }
    }
    std::rethrow_exception(last);
}

namespace {

// Smallest and largest non-NaN value, or NaN for both when there is none.
std::pair<float, float> _range(const std::vector<float>& v, bool finite_only) {
    // Starting from opposite infinities lets the first accepted value replace both limits.
    float lo = std::numeric_limits<float>::infinity();
    float hi = -lo;
    bool any = false;
    for (float x : v) {
        // NaN is skipped in either mode, and finite_only skips infinities as well, which would
        // otherwise stretch the range without limit.
        if (finite_only ? !std::isfinite(x) : std::isnan(x)) continue;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        any = true;
    }
    if (!any) return {NAN, NAN};
    return {lo, hi};
}

}  // namespace

// Turns each scan into positions with three colour values per point, appends the scans in file
// order and hands the joined cloud on for finishing. Colour comes from RGB if it was read, else
// from intensity as grey, else from a constant grey.
LoadedCloud load_e57_bytes(std::span<const std::uint8_t> bytes, const std::string& name,
                           std::int64_t max_points, const OptionalCenter& target_center) {
    E57File file(bytes, name);
    const std::size_t scan_count = file.scans().size();
    log(fmt::format("E57 scan_count={}", scan_count));

    std::vector<float> positions;
    std::vector<float> colours;
    for (std::size_t i = 0; i < scan_count; ++i) {
        E57ScanData data = _e57_read_best(file, i);
        const std::size_t n = data.size();
        std::vector<float> rgb;
        std::string_view mode;
        if (data.rgb) {
            if (n > 0) {
                // The range is only logged. RGB values go on exactly as they were decoded, without
                // scaling.
                const auto [lo, hi] = _range(*data.rgb, false);
                log(fmt::format("E57 scan {}: RGB detected, raw range={:.3f}..{:.3f}", i, lo, hi));
            }
            rgb = std::move(*data.rgb);
            mode = "RGB";
        } else if (data.intensity) {
            const auto [lo, hi] = _range(*data.intensity, true);
            // The constant 0.7 remains for all points if no finite intensity exists or if the
            // values are practically all the same.
            std::vector<float> grey(n, 0.7f);
            if (std::isnan(lo)) {
                log(fmt::format("E57 scan {}: intensity exists but contains no finite values", i));
            } else {
                const double span = static_cast<double>(hi) - static_cast<double>(lo);
                if (span > 1e-12) {
                    for (std::size_t k = 0; k < n; ++k) {
                        // Stretches the scan's own range to 0..1, so with intensities from 10 to
                        // 60 a value of 35 becomes 25 / 50 = 0.5. Each scan is stretched
                        // separately, so equal greys in two scans need not mean equal intensities.
                        grey[k] = static_cast<float>(((*data.intensity)[k] - lo) / span);
                    }
                }
                log(fmt::format("E57 scan {}: no RGB; using intensity range={:.3f}..{:.3f}", i, lo,
                                hi));
            }
            rgb.resize(3 * n);
            for (std::size_t k = 0; k < n; ++k)
                rgb[3 * k] = rgb[3 * k + 1] = rgb[3 * k + 2] = grey[k];
            mode = "intensity";
        } else {
            rgb.assign(3 * n, 0.7f);
            log(fmt::format("E57 scan {}: no RGB/intensity fields; using neutral gray", i));
            mode = "default-gray";
        }
        log(fmt::format("E57 scan {}: {} points, display={}", i,
                        format_count(static_cast<std::int64_t>(n)), mode));
        // Takes over the first non-empty scan's arrays without copying them. Colours can be
        // replaced along with positions because both are filled together and are empty at the same
        // time.
        if (positions.empty()) {
            positions = std::move(data.xyz);
            colours = std::move(rgb);
        } else {
            positions.insert(positions.end(), data.xyz.begin(), data.xyz.end());
            colours.insert(colours.end(), rgb.begin(), rgb.end());
        }
    }
    // A file without scans parses without error, so it is turned away here rather than passed on
    // as an empty cloud.
    if (scan_count == 0) throw Error("E57 contains no scans");
    const ArrayCloud raw(std::move(positions), std::move(colours));
    return _finalize_cloud(raw, max_points, target_center, "E57");
}

LoadedCloud load_e57(const std::filesystem::path& path, std::int64_t max_points,
                     const OptionalCenter& target_center) {
    log("Loading E57: " + path.string());
    // The mapping must stay open until the load below returns, because E57File reads straight from
    // these bytes instead of keeping its own copy.
    const MappedFile file(path);
    return load_e57_bytes(file.bytes(), path.string(), max_points, target_center);
}

}  // namespace ovr
