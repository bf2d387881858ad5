// COPC: the real files of ../shared/data/copc checked against the facts recorded beside them
// (copc/FACTS.jsonl), through the hierarchy node by node and through the load; the thinned load's
// choice of nodes; and small files built in code for damaged hierarchies and forged headers.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "cloud/copc.h"
#include "cloud/finalize.h"
#include "cloud/las.h"
#include "cloud/laz.h"
#include "cloud/mapped_file.h"
#include "ply_fixtures.h"
#include "tests/cloud/copc_fixture.h"
#include "tests/cloud/same_cloud.h"
#include "tests/cloud/sha256.h"
#include "tests/support/heap_meter.h"

namespace ovr {
namespace {

const std::filesystem::path DATA = std::filesystem::path(OVR_DATA_DIR) / "copc";

std::vector<double> doubles(const rapidjson::Value& v) {
    std::vector<double> out;
    for (const auto& x : v.GetArray()) out.push_back(x.GetDouble());
    return out;
}

// A file of the samples, opened as the loader opens it.
struct Opened {
    std::filesystem::path path;
    MappedFile file;
    LasHeader header;
    LazInfo laz;
    explicit Opened(const std::filesystem::path& p)
        : path(p),
          file(p),
          header(parse_las_header(file.bytes(), p.string())),
          laz(parse_laszip_vlr(file.bytes(), p.string(), header)) {}
    CopcHierarchy hierarchy() const {
        const CopcProbe probe = probe_copc(file.bytes(), path.string(), header, laz);
        if (!probe.info) throw Error("not COPC: " + probe.why_not);
        return read_copc_hierarchy(file.bytes(), path.string(), header, *probe.info);
    }
};

// The records of the nodes `chunks` (in their order), each decoded on its own.
std::vector<std::uint8_t> decode_nodes(const Opened& f, const std::vector<LazChunk>& chunks) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        std::vector<std::uint8_t> records(chunks[i].points * f.header.record_length);
        laz::RecordOut to{records.data(), chunks[i].points, {}};
        decode_laz_chunk(f.file.bytes(), f.path.string(), f.header, f.laz, chunks[i], i, to);
        out.insert(out.end(), records.begin(), records.end());
    }
    return out;
}

std::vector<LazChunk> all_nodes(const CopcHierarchy& h) {
    std::vector<LazChunk> chunks;
    for (const CopcNode& n : h.nodes)
        chunks.push_back({n.offset, n.offset + n.byte_size, n.points, n.first});
    return chunks;
}

std::int32_t raw_at(const std::uint8_t* rec, int k) {
    std::int32_t v;
    std::memcpy(&v, rec + 4 * k, 4);
    return v;
}

// The rows of a LAS file's records in one part, with their fields, stating the header's bounds
// as a COPC file read through its hierarchy does.
class HeaderBounded final : public PartedCloud {
  public:
    HeaderBounded(const RawCloud& raw, const LasHeader& h)
        : raw_(raw), stated_{h.min, h.max, {h.scale[0] / 2, h.scale[1] / 2, h.scale[2] / 2}} {}
    std::size_t size() const override { return raw_.size(); }
    std::size_t parts() const override { return 1; }
    std::size_t part_first(std::size_t p) const override { return p == 0 ? 0 : raw_.size(); }
    bool has_colours() const override { return true; }
    std::optional<StatedBounds> stated_bounds() const override { return stated_; }
    unsigned fields() const override { return raw_.fields(); }
    void decode(std::size_t p, const Sink& sink) const override {
        decode_with_fields(p, sink, nullptr);
    }
    void decode_with_fields(std::size_t, const Sink& sink, const FieldSink& fields) const override {
        std::vector<float> xyz(3 * 1024), rgb(3 * 1024);
        std::vector<std::uint16_t> intensity(1024);
        std::vector<std::uint8_t> classes(1024);
        std::vector<std::uint32_t> offsets(1024);
        for (std::uint32_t i = 0; i < 1024; ++i) offsets[i] = i;
        for (std::size_t r = 0; r < raw_.size(); r += 1024) {
            const std::size_t n = std::min<std::size_t>(1024, raw_.size() - r);
            raw_.read(r, n, xyz.data(), rgb.data());
            if (fields) {
                raw_.read_fields(r, offsets.data(), n, intensity.data(), classes.data());
                fields({n, intensity.data(), nullptr, classes.data()});
            }
            sink(n, xyz.data(), rgb.data());
        }
    }

