// COPC: recognising the file, reading its hierarchy pages, choosing the nodes of a thinned load.
#include "cloud/copc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"

namespace ovr {
namespace {

// Sizes of the fixed records parsed below. A VLR header keeps its user id at byte 2, its record
// number at byte 18 and its payload length at byte 20; the payload follows at byte 54.
constexpr std::size_t VLR_HEADER_SIZE = 54;
constexpr std::size_t INFO_SIZE = 160;
constexpr std::size_t ENTRY_SIZE = 32;
// Cells an axis are counted in 32 bits: 2^31 a level at most.
constexpr std::int32_t MAX_LEVEL = 31;

template <class T>
T _get(const std::uint8_t* p) {
    // Copied rather than cast, because fields in the mapped bytes need not be aligned for T.
    // Nothing is range-checked here: the caller must already know that sizeof(T) bytes lie at p.
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Callers pass as `at` the position of the field or entry that holds the bad value, not the place
// that value points to, so the message leads to the bytes to inspect. It does not return, so the
// code after a failed check may rely on the check.
[[noreturn]] void _fail(std::string_view name, std::uint64_t at, const std::string& what) {
    throw Error(std::string(name) + ": byte " + std::to_string(at) + ": " + what);
}

std::string_view _user_id(const std::uint8_t* vlr) {
    const char* user = reinterpret_cast<const char*>(vlr + 2);
    // The field is 16 bytes wide and has no terminator when the id fills it, hence the bounded
    // length. The view points into the VLR's own bytes and lives no longer than they do.
    return {user, strnlen(user, 16)};
}

bool _named_copc(std::string_view name) {
    constexpr std::string_view SUFFIX = ".copc.laz";
    if (name.size() < SUFFIX.size()) return false;
    const std::string_view tail = name.substr(name.size() - SUFFIX.size());
    return std::equal(tail.begin(), tail.end(), SUFFIX.begin(), [](char a, char b) {
        // Only the name's side is lowered, and only ASCII letters, so the result does not depend
        // on the locale; SUFFIX must stay in lower case. "A.COPC.LAZ" matches.
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// Whether [offset, offset + size) lies inside a file of `file_size` bytes, without overflow.
bool _inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
    // Subtracting after the first test cannot wrap, whereas offset + size could: an offset of 2^64
    // - 8 with size 16 would add up to 8 and seem to fit. An empty range at the very end of the
    // file counts as inside.
    return size <= file_size && offset <= file_size - size;
}

// Why the copc info record at `payload` (`length` bytes) cannot be read as one, or "".
std::string _info_fault(std::span<const std::uint8_t> bytes, const LasHeader& header,
                        std::size_t payload, std::size_t length, CopcInfo& info) {
    // Comes before any read of the payload, since the fields below are taken at fixed offsets
    // within the 160 bytes.
    if (length != INFO_SIZE || payload + length > header.offset_to_points)
        return "its copc info record is " + std::to_string(length) + " bytes long, not " +
               std::to_string(INFO_SIZE);
    if (header.version_major != 1 || header.version_minor != 4)
        return "it is LAS " + std::to_string(header.version_major) + "." +
               std::to_string(header.version_minor) + ", COPC is LAS 1.4";
    if (header.point_format < 6 || header.point_format > 8)
        return "its point format is " + std::to_string(header.point_format) +
               ", COPC takes 6, 7 or 8";
    const std::uint8_t* p = bytes.data() + payload;
    // From here on `info` is written even if a later test finds a fault, so the caller may use it
    // only when "" is returned. The root page's offset and size are copied unchecked; _check_page
    // tests them when the page is read.
    for (int k = 0; k < 3; ++k) info.center[k] = _get<double>(p + 8 * k);
    info.halfsize = _get<double>(p + 24);
    info.spacing = _get<double>(p + 32);
    info.root_page_offset = _get<std::uint64_t>(p + 40);
    info.root_page_size = _get<std::uint64_t>(p + 48);
    info.record_offset = payload;
    const bool cube = std::isfinite(info.center[0]) && std::isfinite(info.center[1]) &&
                      std::isfinite(info.center[2]) && std::isfinite(info.halfsize) &&
                      info.halfsize > 0.0;
    if (!cube) return "its copc info record gives no valid root cube";
    // Finiteness is tested as well as the sign, because infinity would pass a plain comparison
    // with 0.
    if (!(std::isfinite(info.spacing) && info.spacing > 0.0))
        return "its copc info record gives no valid point spacing";
    return "";
}

// A page still to read, and the entry (or info record field) that points at it.
struct PageRef {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // Reported when the page proves bad: the start of the entry that led here or, for the root
    // page, the offset field at byte 40 of the info record.
    std::uint64_t pointer_at = 0;
};

// A node as read, with where its entry lies, for messages.
struct Entry {
    CopcNode node;
    std::uint64_t at = 0;
};

void _check_page(std::string_view name, const PageRef& page, std::uint64_t file_size) {
    // A whole number of entries lets the reading loop step by 32 without running past the page on
    // its last entry. An empty page passes and contributes nothing.
    if (page.size % ENTRY_SIZE != 0)
        _fail(name, page.pointer_at,
              "COPC hierarchy page at byte " + std::to_string(page.offset) + " has " +
                  std::to_string(page.size) + " bytes, not a multiple of 32");
    // Once this holds, offset + size cannot wrap, which the loop over the page's entries relies
    // on.
    if (!_inside(page.offset, page.size, file_size))
        _fail(name, page.pointer_at,
              "COPC hierarchy page of " + std::to_string(page.size) + " bytes at byte " +
                  std::to_string(page.offset) + " lies outside the file (" +
                  std::to_string(file_size) + " bytes)");
}

// One entry: a node with points into `out`, a further page onto `pages`; empty nodes are left out.
void _read_entry(std::string_view name, const LasHeader& header, const std::uint8_t* e,
                 std::uint64_t at, std::uint64_t file_size, std::vector<PageRef>& pages,
                 std::vector<Entry>& out) {
    const CopcKey key{_get<std::int32_t>(e), _get<std::int32_t>(e + 4), _get<std::int32_t>(e + 8),
                      _get<std::int32_t>(e + 12)};
    const auto offset = _get<std::uint64_t>(e + 16);
    const auto byte_size = _get<std::int32_t>(e + 24);
    const auto points = _get<std::int32_t>(e + 28);
    const std::string node = "COPC node " + copc_key_name(key);
    // Has to precede the shift below, which is undefined for a negative level or one of 64 and
    // more.
    if (key.d < 0 || key.d > MAX_LEVEL)
        _fail(name, at, node + ": level " + std::to_string(key.d) + " is outside 0..31");
    // Needs 64 bits: level 31 has 2147483648 cells an axis, one more than the largest 32-bit
    // signed value. At level 2 there are 4, so the coordinates 0 to 3 are accepted.
    const std::int64_t cells = std::int64_t{1} << key.d;
    for (const std::int32_t c : {key.x, key.y, key.z})
        if (c < 0 || c >= cells)
            _fail(name, at,
                  node + ": cell " + std::to_string(c) + " is outside the " +
                      std::to_string(cells) + " cells of its level");
    // Applies to page entries as well as nodes, and must come before the casts to unsigned, where
    // -1 would turn into an enormous size.
    if (byte_size < 0)
        _fail(name, at + 24, node + ": byte size " + std::to_string(byte_size) + " is negative");
    if (points < -1)
        _fail(name, at + 28, node + ": point count " + std::to_string(points) + " is negative");
    // The size is then that of the page, not of a chunk. The key has been range-checked but is not
    // kept, and the page itself is checked only when it is taken off the stack.
    if (points == -1) {
        pages.push_back({offset, static_cast<std::uint64_t>(byte_size), at});
        return;
    }
    // Returning here means an empty node's offset and size are not held against the file, and its
    // key takes no part in the search for duplicates.
    if (points == 0) return;
    // A chunk starts after the 8-byte chunk table offset that opens the point data.
    if (offset < std::uint64_t{header.offset_to_points} + 8 ||
        !_inside(offset, static_cast<std::uint64_t>(byte_size), file_size))
        _fail(name, at + 16,
              node + ": chunk of " + std::to_string(byte_size) + " bytes at byte " +
                  std::to_string(offset) + " lies outside the point data (bytes " +
                  std::to_string(header.offset_to_points + 8) + " to " + std::to_string(file_size) +
                  ")");
    // Ties the declared count to the chunk's bytes before the count enters any total.
    if (!laz_chunk_can_hold(static_cast<std::uint64_t>(byte_size),
                            static_cast<std::uint64_t>(points), header.record_length))
        _fail(name, at + 28,
              node + ": " + std::to_string(byte_size) + " bytes cannot hold its " +
                  std::to_string(points) + " points");
    // Both casts keep the value, as negative numbers were refused above. The last member, `first`,
    // stays 0 until read_copc_hierarchy has the nodes in file order.
    out.push_back({{key, offset, static_cast<std::uint32_t>(byte_size),
                    static_cast<std::uint32_t>(points), 0},
                   at});
}

// The order of a curve through a level's cells (Morton order): the axis whose coordinates differ
// in the highest bit decides. Nearby positions along it are nearby in space.
bool _curve_less(const CopcKey& a, const CopcKey& b) {
    const std::uint32_t ax[3] = {static_cast<std::uint32_t>(a.x), static_cast<std::uint32_t>(a.y),
                                 static_cast<std::uint32_t>(a.z)};
    const std::uint32_t bx[3] = {static_cast<std::uint32_t>(b.x), static_cast<std::uint32_t>(b.y),
                                 static_cast<std::uint32_t>(b.z)};
    // Finds the axis with the highest differing bit without interleaving the coordinates. On a tie
    // the earlier axis stays, so x outranks y and y outranks z. Equal keys give false, as
    // std::sort requires.
    int axis = 0;
    std::uint32_t highest = ax[0] ^ bx[0];
    for (int k = 1; k < 3; ++k) {
        const std::uint32_t diff = ax[k] ^ bx[k];
        // True only if diff's top bit is above highest's. With highest 2 (binary 10), a diff of 3
        // shares the top bit: 2 ^ 3 is 1, so the axis stays. A diff of 4 gives 2 ^ 4 = 6, so the
        // axis changes.
        if (highest < diff && highest < (highest ^ diff)) {
            axis = k;
            highest = diff;
        }
    }
    return ax[axis] < bx[axis];
}

}  // namespace

std::string copc_key_name(const CopcKey& key) {
    return fmt::format("{}-{}-{}-{}", key.d, key.x, key.y, key.z);
}

CopcProbe probe_copc(std::span<const std::uint8_t> bytes, std::string_view name,
                     const LasHeader& header, const LazInfo& laz) {
    CopcProbe probe;
    const std::size_t first = header.header_size;
    // The first VLR directly follows the LAS header, and its own header must end before the point
    // data starts.
    const bool has_vlr = header.vlr_count > 0 && first + VLR_HEADER_SIZE <= header.offset_to_points;
    if (has_vlr) {
        const std::uint8_t* v = bytes.data() + first;
        const std::string_view user = _user_id(v);
        const auto record = _get<std::uint16_t>(v + 18);
        const std::size_t length = _get<std::uint16_t>(v + 20);
        // A copc record in first place settles the answer: the function returns either `info` or a
        // reason, never both, and does not look at later VLRs.
        if (user == "copc" && record == 1) {
            CopcInfo info;
            probe.why_not = _info_fault(bytes, header, first + VLR_HEADER_SIZE, length, info);
            if (probe.why_not.empty() && laz.compressor != 3)
                probe.why_not = "its points are not in the layered LAZ form";
            if (probe.why_not.empty()) probe.info = info;
            return probe;
        }
        // Only provisional: a copc record found further on replaces this reason.
        if (user == "entwine")
            probe.why_not =
                "it has the pre-COPC \"entwine\" layout (its first VLR is user \"entwine\", not "
                "the "
                "copc info record)";
    }
    // A copc info record anywhere but first.
    std::size_t at = first;
    // Walks the VLRs by their declared lengths: a header at byte 375 with a 160-byte payload puts
    // the next at 375 + 54 + 160 = 589. It stops at the declared count or when a header would
    // reach into the point data, whichever comes first.
    for (std::uint32_t i = 0;
         i < header.vlr_count && at + VLR_HEADER_SIZE <= header.offset_to_points; ++i) {
        const std::uint8_t* v = bytes.data() + at;
        if (i > 0 && _user_id(v) == "copc" && _get<std::uint16_t>(v + 18) == 1) {
            probe.why_not =
                "its copc info record is VLR " + std::to_string(i + 1) + ", not the first";
            return probe;
        }
        at += VLR_HEADER_SIZE + _get<std::uint16_t>(v + 20);
    }
    // The name counts only when the content gave no reason. An ordinary LAZ file therefore leaves
    // with both members empty, which open_copc takes as nothing to report.
    if (probe.why_not.empty() && _named_copc(name))
        probe.why_not = "its first VLR is not the copc info record (user \"copc\", record 1)";
    return probe;
}

// Looks only at the first VLR's user id and record number, not at the LAS version, point format or
// the record's contents, so probe_copc may still refuse a file accepted here.
bool copc_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 512> head{};
    in.read(head.data(), head.size());
    // A file that could not be opened yields 0 bytes here and is turned down by the length test,
    // so no separate check is needed. A short read is fine as long as the VLR header turns out to
    // lie within `got`.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got < 227 || std::memcmp(head.data(), "LASF", 4) != 0) return false;
    std::uint16_t header_size;
    std::memcpy(&header_size, head.data() + 94, 2);
    if (header_size + std::size_t{54} > got) return false;
    const char* vlr = head.data() + header_size;
    std::uint16_t record;
    std::memcpy(&record, vlr + 18, 2);
    return std::string_view(vlr + 2, strnlen(vlr + 2, 16)) == "copc" && record == 1;
}

// Works through the pages with an explicit stack, collecting entries from all of them before
// anything is judged across nodes. Uniqueness of keys, overlap of chunks and the point total can
// only be checked on the complete set, so a caller gets a fully checked hierarchy or an exception.
CopcHierarchy read_copc_hierarchy(std::span<const std::uint8_t> bytes, std::string_view name,
                                  const LasHeader& header, const CopcInfo& info) {
    const std::uint64_t file_size = bytes.size();
    CopcHierarchy h;
    h.info = info;
    // Used as a stack that _read_entry adds to as it meets page entries. The order in which pages
    // are visited does not affect the result, as the entries are sorted afterwards.
    std::vector<PageRef> pages{
        {info.root_page_offset, info.root_page_size, info.record_offset + 40}};
    std::unordered_set<std::uint64_t> seen;
    std::uint64_t page_bytes = 0;
    std::vector<Entry> entries;
    while (!pages.empty()) {
        const PageRef page = pages.back();
        pages.pop_back();
        _check_page(name, page, file_size);
        // Pages are identified by their offset alone. This is also what ends the loop when a page
        // points back to itself or to one already read, including an empty page, which adds
        // nothing to page_bytes.
        if (!seen.insert(page.offset).second)
            _fail(name, page.pointer_at,
                  "COPC hierarchy page at byte " + std::to_string(page.offset) +
                      " is reached a second time (the pages form a loop)");
        // Pages may not overlap, so together they hold no more than the file: the entries read
        // are bounded by the file's size.
        page_bytes += page.size;
        // The sum cannot wrap before this test: the total so far and the new page are each at most
        // file_size.
        if (page_bytes > file_size)
            _fail(name, page.pointer_at,
                  "COPC hierarchy pages add up to more bytes than the file holds");
        ++h.pages;
        for (std::uint64_t at = page.offset; at < page.offset + page.size; at += ENTRY_SIZE)
            _read_entry(name, header, bytes.data() + at, at, file_size, pages, entries);
    }

    // Every key once.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto key_tuple = [&](std::size_t i) {
        const CopcKey& k = entries[i].node.key;
        return std::array{k.d, k.x, k.y, k.z};
    };
    // Sorts indices instead of the entries, by level and then x, y, z, so that equal keys become
    // neighbours and one pass finds them.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return key_tuple(a) < key_tuple(b); });
    for (std::size_t i = 1; i < order.size(); ++i)
        if (key_tuple(order[i]) == key_tuple(order[i - 1]))
            _fail(name, std::max(entries[order[i]].at, entries[order[i - 1]].at),
                  "COPC node " + copc_key_name(entries[order[i]].node.key) + " is listed twice");

    // File order; chunks must not overlap, so that every point belongs to one node.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.node.offset < b.node.offset; });
    std::uint64_t first = 0;
    h.nodes.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        CopcNode node = entries[i].node;
        if (i > 0) {
            const CopcNode& before = h.nodes.back();
            // Comparing with the node before is enough: offsets ascend and the earlier chunks have
            // been shown not to overlap, so that node ends last. A chunk [1000, 1500) followed by
            // one at 1400 fails; one at 1500 or later passes, so gaps are allowed.
            if (node.offset < before.offset + before.byte_size)
                _fail(name, entries[i].at + 16,
                      "COPC node " + copc_key_name(node.key) + " at byte " +
                          std::to_string(node.offset) + " overlaps node " +
                          copc_key_name(before.key) + " (bytes " + std::to_string(before.offset) +
                          " to " + std::to_string(before.offset + before.byte_size) + ")");
        }
        // A running total in file order: nodes of 100, 50 and 30 points get 0, 100 and 150.
        node.first = first;
        first += node.points;
        const auto level = static_cast<std::size_t>(node.key.d);
        // Grows to the deepest level seen. Levels without points in between keep a zero: with
        // nodes at levels 0 and 2 only, level_points[1] is 0 and levels() is 3.
        if (h.level_points.size() <= level) {
            h.level_points.resize(level + 1, 0);
            h.level_nodes.resize(level + 1, 0);
        }
        h.level_points[level] += node.points;
        ++h.level_nodes[level];
        h.nodes.push_back(node);
    }
    h.points = first;
    // A mismatch would make each node's `first` disagree with the header's count, so the hierarchy
    // is refused rather than used in part.
    if (h.points != header.point_count)
        _fail(name, info.root_page_offset,
              "COPC hierarchy holds " + std::to_string(h.points) + " points, the header declares " +
                  std::to_string(header.point_count));
    return h;
}

std::optional<CopcHierarchy> usable_copc_hierarchy(std::span<const std::uint8_t> bytes,
                                                   std::string_view name, const LasHeader& header,
                                                   const LazInfo& laz, std::string& why_not) {
    const CopcProbe probe = probe_copc(bytes, name, header, laz);
    // Overwrites whatever the caller passed in, so an ordinary LAZ file leaves it empty. It is
    // empty on success too, since the probe gives no reason when it gives `info`.
    why_not = probe.why_not;
    std::optional<CopcHierarchy> h;
    if (probe.info) {
        // Turns a broken hierarchy into a reason instead of a failed load. Only Error is caught;
        // other exceptions, such as a failed allocation, go on to the caller.
        try {
            h = read_copc_hierarchy(bytes, name, header, *probe.info);
        } catch (const Error& e) {
            why_not = e.what();
        }
        // A count the compressed bytes cannot plausibly hold is left to the plain LAZ reader,
        // which then decodes into records that grow with the data.
        if (h && !laz_count_plausible(bytes, header)) {
            why_not = "its point count is implausible for its compressed bytes";
            h.reset();
        }
    }
    return h;
}

std::optional<CopcHierarchy> open_copc(std::span<const std::uint8_t> bytes, std::string_view name,
                                       const LasHeader& header, const LazInfo& laz) {
    std::string why_not;
    std::optional<CopcHierarchy> h = usable_copc_hierarchy(bytes, name, header, laz, why_not);
    if (!h) {
        // Silent for a file that never looked like COPC. The caller gets nullopt either way and
        // cannot tell the two cases apart.
        if (!why_not.empty()) log("COPC hierarchy not used, reading as plain LAZ: " + why_not);
        return std::nullopt;
    }
    log_copc_hierarchy(*h);
    return h;
}

void log_copc_hierarchy(const CopcHierarchy& h) {
    log(fmt::format("COPC: {} levels, {} nodes, {} points ({} hierarchy pages)", h.levels(),
                    format_count(static_cast<std::int64_t>(h.nodes.size())),
                    format_count(static_cast<std::int64_t>(h.points)), h.pages));
}

CopcSelection select_copc_nodes(const CopcHierarchy& h, std::int64_t budget) {
    CopcSelection s;
    std::vector<std::size_t> chosen;
    // Clamped before the cast, as a negative budget would otherwise become a huge unsigned number.
    const auto want = static_cast<std::uint64_t>(std::max<std::int64_t>(budget, 0));
    if (budget <= 0 || want >= h.points) {
        chosen.resize(h.nodes.size());
        std::iota(chosen.begin(), chosen.end(), std::size_t{0});
        s.whole_levels = h.levels();
    } else {
        std::uint64_t read = 0;
        // A level without points always fits and counts as whole. Because want is below h.points
        // here, some level must fail to fit, so the loop stops at a level that exists and holds
        // points.
        while (s.whole_levels < h.levels() &&
               read + h.level_points[static_cast<std::size_t>(s.whole_levels)] <= want)
            read += h.level_points[static_cast<std::size_t>(s.whole_levels++)];
        std::vector<std::size_t> next;
        for (std::size_t i = 0; i < h.nodes.size(); ++i) {
            if (h.nodes[i].key.d < s.whole_levels) chosen.push_back(i);
            if (h.nodes[i].key.d == s.whole_levels) next.push_back(i);
        }
        // Skipped when the whole levels meet the budget exactly.
        if (read < want && !next.empty()) {
            // Along the curve, a node is taken whenever the points taken fall behind the share
            // of the level the budget still needs: the taken nodes spread over the level, and
            // once the last is passed at least that share is taken.
            std::sort(next.begin(), next.end(), [&](std::size_t a, std::size_t b) {
                return _curve_less(h.nodes[a].key, h.nodes[b].key);
            });
            // Lies strictly between 0 and 1: points are still wanted, but fewer than the level
            // holds, or the loop above would have taken it whole. For levels of 100, 400 and 1600
            // points and a budget of 900, it is (900 - 500) / 1600 = 0.25.
            const double share =
                static_cast<double>(want - read) /
                static_cast<double>(h.level_points[static_cast<std::size_t>(s.whole_levels)]);
            double passed = 0.0;
            std::uint64_t taken = 0;
            for (const std::size_t i : next) {
                passed += h.nodes[i].points;
                // With that share and eight nodes of 200 points, the first is taken (0 < 50), the
                // next three are not (200 is not below 100, 150 or 200), the fifth is (200 < 250)
                // and the rest are not. That gives 400 points from two nodes far apart on the
                // curve. The budget can be exceeded, but by less than the last node taken.
                if (static_cast<double>(taken) < passed * share) {
                    chosen.push_back(i);
                    taken += h.nodes[i].points;
                    ++s.partial_nodes;
                }
            }
            // Rounding aside, the walk took the share; should it fall short, the rest in order.
            for (std::size_t k = 0; k < next.size() && read + taken < want; ++k) {
                const std::size_t i = next[k];
                if (std::find(chosen.begin(), chosen.end(), i) != chosen.end()) continue;
                chosen.push_back(i);
                taken += h.nodes[i].points;
                ++s.partial_nodes;
            }
        }
        // The partial level was added in curve order after the whole levels. Sorting the indices
        // restores file order, because h.nodes is sorted by offset.
        std::sort(chosen.begin(), chosen.end());
    }
    std::uint64_t first = 0;
    s.chunks.reserve(chosen.size());
    for (const std::size_t i : chosen) {
        const CopcNode& n = h.nodes[i];
        // Here `first` counts rows of the selection, not of the file: of nodes with 100, 50 and 30
        // points, choosing the first and third gives 0 and 100, where the file has 0 and 150.
        s.chunks.push_back({n.offset, n.offset + n.byte_size, n.points, first});
        first += n.points;
    }
    // Moved only after the loop above has finished with it; node_numbers[k] names the node behind
    // chunks[k].
    s.node_numbers = std::move(chosen);
    s.points = first;
    return s;
}

}  // namespace ovr