  private:
    const RawCloud& raw_;
    StatedBounds stated_;
};

const std::array<double, 3> TARGET{1.0, -2.0, 3.0};

// The finalisation of `records` (in their order), as the load of those points must give: through
// the hierarchy (`stated`) centred on the header's bounds, else on the records' own.
LoadedCloud finalise_records(const LasHeader& h, std::vector<std::uint8_t> records,
                             std::int64_t budget, bool stated = true) {
    LasHeader header = h;
    header.point_count = records.size() / h.record_length;
    const auto raw = las_cloud(LasRecords(header, std::move(records)));
    if (!stated) return _finalize_cloud(*raw, budget, TARGET, "LAS/LAZ");
    return _finalize_parts(HeaderBounded(*raw, h), budget, TARGET, "LAS/LAZ");
}

class CopcSamples : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(DATA / "FACTS.jsonl"))
            GTEST_SKIP() << "COPC samples not found in " << DATA.string();
        std::ifstream in(DATA / "FACTS.jsonl");
        for (std::string line; std::getline(in, line);) facts_.push_back(line);
    }
    // Calls fn(path, facts) for every sample whose facts' `expect` is `expect`.
    template <class F>
    void each(const char* expect, F&& fn) {
        int n = 0;
        for (const std::string& line : facts_) {
            rapidjson::Document doc;
            doc.Parse<rapidjson::kParseFullPrecisionFlag>(line.c_str());
            ASSERT_FALSE(doc.HasParseError());
            if (std::string(doc["expect"].GetString()) != expect) continue;
            std::string rel = doc["file"].GetString();
            rel = rel.substr(rel.find('/') + 1);
            SCOPED_TRACE(rel);
            fn(DATA / rel, doc);
            ++n;
        }
        EXPECT_GT(n, 0) << expect;
    }
    std::vector<std::string> facts_;
};

void check_hierarchy(const CopcHierarchy& h, const rapidjson::Value& doc) {
    const auto& info = doc["copc_info"];
    EXPECT_EQ(h.info.center, (std::array{info["center_x"].GetDouble(), info["center_y"].GetDouble(),
                                         info["center_z"].GetDouble()}));
    EXPECT_EQ(h.info.halfsize, info["halfsize"].GetDouble());
    EXPECT_EQ(h.info.spacing, info["spacing"].GetDouble());
    EXPECT_EQ(h.info.root_page_offset, info["root_hier_offset"].GetUint64());
    EXPECT_EQ(h.info.root_page_size, info["root_hier_size"].GetUint64());
    const auto& hier = doc["hierarchy"];
    EXPECT_EQ(h.pages, hier["pages"].GetUint());
    EXPECT_EQ(h.nodes.size(), hier["nodes_with_points"].GetUint());
    EXPECT_EQ(h.levels(), hier["max_depth"].GetInt() + 1);
    std::vector<std::uint64_t> points, nodes;
    for (const auto& v : hier["points_per_depth"].GetArray()) points.push_back(v.GetUint64());
    for (const auto& v : hier["nodes_per_depth"].GetArray()) nodes.push_back(v.GetUint64());
    EXPECT_EQ(h.level_points, points);
    EXPECT_EQ(std::vector<std::uint64_t>(h.level_nodes.begin(), h.level_nodes.end()), nodes);
    EXPECT_EQ(h.points, hier["point_count_sum"].GetUint64());
}

// The hierarchy, node by node, holds exactly the records of the file read as plain LAZ, in the
// same order, and the facts' counts, digests, sums and bounds; the sample nodes are where the
// facts put them and start with the recorded point.
TEST_F(CopcSamples, HierarchyNodeByNodeEqualsThePlainLazReadAndTheFacts) {
    each("read", [](const std::filesystem::path& path, const rapidjson::Value& doc) {
        const Opened f(path);
        const CopcHierarchy h = f.hierarchy();
        check_hierarchy(h, doc);
        const std::vector<std::uint8_t> nodes = decode_nodes(f, all_nodes(h));
        const std::vector<std::uint8_t> plain =
            decompress_laz(f.file.bytes(), path.string(), f.header, f.laz, 2);
        EXPECT_TRUE(nodes == plain);
        const auto& dec = doc["decoded"];
        const std::size_t length = f.header.record_length, n = nodes.size() / length;
        ASSERT_EQ(n, dec["count"].GetUint64());
        EXPECT_EQ(test::sha256_hex(nodes), dec["points_sha256"].GetString());
        std::array<std::int64_t, 3> sum_raw{};
        std::array<double, 3> lo, hi;
        lo.fill(INFINITY);
        hi.fill(-INFINITY);
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) {
                const std::int32_t r = raw_at(nodes.data() + i * length, k);
                sum_raw[k] += r;
                const double v = r * f.header.scale[k] + f.header.offset[k];
                lo[k] = std::min(lo[k], v);
                hi[k] = std::max(hi[k], v);
            }
        const auto want_lo = doubles(dec["min"]), want_hi = doubles(dec["max"]);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(sum_raw[k], dec["sum_raw"][k].GetInt64()) << k;
            EXPECT_EQ(lo[k], want_lo[k]) << k;
            EXPECT_EQ(hi[k], want_hi[k]) << k;
        }
        for (const auto& sample : doc["sample_nodes"].GetArray()) {
            const auto& key = sample["key"];
            const CopcKey want{key[0].GetInt(), key[1].GetInt(), key[2].GetInt(), key[3].GetInt()};
            const auto node = std::find_if(h.nodes.begin(), h.nodes.end(),
                                           [&](const CopcNode& c) { return c.key == want; });
            ASSERT_NE(node, h.nodes.end()) << copc_key_name(want);
            EXPECT_EQ(node->points, sample["pointCount"].GetUint());
            EXPECT_EQ(node->offset, sample["offset"].GetUint64());
            EXPECT_EQ(node->byte_size, sample["byteSize"].GetUint());
            const std::uint8_t* first = nodes.data() + node->first * length;
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(raw_at(first, k), sample["first_point"]["raw"][k].GetInt());
        }
    });
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The header's bounds as the facts give them, in single precision.
std::array<std::array<float, 3>, 2> header_bounds(const rapidjson::Value& doc) {
    const auto lo = doubles(doc["header_min"]), hi = doubles(doc["header_max"]);
    std::array<std::array<float, 3>, 2> b{};
    for (int k = 0; k < 3; ++k) {
        b[0][k] = static_cast<float>(lo[k]);
        b[1][k] = static_cast<float>(hi[k]);
    }
    return b;
}

// With every point kept the load decodes every node, and its cloud is byte for byte the one of
// the file's records read as plain LAZ, centred on the header's bounds (which hold every point,
// within half a scale step): the facts' count and bounds.
TEST_F(CopcSamples, LoadKeepingEveryPointMatchesThePlainReadAndTheFacts) {
    each("read", [](const std::filesystem::path& path, const rapidjson::Value& doc) {
        const Opened f(path);
        LoadedCloud got;
        const std::string log = test::capture_log([&] { got = load_las(path, 0, TARGET); });
        const auto& dec = doc["decoded"];
        const std::string count = format_count(dec["count"].GetInt64());
        EXPECT_NE(log.find("COPC: read " + count + " of " + count + " points (every level)"),
                  std::string::npos)
            << log;
        const auto lo = doubles(dec["min"]), hi = doubles(dec["max"]);
        for (int k = 0; k < 3; ++k) {
            const double slack = f.header.scale[k] / 2;
            EXPECT_GE(lo[k], doc["header_min"][k].GetDouble() - slack) << k;
            EXPECT_LE(hi[k], doc["header_max"][k].GetDouble() + slack) << k;
        }
        const auto [header_lo, header_hi] = header_bounds(doc);
        EXPECT_NE(
            log.find("bounds min=" + format_vec3(header_lo) + " max=" + format_vec3(header_hi)),
            std::string::npos)
            << log;
        const LoadedCloud want = finalise_records(
            f.header, decompress_laz(f.file.bytes(), path.string(), f.header, f.laz, 2), 0);
        test::expect_same_cloud(got, want, path.string());
        test::expect_deferred_fields(path, 0, got, want, path.string());
    });
}

const CopcNode& root_node(const CopcHierarchy& h) {
    return *std::find_if(h.nodes.begin(), h.nodes.end(),
                         [](const CopcNode& n) { return n.key == CopcKey{}; });
}

// The file's bytes with its copc info record renamed: the same file as plain LAZ.
std::vector<std::uint8_t> as_plain_laz(const Opened& f) {
    std::vector<std::uint8_t> bytes(f.file.bytes().begin(), f.file.bytes().end());
    bytes[f.header.header_size + 5] = 'x';
    return bytes;
}

// A thinned load, the load of every point and the placement --lod takes from the root node place
// the points alike: centred on the header's bounds, and so, where those are the points' bounds in
// single precision, as the plain LAZ load of every point (autzen_clip_native's header gives the
// bounds before quantisation, up to 0.001 m off the points'); with the same colour scale. The
// root placement's radius is that of the root's points.
TEST_F(CopcSamples, ThinnedWholeAndRootPlacementsAgree) {
    each("read", [](const std::filesystem::path& path, const rapidjson::Value& doc) {
        const Opened f(path);
        const CopcHierarchy h = f.hierarchy();
        const auto budget = std::max<std::int64_t>(1, static_cast<std::int64_t>(h.points / 10));
        LoadedCloud thinned, whole, plain;
        CopcPlacement root;
        const std::string log = test::capture_log([&] {
            thinned = load_las(path, budget, TARGET);
            whole = load_las(path, 0, TARGET);
            root = place_copc(f.file.bytes(), path.string(), f.header, f.laz, h, TARGET);
            plain = load_las_bytes(as_plain_laz(f), "plain.laz", 0, TARGET);
        });
        const auto [header_lo, header_hi] = header_bounds(doc);
        const std::string line =
            "bounds min=" + format_vec3(header_lo) + " max=" + format_vec3(header_hi);
        const auto& dec = doc["decoded"];
        bool exact = true;
        for (int k = 0; k < 3; ++k)
            exact = exact && header_lo[k] == static_cast<float>(dec["min"][k].GetDouble()) &&
                    header_hi[k] == static_cast<float>(dec["max"][k].GetDouble());
        // The thinned, whole and root placements, and the plain load where the bounds agree.
        EXPECT_EQ(occurrences(log, line), exact ? 4u : 3u) << log;
        EXPECT_EQ(log.find("header bounds"), std::string::npos) << log;
        EXPECT_EQ(thinned.placement.shift, whole.placement.shift);
        EXPECT_EQ(root.placement.shift, whole.placement.shift);
        EXPECT_EQ(plain.placement.shift == whole.placement.shift, exact);
        for (const CloudPlacement* p : {&thinned.placement, &root.placement, &plain.placement}) {
            EXPECT_EQ(p->colour_divisor, whole.placement.colour_divisor);
            EXPECT_EQ(p->colour_prescale, whole.placement.colour_prescale);
            EXPECT_TRUE(p->coloured);
        }
        const CopcNode& top = root_node(h);
        const LoadedCloud root_points = finalise_records(
            f.header, decode_nodes(f, {{top.offset, top.offset + top.byte_size, top.points, 0}}),
            0);
        EXPECT_EQ(root.radius, root_points.radius);
        EXPECT_NE(
            log.find(fmt::format("LAS/LAZ total={}, finite={}, rendered={}, radius={:.3f} m",
                                 format_count(static_cast<std::int64_t>(h.points)),
                                 format_count(static_cast<std::int64_t>(h.points)),
                                 format_count(static_cast<std::int64_t>(h.points)), root.radius)),
            std::string::npos)
            << log;
    });
}

// Header bounds that do not hold the points read, or are no bounds, are not the centre: the
// thinned load and the root placement centre on the points they read, with one line saying why.
TEST_F(CopcSamples, HeaderBoundsThatFailAreNotTheCentre) {
    const Opened f(DATA / "laspy/simple_with_page.copc.laz");
    const CopcHierarchy h = f.hierarchy();
    const CopcNode& top = root_node(h);
    const std::int64_t budget = 100;
    const LoadedCloud thinned_points = finalise_records(
        f.header, decode_nodes(f, select_copc_nodes(h, budget).chunks), budget, false);
    const LoadedCloud root_points = finalise_records(
        f.header, decode_nodes(f, {{top.offset, top.offset + top.byte_size, top.points, 0}}), 0,
        false);
    struct Case {
        const char* name;
        std::size_t at;  // the header's max x, y, z are at 179, 195, 211; min at 8 bytes on
        double value;
        const char* why;
    };
    const Case cases[] = {
        {"max x just above min x", 179, 635620.0, "do not hold every point read (min="},
        {"min x not a number", 187, std::numeric_limits<double>::quiet_NaN(), "are not finite"},
        {"min y above max y", 203, 900000.0, "have a minimum above the maximum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes(f.file.bytes().begin(), f.file.bytes().end());
        std::memcpy(bytes.data() + c.at, &c.value, 8);
        const LasHeader header = parse_las_header(bytes, "bad.copc.laz");
        LoadedCloud thinned;
        CopcPlacement root;
        const std::string log = test::capture_log([&] {
            thinned = load_las_bytes(bytes, "bad.copc.laz", budget, TARGET);
            root = place_copc(bytes, "bad.copc.laz", header, f.laz, h, TARGET);
        });
        EXPECT_EQ(occurrences(log, "LAS/LAZ header bounds min="), 2u) << log;
        EXPECT_EQ(occurrences(log, c.why), 2u) << log;
        EXPECT_EQ(occurrences(log, ": centred on the points read"), 2u) << log;
        test::expect_same_cloud(thinned, thinned_points, c.name);
        EXPECT_EQ(root.placement.shift, root_points.placement.shift);
        EXPECT_EQ(root.radius, root_points.radius);
    }
}

// A thinned load decodes whole levels while they fit the budget, then a share of the next
// level's nodes, and thins what it read to exactly the budget, as the finalisation thins any
// file's points.
TEST_F(CopcSamples, ThinnedLoadThinsTheNodesTheBudgetSelects) {
    struct Case {
        const char* file;
        std::int64_t budget;
        int whole_levels;
    };
    // simple_with_page: 24, 66, 197 and 778 points a level; ellipsoid: 66,272 and 33,728.
    const Case cases[] = {
        {"laspy/simple_with_page.copc.laz", 1, 0},    {"laspy/simple_with_page.copc.laz", 24, 1},
        {"laspy/simple_with_page.copc.laz", 100, 2},  {"laspy/simple_with_page.copc.laz", 287, 3},
        {"laspy/simple_with_page.copc.laz", 288, 3},  {"laspy/simple_with_page.copc.laz", 700, 3},
        {"laspy/simple_with_page.copc.laz", 1064, 3}, {"copc.js/ellipsoid.copc.laz", 5000, 0},
        {"copc.js/ellipsoid.copc.laz", 80000, 1},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.file) + " budget " + std::to_string(c.budget);
        const Opened f(DATA / c.file);
        const CopcHierarchy h = f.hierarchy();
        const CopcSelection s = select_copc_nodes(h, c.budget);
        EXPECT_EQ(s.whole_levels, c.whole_levels) << what;
        std::uint64_t whole = 0;
        for (int d = 0; d < c.whole_levels; ++d) whole += h.level_points[d];
        EXPECT_GE(s.points, static_cast<std::uint64_t>(c.budget)) << what;
        EXPECT_EQ(s.points == whole, s.partial_nodes == 0) << what;
        // No node more than needed: without the last one taken, the budget would not be met.
        if (s.partial_nodes > 0) {
            std::uint32_t smallest = UINT32_MAX;
            for (const LazChunk& chunk : s.chunks)
                smallest = std::min(smallest, static_cast<std::uint32_t>(chunk.points));
            EXPECT_LT(s.points - smallest, static_cast<std::uint64_t>(c.budget) + h.level_points[0])
                << what;
        }
        LoadedCloud got;
        const std::string log =
            test::capture_log([&] { got = load_las(DATA / c.file, c.budget, TARGET); });
        EXPECT_NE(log.find("COPC: read " + format_count(static_cast<std::int64_t>(s.points)) +
                           " of " + format_count(static_cast<std::int64_t>(h.points)) + " points"),
                  std::string::npos)
            << log;
        EXPECT_EQ(got.cloud.size(), static_cast<std::size_t>(c.budget)) << what;
        const LoadedCloud want = finalise_records(f.header, decode_nodes(f, s.chunks), c.budget);
        test::expect_same_cloud(got, want, what);
        test::expect_deferred_fields(DATA / c.file, c.budget, got, want, what);
    }
}

// The pre-COPC layout ('entwine' first VLR) is read as plain LAZ, with one line saying why.
TEST_F(CopcSamples, PreCopcLayoutReadsAsPlainLaz) {
    each("reject_as_copc", [](const std::filesystem::path& path, const rapidjson::Value& doc) {
        const Opened f(path);
        const CopcProbe probe = probe_copc(f.file.bytes(), path.string(), f.header, f.laz);
        EXPECT_FALSE(probe.info);
        EXPECT_NE(probe.why_not.find("pre-COPC \"entwine\" layout"), std::string::npos)
            << probe.why_not;
        LoadedCloud got;
        const std::string log = test::capture_log([&] { got = load_las(path, 0, std::nullopt); });
        std::size_t lines = 0;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            lines += line.find("COPC") != std::string::npos;
        EXPECT_EQ(lines, 1u) << log;
        EXPECT_NE(log.find("COPC hierarchy not used, reading as plain LAZ: it has the pre-COPC"),
                  std::string::npos)
            << log;
        EXPECT_EQ(got.cloud.size(), doc["decoded_as_plain_laz"]["count"].GetUint64());
    });
}

// A real file with a damaged hierarchy still loads, as plain LAZ, with one line naming the fault.
TEST_F(CopcSamples, DamagedHierarchyReadsAsPlainLaz) {
    const Opened f(DATA / "pdal/1.2-with-color.copc.laz");
    const CopcHierarchy h = f.hierarchy();
    std::vector<std::uint8_t> bytes(f.file.bytes().begin(), f.file.bytes().end());
    // The root page's first entry points its chunk past the end of the file.
    const std::uint64_t past = bytes.size();
    std::memcpy(bytes.data() + h.info.root_page_offset + 16, &past, 8);
    const test::TempFile damaged(
        "damaged.copc.laz", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    LoadedCloud got;
    const std::string log =
        test::capture_log([&] { got = load_las(damaged.path(), 0, std::nullopt); });
    EXPECT_NE(
        log.find("COPC hierarchy not used, reading as plain LAZ: " + damaged.path().string() +
                 ": byte " + std::to_string(h.info.root_page_offset + 16) + ": COPC node 0-0-0-0"),
        std::string::npos)
        << log;
    EXPECT_EQ(got.cloud.size(), 1065u);
}

// ---------------------------------------------------------------------------------------------
// Files built in code.

CopcHierarchy read_fixture(const std::string& bytes, const std::string& name = "mem.copc.laz") {
    const auto b = test::bytes_of(bytes);
    const LasHeader h = parse_las_header(b, name);
    const LazInfo laz = parse_laszip_vlr(b, name, h);
    const CopcProbe probe = probe_copc(b, name, h, laz);
    if (!probe.info) throw Error("not COPC: " + probe.why_not);
    return read_copc_hierarchy(b, name, h, *probe.info);
}

TEST(CopcHierarchy, PagesAndLevelsAreRead) {
    for (const int page_level : {-1, 0, 1, 2}) {
        const auto f = test::make_copc(test::full_octree(3), page_level);
        const CopcHierarchy h = read_fixture(f.bytes);
        EXPECT_EQ(h.pages, page_level < 0 ? 1u : 1u + (1u << (3 * page_level))) << page_level;
        EXPECT_EQ(h.level_nodes, (std::vector<std::size_t>{1, 8, 64})) << page_level;
        EXPECT_EQ(h.points, 73u);
        for (std::size_t i = 0; i < h.nodes.size(); ++i) EXPECT_EQ(h.nodes[i].first, i);
    }
}

// Each fault of a hierarchy is an error naming the file, the byte offset and what is wrong.
TEST(CopcHierarchy, DamagedHierarchiesAreErrorsWithTheirOffset) {
    const auto f = test::make_copc(test::full_octree(2), 1);
    const std::size_t size = f.bytes.size();
    const std::size_t pointer = f.pointer_at.at("1-0-0-0");
    struct Case {
        std::size_t at;
        std::vector<std::uint8_t> value;
        std::size_t reported;
        std::string message;
    };
    auto u64 = [](std::uint64_t v) {
        std::vector<std::uint8_t> b(8);
        std::memcpy(b.data(), &v, 8);
        return b;
    };
    auto i32 = [](std::int32_t v) {
        std::vector<std::uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    const std::size_t e0 = f.entry_at[0], e1 = f.entry_at[1];
    const Case cases[] = {
        // A page pointing back at the root page: a loop.
        {pointer + 16, u64(f.root_page_at), pointer,
         "is reached a second time (the pages form a loop)"},
        {pointer + 16, u64(size - 16), pointer,
         "COPC hierarchy page of 32 bytes at byte " + std::to_string(size - 16) + " lies outside"},
        {pointer + 24, i32(48), pointer, "has 48 bytes, not a multiple of 32"},
        {f.info_at + 40, u64(~0ull - 8), f.info_at + 40, "lies outside the file"},
        {e0 + 16, u64(size), e0 + 16,
         "COPC node 0-0-0-0: chunk of 80 bytes at byte " + std::to_string(size) +
             " lies outside the point data"},
        {e0 + 16, u64(40), e0 + 16, "lies outside the point data"},
        {e0 + 24, i32(-5), e0 + 24, "byte size -5 is negative"},
        {e0 + 28, i32(-2), e0 + 28, "point count -2 is negative"},
        {e0 + 28, i32(0x7FFFFFFF), e0 + 28, "80 bytes cannot hold its 2147483647 points"},
        {e0, i32(32), e0, "COPC node 32-0-0-0: level 32 is outside 0..31"},
        {e0 + 4, i32(1), e0, "COPC node 0-1-0-0: cell 1 is outside the 1 cells of its level"},
        {e1 + 16, u64(f.chunk_at[0] + 8), e1 + 16, "overlaps node 0-0-0-0"},
        {e1, i32(0), std::max(e0, e1), "is listed twice"},
        {247, u64(10), f.root_page_at, "COPC hierarchy holds 9 points, the header declares 10"},
    };
    for (const Case& c : cases) {
        std::string bad = f.bytes;
        std::memcpy(bad.data() + c.at, c.value.data(), c.value.size());
        if (c.message == "is listed twice") std::memcpy(bad.data() + e1, bad.data() + e0, 16);
        try {
            read_fixture(bad);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const Error& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("mem.copc.laz: byte " + std::to_string(c.reported) + ": ", 0), 0u)
                << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
}

TEST(CopcHierarchy, FilesThatAreNotCopcSayWhy) {
    const auto f = test::make_copc(test::full_octree(1));
    struct Case {
        std::size_t at;
        std::string bytes;
        std::string name;
        std::string why_not;  // "" : read as COPC
    };
    const std::size_t vlr = 375;
    const Case cases[] = {
        {0, "LASF", "a.copc.laz", ""},
        {0, "LASF", "a.laz", ""},
        {vlr + 2, "other", "a.laz", "-"},  // an ordinary LAZ: nothing to say
        {vlr + 2, "other", "a.COPC.laz", "its first VLR is not the copc info record"},
        {vlr + 2, "entwine", "a.laz", "pre-COPC \"entwine\" layout"},
        {vlr + 18, std::string("\2\0", 2), "a.copc.laz", "its first VLR is not the copc info"},
        {25, std::string(1, '\3'), "a.laz", "it is LAS 1.3, COPC is LAS 1.4"},
        {f.info_at + 24, std::string(8, '\0'), "a.laz", "gives no valid root cube"},
        {f.info_at + 32, std::string("\0\0\0\0\0\0\xf8\x7f", 8), "a.laz", "no valid point spacing"},
    };
    for (const Case& c : cases) {
        std::string file = f.bytes;
        file.replace(c.at, c.bytes.size(), c.bytes);
        const auto b = test::bytes_of(file);
        const LasHeader h = parse_las_header(b, c.name);
        const CopcProbe probe = probe_copc(b, c.name, h, parse_laszip_vlr(b, c.name, h));
        EXPECT_EQ(probe.info.has_value(), c.why_not.empty()) << c.why_not;
        if (c.why_not == "-")
            EXPECT_EQ(probe.why_not, "");
        else
            EXPECT_NE(probe.why_not.find(c.why_not), std::string::npos) << probe.why_not;
    }
}

// Of the level that does not fit whole, the nodes taken spread over space: with a quarter of
// the 64 nodes of level 2 to take, each of the 8 octants of the root gets two.
TEST(CopcSelection, TheShareOfALevelSpreadsOverSpace) {
    const CopcHierarchy h = read_fixture(test::make_copc(test::full_octree(3)).bytes);
    const CopcSelection s = select_copc_nodes(h, 1 + 8 + 16);
    EXPECT_EQ(s.whole_levels, 2);
    EXPECT_EQ(s.partial_nodes, 16u);
    EXPECT_EQ(s.points, 25u);
    std::map<int, int> per_octant;
    for (const std::size_t i : s.node_numbers) {
        const CopcKey& k = h.nodes[i].key;
        if (k.d == 2) ++per_octant[(k.x >> 1) * 4 + (k.y >> 1) * 2 + (k.z >> 1)];
    }
    EXPECT_EQ(per_octant.size(), 8u);
    for (const auto& [octant, n] : per_octant) EXPECT_EQ(n, 2) << octant;
    // In file order, counting the points read.
    for (std::size_t i = 1; i < s.chunks.size(); ++i) {
        EXPECT_GT(s.chunks[i].begin, s.chunks[i - 1].begin);
        EXPECT_EQ(s.chunks[i].first, s.chunks[i - 1].first + s.chunks[i - 1].points);
    }
    for (const std::int64_t all : {0, -1, 73, 1000})
        EXPECT_EQ(select_copc_nodes(h, all).points, 73u);
}

TEST(CopcLoad, OnePointNodesLoadThroughTheHierarchy) {
    const auto f = test::make_copc(test::full_octree(2), 1);
    const test::TempFile file("grid.copc.laz", f.bytes);
    LoadedCloud got;
    const std::string log =
        test::capture_log([&] { got = load_las(file.path(), 0, std::nullopt); });
    EXPECT_NE(log.find("COPC: 2 levels, 9 nodes, 9 points (9 hierarchy pages)"), std::string::npos)
        << log;
    ASSERT_EQ(got.cloud.size(), 9u);
    // The root's point at the centre, then the level-1 points at the octants' centres.
    EXPECT_EQ(std::vector<float>(got.cloud.rows.begin(), got.cloud.rows.begin() + 3),
              (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(std::vector<float>(got.cloud.rows.begin() + 6, got.cloud.rows.begin() + 9),
              (std::vector<float>{-50.0f, -50.0f, -50.0f}));
}

// Forged counts fail without the memory they ask for: a header declaring two trillion points, and
// a hierarchy whose nodes together declare as many as their bytes could hold at most.
TEST(CopcLoad, ForgedCountsFailInLittleMemory) {
    const auto f = test::make_copc(test::full_octree(3));
    std::string header_forged = f.bytes;
    test::put_at(header_forged, 247, std::uint64_t{2'000'000'000'000});
    std::string nodes_forged = f.bytes;
    std::uint64_t total = 0;
    for (const std::size_t e : f.entry_at) {
        test::put_at(nodes_forged, e + 28, std::int32_t{45'000});
        total += 45'000;
    }
    test::put_at(nodes_forged, 247, total);
    for (const std::string* forged : {&header_forged, &nodes_forged}) {
        const test::TempFile file("forged.copc.laz", *forged);
        std::string message;
        const std::size_t peak = test::peak_heap_of([&] {
            try {
                test::capture_log([&] { load_las(file.path(), 0, std::nullopt); });
            } catch (const Error& e) {
                message = e.what();
            }
        });
        EXPECT_NE(message.find(file.path().string() + ": byte "), std::string::npos) << message;
        EXPECT_LT(peak, 16u << 20) << message;
    }
}

// Every prefix of a file is refused cleanly: the header, the VLRs or the hierarchy (at the end)
// is cut short.
TEST(CopcHierarchy, EveryPrefixIsAnError) {
    const auto f = test::make_copc(test::full_octree(2), 1);
    ASSERT_NO_THROW(read_fixture(f.bytes));
    for (std::size_t n = 0; n < f.bytes.size(); ++n) {
        const std::vector<std::uint8_t> prefix = test::prefix_of(f.bytes, n);
        EXPECT_THROW(
            {
                const LasHeader h = parse_las_header(prefix, "prefix");
                const LazInfo laz = parse_laszip_vlr(prefix, "prefix", h);
                const CopcProbe probe = probe_copc(prefix, "prefix", h, laz);
                if (!probe.info) throw Error("not COPC");
                read_copc_hierarchy(prefix, "prefix", h, *probe.info);
            },
            Error)
            << n;
    }
}

}  // namespace
}  // namespace ovr
