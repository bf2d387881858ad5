// The LAS/LAZ reader: every sample written by other software checked against the values recorded
// beside it (las/EXPECTED.jsonl), and small in-code files for the colour rules and damaged input.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloud/copc.h"
#include "cloud/finalize.h"
#include "cloud/las.h"
#include "cloud/laz.h"
#include "cloud/mapped_file.h"
#include "ply_fixtures.h"
#include "tests/cloud/same_cloud.h"
#include "tests/cloud/sha256.h"
#include "tests/support/heap_meter.h"

namespace ovr {
namespace {

// Root of the sample tree: OVR_DATA_DIR is a path set at build time, and the names in REFUSED, in
// TWINS and in the sample tests are relative to its las subdirectory.
const std::filesystem::path DATA = std::filesystem::path(OVR_DATA_DIR) / "las";

// The record comparisons below rest on this digest helper, so it is itself tested on an empty
// input and on a three-byte one before a mismatch elsewhere is blamed on the reader.
TEST(Sha256, KnownDigests) {
    EXPECT_EQ(test::sha256_hex({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(test::sha256_hex(test::bytes_of(abc)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---------------------------------------------------------------------------------------------
// The samples.

// Samples this reader refuses, with the words the error must contain. The table documents what
// is not supported, and the damaged files that must be rejected.
const std::map<std::string, std::string> REFUSED = {
    {"laszip/broken_coder.laz", "LAZ coder"},
    {"laszip/broken_compressor.laz", "LAZ compressor 16 is unknown"},
    {"laszip/broken_type.laz", "LAZ item type 22 is unknown"},
    {"laszip/broken_version.laz", "LAZ item POINT10 version 6 is unknown"},
    // 6 bytes short of its last point record.
    {"pdal/garbage_nVariableLength.las", "file ends inside the point records: 719 records"},
    // Point format 10: the waveform packets are not decoded.
    {"laspy/fullwave.laz", "LAZ item WAVEPACKET14 version 3 is not supported yet"},
};

// Samples whose points were not recorded, checked against the uncompressed twin instead.
const std::map<std::string, std::string> TWINS = {
    {"laz-rs/point-version-1-point-wise.laz", "laz-rs/point-version-1-point-wise.las"},
    {"pdal/simple-laszip-compressor-version-1.2r0.laz", "laspy/simple.las"},
};

// GetDouble also accepts JSON integers, so a recorded 0 or 1 needs no decimal point. The value
// must be an array, as rapidjson asserts on other types.
std::vector<double> doubles(const rapidjson::Value& v) {
    std::vector<double> out;
    for (const auto& x : v.GetArray()) out.push_back(x.GetDouble());
    return out;
}

// Reads the raw coordinate k of a record, 0 to 2 for X, Y, Z at bytes 0, 4 and 8. The copy through
// memcpy matters because records are packed at lengths that need not be multiples of 4, so a cast
// pointer could be misaligned.
std::int32_t raw_at(const std::uint8_t* rec, int k) {
    std::int32_t v;
    std::memcpy(&v, rec + 4 * k, 4);
    return v;
}

// Compares one point twice: as raw integers taken straight from the record bytes, and as the
// floats that the cloud built from the same records hands out. A fault in scaling or colour
// conversion therefore shows apart from a decoding fault.
void check_point(const LasRecords& r, std::size_t i, const rapidjson::Value& want) {
    SCOPED_TRACE("point " + std::to_string(i));
    // Records lie back to back with the header's record_length as stride, which may exceed the
    // format's own minimum when extra bytes follow the standard fields.
    const std::uint8_t* rec = r.records().data() + i * r.header.record_length;
    EXPECT_EQ(raw_at(rec, 0), want["X"].GetInt());
    EXPECT_EQ(raw_at(rec, 1), want["Y"].GetInt());
    EXPECT_EQ(raw_at(rec, 2), want["Z"].GetInt());
    // Intensity is the 16-bit field right after the three 4-byte coordinates, hence byte 12.
    std::uint16_t intensity;
    std::memcpy(&intensity, rec + 12, 2);
    EXPECT_EQ(intensity, want["intensity"].GetUint());

    // The cloud's float positions and colours for the same point.
    const auto cloud = las_cloud(LasRecords(r.header, r.records()));
    float xyz[3], rgb[3];
    cloud->read(i, 1, xyz, rgb);
    const auto want_xyz = doubles(want["xyz"]);
    // The tolerance is relative because the cloud stores floats: rounding a double to float costs
    // up to about 6e-8 of its size. A recorded 0 leaves no tolerance and must come back as exactly
    // 0.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(xyz[k], want_xyz[k], std::abs(want_xyz[k]) * 1e-7);
    // Colours are compared only where the record lists them, and then exactly, after narrowing the
    // recorded double to the float type the cloud returns.
    if (want.HasMember("rgb")) {
        const auto want_rgb = doubles(want["rgb"]);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(rgb[k], static_cast<float>(want_rgb[k]));
    }
}

// Checks the decoded records against one recorded entry: the count, a digest over all record
// bytes, the first and last points in detail, then the bounds. The digest covers the whole
// content; the later checks show what went wrong when it differs. The ASSERT on the count leaves
// just this helper, and the calling test goes on to its next file.
void check_decoded(const LasRecords& r, const rapidjson::Value& dec) {
    ASSERT_EQ(r.count(), dec["count"].GetUint64());
    EXPECT_EQ(test::sha256_hex(r.records()), dec["points_sha256"].GetString());
    // An empty sample has no first or last point, and count() - 1 would wrap around to a huge
    // index.
    if (r.count() == 0) return;
    check_point(r, 0, dec["first"]);
    check_point(r, r.count() - 1, dec["last"]);
    // Bounds from the points themselves (the header's may be wrong).
    std::array<double, 3> lo, hi;
    // Starting from inverted infinities lets the first point set both ends of the box.
    lo.fill(INFINITY);
    hi.fill(-INFINITY);
    for (std::size_t i = 0; i < r.count(); ++i)
        for (int k = 0; k < 3; ++k) {
            // World coordinate in double precision, raw * scale + offset, without passing through
            // the cloud's floats.
            const double v =
                raw_at(r.records().data() + i * r.header.record_length, k) * r.header.scale[k] +
                r.header.offset[k];
            lo[k] = std::min(lo[k], v);
            hi[k] = std::max(hi[k], v);
        }
    const auto want_lo = doubles(dec["min"]), want_hi = doubles(dec["max"]);
    for (int k = 0; k < 3; ++k) {
        // The fixed 1e-6 covers values near zero and the relative part covers large ones: at a
        // coordinate of 4,000,000 the margin is 1e-6 + 4e-6 = 5e-6.
        EXPECT_NEAR(lo[k], want_lo[k], 1e-6 + std::abs(want_lo[k]) * 1e-12);
        EXPECT_NEAR(hi[k], want_hi[k], 1e-6 + std::abs(want_hi[k]) * 1e-12);
    }
}

// Uses EXPECT throughout, so one run reports all fields that differ. Scale and offset are compared
// with no tolerance, since a small change there would shift every coordinate.
void check_header(const LasHeader& h, const rapidjson::Value& want) {
    const std::string version = want["las_version"].GetString();
    EXPECT_EQ(std::to_string(h.version_major) + "." + std::to_string(h.version_minor), version);
    EXPECT_EQ(h.point_format, want["point_format"].GetInt());
    EXPECT_EQ(h.compressed, want["compressed"].GetBool());
    EXPECT_EQ(h.record_length, want["record_length"].GetUint());
    EXPECT_EQ(h.point_count, want["header_count"].GetUint64());
    EXPECT_EQ(h.offset_to_points, want["offset_to_points"].GetUint());
    EXPECT_EQ(h.vlr_count, want["vlr_count"].GetUint());
    const auto scale = doubles(want["scale"]), offset = doubles(want["offset"]);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(h.scale[k], scale[k]);
        EXPECT_EQ(h.offset[k], offset[k]);
    }
}

// Fixture for the tests that need sample files. A skip raised in SetUp keeps the test body from
// running, so a checkout without the samples reports skipped tests and not failures. The LasReader
// tests build their input in memory and do not use it.
class LasSamples : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(DATA / "EXPECTED.jsonl"))
            GTEST_SKIP() << "LAS samples not found in " << DATA.string();
    }
};

// Walks the recorded list one JSON object per line. A sample takes one of three paths: it must be
// refused with the words in REFUSED, match its twin in TWINS, or match its own recorded values.
TEST_F(LasSamples, EveryFileMatchesItsRecordOrIsRefusedClearly) {
    std::ifstream in(DATA / "EXPECTED.jsonl");
    std::string line;
    int checked = 0, refused = 0;
    while (std::getline(in, line)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        ASSERT_FALSE(doc.HasParseError());
        std::string rel = doc["file"].GetString();
        // Drops the first path component, so "a/b/c.laz" becomes "b/c.laz", the form used as key
        // in REFUSED and TWINS. A name without a slash stays whole, because npos + 1 wraps to 0.
        rel = rel.substr(rel.find('/') + 1);
        SCOPED_TRACE(rel);
        const auto path = DATA / rel;
        const MappedFile file(path);
        // The header is checked before the refusal lookup and outside the try block: even a file
        // whose points are refused must have a header that parses and matches.
        check_header(parse_las_header(file.bytes(), path.string()), doc["header"]);

        const auto refusal = REFUSED.find(rel);
        if (refusal != REFUSED.end()) {
            try {
                read_las_records(file.bytes(), path.string());
                // Reached only if the read above returned normally, which for a listed file is the
                // failure.
                ADD_FAILURE() << "expected an error containing: " << refusal->second;
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find(refusal->second), std::string::npos)
                    << e.what();
                // rfind with position 0 can match only at the start, so this asks that the message
                // begin with the path and a colon.
                EXPECT_EQ(std::string(e.what()).rfind(path.string() + ": ", 0), 0u) << e.what();
            }
            ++refused;
            continue;
        }
        const LasRecords records = read_las_records(file.bytes(), path.string());
        const auto twin = TWINS.find(rel);
        if (twin != TWINS.end()) {
            const MappedFile twin_file(DATA / twin->second);
            // The twin is read by the same reader and must give byte-identical records, which ties
            // the compressed file to the uncompressed points.
            const LasRecords want = read_las_records(twin_file.bytes(), twin->second);
            ASSERT_EQ(records.count(), want.count());
            EXPECT_EQ(test::sha256_hex(records.records()), test::sha256_hex(want.records()));
        } else {
            check_decoded(records, doc["decoded"]);
        }
        ++checked;
    }
    // Guards against a test that passes because little was read: a missing or short list fails
    // here, and so does an entry of REFUSED that no line of the list mentions.
    EXPECT_GT(checked, 50);
    EXPECT_EQ(refused, static_cast<int>(REFUSED.size()));
}

TEST_F(LasSamples, SameRecordsOnOneThreadAsOnSeveral) {
    const auto path = DATA / "laz-perf/autzen_trim.laz";
    const MappedFile file(path);
    const LasRecords one = read_las_records(file.bytes(), "one", 1);
    const LasRecords many = read_las_records(file.bytes(), "many", 4);
    // The known count shows that the comparison below covers real data and not two empty results.
    ASSERT_EQ(one.count(), 110000u);
    // The form of std::equal with four iterators also compares the lengths, so a shorter second
    // result fails and is not read past its end.
    EXPECT_TRUE(std::equal(one.records().begin(), one.records().end(), many.records().begin(),
                           many.records().end()));
}

TEST_F(LasSamples, LoadLasFinalisesWithBoundsFromThePoints) {
    // The header's min Z lies below every point; the cloud is centred on the points' own box.
    const auto cloud = load_las(DATA / "laszip/5points_14.las", 0, std::array{0.0, 0.0, 0.0});
    ASSERT_EQ(cloud.cloud.size(), 5u);
    // Each row holds six floats, position then colour, so the loop below reads position k of point
    // i at 6 * i + k.
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t i = 0; i < 5; ++i)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], cloud.cloud.rows[6 * i + k]);
            hi[k] = std::max(hi[k], cloud.cloud.rows[6 * i + k]);
        }
    // lo + hi is twice the middle of the box, which must be at the origin on each axis. Centring
    // on the header's box would leave an offset in z.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(lo[k] + hi[k], 0.0f, 1e-3f) << k;
}

TEST_F(LasSamples, EveryPrefixOfASmallLazFileIsAnError) {
    const auto path = DATA / "laz-perf/point10-1.0.laz";
    const MappedFile file(path);
    const auto all = file.bytes();
    // Shows first that the complete file decodes, so that the errors below can be put down to the
    // missing bytes.
    ASSERT_NO_THROW(read_las_records(all, "whole"));
    for (std::size_t n = 0; n < all.size(); ++n) {
        // A buffer of exactly n bytes, so that a sanitizer sees a read past its end.
        const std::vector<std::uint8_t> prefix(all.begin(), all.begin() + static_cast<long>(n));
        EXPECT_THROW(read_las_records(prefix, "prefix"), Error) << n;
    }
}

// A layered file whose points change scanner channel (autzen_clip_native: channels 0 and 1): the
// colours of a channel's later points are coded in context 0, as the format's writers code them.
// Its records' digest was recorded beside the COPC samples by an independent decoder.
TEST_F(LasSamples, LayeredColoursAcrossScannerChannels) {
    const auto path = DATA / "../copc/pdal/autzen_clip_native.copc.laz";
    // This sample lies outside the las directory, so the fixture's check does not cover it and the
    // test needs a skip of its own.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "not found: " << path.string();
    const MappedFile file(path);
    const LasRecords records = read_las_records(file.bytes(), path.string());
    ASSERT_EQ(records.count(), 43u);
    EXPECT_EQ(test::sha256_hex(records.records()),
              "7ac65a4ee0e592bd4f74b72e46f94c501764716a8b5908b26e6088f669ff8193");
}

// The output that grows with the decoded records (taken for an implausible point count) holds
// exactly what the one sized up front holds: point-wise, point-wise version 1, and layered.
TEST_F(LasSamples, GrowingOutputDecodesTheSameRecords) {
    for (const char* rel : {"laz-perf/autzen_trim.laz", "laz-rs/point-version-1-point-wise.laz",
                            "laspy/1_4_w_evlr.laz"}) {
        const MappedFile file(DATA / rel);
        const LasHeader h = parse_las_header(file.bytes(), rel);
        const LazInfo info = parse_laszip_vlr(file.bytes(), rel, h);
        const auto sized = decompress_laz(file.bytes(), rel, h, info, 2);
        const auto grown = decompress_laz(file.bytes(), rel, h, info, 1, LazOutput::growing);
        // With zero points both outputs would be empty and equal, and the comparison would prove
        // nothing.
        ASSERT_GT(h.point_count, 0u) << rel;
        EXPECT_EQ(sized.size(), h.point_count * h.record_length) << rel;
        EXPECT_TRUE(sized == grown) << rel;
    }
}

// Decoding only positions and colours (the layered form then skips the other layers) gives the
// same X, Y, Z and colours as decoding every field, and the same intensity where there are no
// colours, in every chunk of every LAZ sample; point formats 6, 7 and 8 and extra bytes among them.
TEST_F(LasSamples, PositionsAndColoursAloneDecodeAsInTheFullRecords) {
    std::set<int> layered_formats;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(DATA)) {
        if (entry.path().extension() != ".laz") continue;
        const std::string rel = std::filesystem::relative(entry.path(), DATA).string();
        // Refused samples have no full decode to compare with.
        if (REFUSED.count(rel) != 0) continue;
        const MappedFile file(entry.path());
        const LasHeader h = parse_las_header(file.bytes(), rel);
        const LazInfo info = parse_laszip_vlr(file.bytes(), rel, h);
        const auto chunks = laz_chunks(file.bytes(), rel, h, info);
        const std::size_t length = h.record_length;
        const bool rgb = las_format_has_rgb(h.point_format);
        // Byte position of the three 16-bit colours. Format 2 has them right after the 20-byte
        // base record; formats 3 and 5 put an 8-byte GPS time in between, giving 28; formats 6 and
        // up have a 30-byte base that already includes the time. For formats without colours the
        // value goes unused, as rgb guards its use.
        const std::size_t colour_at = h.point_format >= 6 ? 30 : (h.point_format == 2 ? 20 : 28);
        if (h.point_format >= 6 && !chunks.empty()) layered_formats.insert(h.point_format);
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            // The two buffers start out different, zeros here and 0xA5 in the partial one. A
            // position or colour that the partial decode forgot to write then stands out, where
            // two zeroed buffers could agree by chance.
            std::vector<std::uint8_t> all(chunks[c].points * length),
                some(chunks[c].points * length, 0xA5);
            // Both decodes get a buffer sized for exactly this chunk's points, so chunks are
            // decoded independently of one another and in isolation from the rest of the file.
            laz::RecordOut to_all{all.data(), chunks[c].points, {}};
            laz::RecordOut to_some{some.data(), chunks[c].points, {}};
            decode_laz_chunk(file.bytes(), rel, h, info, chunks[c], c, to_all, LazFields::all);
            decode_laz_chunk(file.bytes(), rel, h, info, chunks[c], c, to_some,
                             LazFields::position_colour);
            for (std::size_t i = 0; i < chunks[c].points; ++i) {
                const std::uint8_t* a = all.data() + i * length;
                const std::uint8_t* b = some.data() + i * length;
                // The first 12 bytes are X, Y and Z; comparing raw bytes avoids any rounding from
                // scale and offset.
                ASSERT_EQ(std::memcmp(a, b, 12), 0) << rel << " chunk " << c << " point " << i;
                if (rgb)
                    ASSERT_EQ(std::memcmp(a + colour_at, b + colour_at, 6), 0)
                        << rel << " chunk " << c << " point " << i;
                else
                    ASSERT_EQ(std::memcmp(a + 12, b + 12, 2), 0)
                        << rel << " chunk " << c << " point " << i;
            }
        }
    }
    // Proves that the samples really exercised the layered formats named above; a format is
    // entered only if its file had at least one chunk.
    EXPECT_EQ(layered_formats, (std::set<int>{6, 7, 8}));
}

// A header that declares far more points than the compressed bytes hold (a single stream that
// claims 180 million points) fails where the data ends, having held little memory.
TEST_F(LasSamples, ForgedLazPointCountFailsInLittleMemory) {
    const MappedFile file(DATA / "laz-perf/autzen_trim.laz");
    // The mapped bytes are copied so that the header can be altered without touching the sample.
    std::vector<std::uint8_t> forged(file.bytes().begin(), file.bytes().end());
    // Header and LASzip record are parsed before the forging, because info.vlr_offset is needed to
    // find the bytes to overwrite.
    const LasHeader h = parse_las_header(forged, "forged.laz");
    const LazInfo info = parse_laszip_vlr(forged, "forged.laz", h);
    const std::uint16_t one_stream = 1;
    const std::uint32_t count = 180'000'000;
    // Sets the 16-bit compressor field at the start of the LASzip record, so that the data is
    // taken as one stream with no chunk sizes to contradict the forged count.
    std::memcpy(forged.data() + info.vlr_offset, &one_stream, 2);
    // Byte 107 holds the header's 32-bit point count. Even at 20 bytes, the shortest record, 180
    // million points would take 3.6 GB if the output were sized up front.
    std::memcpy(forged.data() + 107, &count, 4);
    std::string message;
    const std::size_t peak = test::peak_heap_of([&] {
        try {
            read_las_records(forged, "forged.laz");
        } catch (const Error& e) {
            // If the read returned without an error, the message would stay empty and the first
            // check below would fail.
            message = e.what();
        }
    });
    EXPECT_NE(message.find("forged.laz: byte "), std::string::npos) << message;
    // 100 << 20 is 100 MiB, far below what the claimed count would need.
    EXPECT_LT(peak, 100u << 20) << message;
}

// What loading a LAS/LAZ file must give: the finalisation of all its records at once.
LoadedCloud finalise_whole(std::span<const std::uint8_t> bytes, std::int64_t budget) {
    const auto raw = read_las(bytes, "whole");
    // The chunkwise tests pass this same triple to load_las, since the two results can be compared
    // byte for byte only if they are finalised alike.
    return _finalize_cloud(*raw, budget, std::array{1.0, -2.0, 3.0}, "LAS/LAZ");
}

// Writes a file for the tests of load_las, which takes a path and not a buffer. The caller removes
// it.
std::filesystem::path write_temp(const std::string& name, std::span<const std::uint8_t> bytes) {
    const auto path = std::filesystem::temp_directory_path() /
                      (std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return path;
}

// A LAZ file is decoded chunk by chunk and only the rows the budget selects are kept; the result
// is byte for byte the finalisation of the whole decode, for every budget, with RGB and with
// intensity as grey, point-wise and layered. The intensity and class a layered load leaves out,
// read afterwards, are the whole decode's.
TEST_F(LasSamples, ChunkwiseLoadKeepsExactlyTheRowsOfTheWholeDecode) {
    // The counters tell at the end how much was compared; without them a directory walk that found
    // nothing suitable would pass.
    int compared = 0, with_fields = 0, layered = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(DATA)) {
        if (entry.path().extension() != ".laz") continue;
        const std::string rel = std::filesystem::relative(entry.path(), DATA).string();
        if (REFUSED.count(rel) != 0) continue;
        const MappedFile file(entry.path());
        const LasHeader header = parse_las_header(file.bytes(), rel);
        const std::size_t n = header.point_count;
        if (n == 0) continue;
        // A COPC file's thinned load reads the nodes its budget selects
        // (tests/cloud/copc_test.cpp).
        if (probe_copc(file.bytes(), rel, header, parse_laszip_vlr(file.bytes(), rel, header)).info)
            continue;
        // The budgets sit around the points where selection changes. For 10 points they are 0, 1,
        // 7, 3, 9, 10 and -1: no thinning, strong thinning, one below the count and exactly the
        // count. For very small files some of them coincide, which does no harm.
        for (const std::int64_t budget :
             {std::int64_t{0}, std::int64_t{1}, std::int64_t{7}, static_cast<std::int64_t>(n / 3),
              static_cast<std::int64_t>(n) - 1, static_cast<std::int64_t>(n), std::int64_t{-1}}) {
            const std::string what = rel + " budget " + std::to_string(budget);
            const LoadedCloud got = load_las(entry.path(), budget, std::array{1.0, -2.0, 3.0});
            const LoadedCloud want = finalise_whole(file.bytes(), budget);
            test::expect_same_cloud(got, want, what);
            // Formats 0 to 5 must carry intensity and class straight after loading, one value per
            // kept point. For the layered formats, 6 and up, they are checked through
            // expect_deferred_fields.
            const bool point_wise = parse_las_header(file.bytes(), rel).point_format <= 5;
            if (point_wise && !got.cloud.rows.empty()) {
                EXPECT_EQ(got.attributes.intensity.size(), got.cloud.size()) << what;
                EXPECT_EQ(got.attributes.classification.size(), got.cloud.size()) << what;
                // Counting at budget 0 alone counts a file once and not once per budget.
                with_fields += budget == 0;
            }
            if (!point_wise) {
                test::expect_deferred_fields(entry.path(), budget, got, want, what);
                layered += budget == 0;
            }
        }
        ++compared;
    }
    EXPECT_GT(compared, 10);
    EXPECT_GT(with_fields, 5);
    EXPECT_GE(layered, 3);
}

// Points whose x overflows single precision are dropped, which moves the thinning stride over
// the finite points: the loader must then select again, and still match the whole decode.
TEST_F(LasSamples, ChunkwiseLoadSelectsAgainWhenPointsAreDropped) {
    for (const char* rel : {"laz-perf/autzen_trim.laz", "laspy/1_4_w_evlr.laz"}) {
        const MappedFile file(DATA / rel);
        std::vector<std::uint8_t> bytes(file.bytes().begin(), file.bytes().end());
        // x = raw * 1e30 + (FLT_MAX - median * 1e30): the points east of the median overflow.
        const LasRecords records = read_las_records(bytes, rel);
        std::vector<std::int32_t> xs(records.count());
        for (std::size_t i = 0; i < xs.size(); ++i)
            std::memcpy(&xs[i], records.records().data() + i * records.header.record_length, 4);
        // Only the middle element has to be in its sorted place, so a full sort is not needed.
        std::nth_element(xs.begin(), xs.begin() + static_cast<long>(xs.size() / 2), xs.end());
        const double scale = 1e30;
        // The offset is chosen so that the median raw x lands at the largest finite float. A point
        // 1000 raw units further east lies 1e33 beyond it, too far for rounding to bring back into
        // range, while points to the west stay finite.
        const double offset = 3.4028234663852886e38 - xs[xs.size() / 2] * scale;
        // Bytes 131 and 155 are the x scale and x offset in the header. Y and Z keep theirs, so x
        // alone causes the drops, and the compressed points stay as they were.
        std::memcpy(bytes.data() + 131, &scale, 8);
        std::memcpy(bytes.data() + 155, &offset, 8);
        const auto path = write_temp("-dropped.laz", bytes);
        for (const std::int64_t budget : {0, 1000, 7}) {
            const LoadedCloud want = finalise_whole(bytes, budget);
            // At budget 0 nothing is thinned, so a smaller count there can come only from dropped
            // points.
            ASSERT_LT(want.cloud.size(), records.count()) << "no point was dropped";
            const std::string what = std::string(rel) + " budget " + std::to_string(budget);
            const LoadedCloud got = load_las(path, budget, std::array{1.0, -2.0, 3.0});
            test::expect_same_cloud(got, want, what);
            // A nonzero value marks a load that left intensity and class to be read later. That
            // later read must follow the second selection, the one made over the finite points.
            if (got.deferred_fields != 0)
                test::expect_deferred_fields(path, budget, got, want, what);
        }
        std::filesystem::remove(path);
    }
}

// ---------------------------------------------------------------------------------------------
// Small files built in code.

struct Point {
    std::int32_t x = 0, y = 0, z = 0;
    std::uint16_t intensity = 0;
    // Written to the record only for format 2; make_las ignores it for format 0.
    std::array<std::uint16_t, 3> rgb{};
    std::uint8_t class_byte = 0;  // byte 15: class code in the low 5 bits, flags above
};

// A LAS 1.2 file of point format 0 or 2 with scale 0.01 and offset (100, 200, 300).
std::string make_las(int format, const std::vector<Point>& points, std::uint32_t vlr_count = 0,
                     const std::string& vlr_bytes = "") {
    // The base record is 20 bytes; format 2 adds three 16-bit colours, 6 bytes more.
    const std::uint16_t length = format == 2 ? 26 : 20;
    // 227 bytes is the LAS 1.2 header size. Fields not set below stay zero, the header's bounds
    // among them.
    std::string h(227, '\0');
    std::memcpy(h.data(), "LASF", 4);
    h[24] = 1;
    h[25] = 2;
    // Writes sizeof v bytes, so the argument's type decides the field's width. That is why the
    // calls spell out uint16_t and uint32_t: a plain int would spill into the next field.
    auto set = [&](std::size_t at, auto v) { std::memcpy(h.data() + at, &v, sizeof v); };
    set(94, std::uint16_t{227});
    set(96, static_cast<std::uint32_t>(227 + vlr_bytes.size()));
    set(100, vlr_count);
    h[104] = static_cast<char>(format);
    set(105, length);
    set(107, static_cast<std::uint32_t>(points.size()));
    // The scales go to bytes 131, 139 and 147, the offsets 100, 200 and 300 to bytes 155, 163 and
    // 171.
    for (int k = 0; k < 3; ++k) {
        set(131 + 8 * k, 0.01);
        set(155 + 8 * k, 100.0 * (k + 1));
    }
    // vlr_bytes go in as given and vlr_count is set apart from them, so a test can declare a count
    // that the bytes do not bear out.
    std::string out = h + vlr_bytes;
    // The order of the writes is the record layout: 12 bytes of position, 2 of intensity, a zero
    // byte 14, the class byte 15 and four zero bytes up to 20, then the colours for format 2.
    for (const Point& p : points) {
        test::put(out, p.x);
        test::put(out, p.y);
        test::put(out, p.z);
        test::put(out, p.intensity);
        out.push_back('\0');
        out.push_back(static_cast<char>(p.class_byte));
        out.append(4, '\0');
        if (format == 2)
            for (auto c : p.rgb) test::put(out, c);
    }
    return out;
}

// Takes the colours from the cloud as read, before finalisation.
std::vector<float> colours_of(const std::string& file) {
    const auto raw = read_las(test::bytes_of(file), "mem.las");
    return test::all_rgb(*raw);
}

TEST(LasReader, IntensityAndClassTravelWithTheKeptPoints) {
    // Ten points with intensity 100 i and class i, flags set above the class bits; thinned to 5
    // the load keeps rows 0, 2, 4, 6 and 8, and their fields with them.
    std::vector<Point> pts;
    // The class byte of point 9 is 0xE0 | 9 = 0xE9: the three top bits are flags and the low five
    // give 9. A reader that forgot to mask them would report 233.
    for (int i = 0; i < 10; ++i)
        pts.push_back({i,
                       0,
                       0,
                       static_cast<std::uint16_t>(100 * i),
                       {},
                       static_cast<std::uint8_t>(0xE0 | i)});
    const auto path = write_temp("-fields.las", test::bytes_of(make_las(0, pts)));
    for (const std::int64_t budget : {0, 5}) {
        SCOPED_TRACE(budget);
        LoadedCloud c;
        test::capture_log([&] { c = load_las(path, budget, std::nullopt, CloudLayout::separate); });
        // In the separate layout positions hold three floats per point. With budget 5 the step is
        // 2, so kept row 3 is source point 6 and must have intensity 600 and class 6.
        const std::size_t n = c.positions.size() / 3, step = budget ? 2 : 1;
        ASSERT_EQ(c.attributes.intensity.size(), n);
        ASSERT_EQ(c.attributes.classification.size(), n);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_EQ(c.attributes.intensity[k], 100 * step * k);
            EXPECT_EQ(c.attributes.classification[k], step * k);
        }
    }
    std::filesystem::remove(path);
}

TEST(LasReader, IntensityBecomesGreyOverTheLargestIntensity) {
    struct Case {
        std::vector<std::uint16_t> intensities;
        std::vector<float> grey;
    };
    const Case cases[] = {
        {{0, 1000, 4000, 3}, {0.0f, 0.25f, 1.0f, 3.0f / 4000.0f}},
        {{0, 0}, {0.0f, 0.0f}},  // all zero: divided by 1, black
        {{1}, {1.0f}},
    };
    for (const Case& c : cases) {
        std::vector<Point> pts;
        // Position and colour are the same for all points, so the differing intensities alone can
        // produce the grey levels.
        for (auto i : c.intensities) pts.push_back({1, 2, 3, i, {}});
        const auto rgb = colours_of(make_las(0, pts));
        // Format 0 has no colours of its own, yet three channels per point must come back, all
        // equal to the grey.
        ASSERT_EQ(rgb.size(), 3 * c.grey.size());
        for (std::size_t i = 0; i < c.grey.size(); ++i)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(rgb[3 * i + k], c.grey[i]) << i;
    }
}

TEST(LasReader, PositionsAreScaledAndOffset) {
    // Worked through with scale 0.01: -150 gives -1.5 + 100 = 98.5, 25 gives 0.25 + 200 = 200.25
    // and 1000 gives 10 + 300 = 310. The negative raw value also shows that coordinates are read
    // as signed.
    const std::string file = make_las(0, {{-150, 25, 1000, 0, {}}});
    const auto raw = read_las(test::bytes_of(file), "mem.las");
    EXPECT_EQ(test::all_xyz(*raw), (std::vector<float>{98.5f, 200.25f, 310.0f}));
}

TEST(LasReader, RgbIsScaledByItsLargestValue) {
    struct Case {
        std::uint16_t largest;
        float divisor;
    };
    // The largest channel value in the file picks the divisor: 256 and above means 65535, 2 to 255
    // means 255, and 1 means the colours already run from 0 to 1. The cases sit on both sides of
    // each limit.
    for (const Case c : {Case{65535, 65535.0f}, Case{256, 65535.0f}, Case{255, 255.0f},
                         Case{2, 255.0f}, Case{1, 1.0f}}) {
        const std::string file =
            make_las(2, {{0, 0, 0, 9, {c.largest, 0, 1}}, {1, 1, 1, 9, {1, 1, 1}}});
        const auto raw = read_las(test::bytes_of(file), "mem.las");
        const auto out = _finalize_cloud(*raw, 0, std::nullopt, "LAS/LAZ");
        ASSERT_EQ(out.cloud.size(), 2u);
        // Row entries 3 and 5 are the first point's red and blue, here the largest value and 1.
        // With a largest value of 2 they must be 2/255 and 1/255, with a largest value of 1 both
        // are 1.
        EXPECT_FLOAT_EQ(out.cloud.rows[3], std::min(1.0f, c.largest / c.divisor)) << c.largest;
        EXPECT_FLOAT_EQ(out.cloud.rows[5], std::min(1.0f, 1.0f / c.divisor)) << c.largest;
    }
}

TEST(LasReader, PointDataStartsAtTheHeaderOffsetWhateverTheVlrCount) {
    // As long as one VLR, a 54-byte header and 10 bytes of data, but filled with the letter v, so
    // its fields make no sense if a reader parses them.
    const std::string vlr(54 + 10, 'v');
    // Whatever count is claimed, from none to more than a billion, the point must be found at the
    // stored offset, 227 + 64 = 291. Its raw x of 100 then gives 1 + 100 = 101.
    for (std::uint32_t claimed : {0u, 1u, 7u, 1069128089u}) {
        const std::string file = make_las(0, {{100, 0, 0, 5, {}}}, claimed, vlr);
        const auto raw = read_las(test::bytes_of(file), "mem.las");
        EXPECT_EQ(test::all_xyz(*raw), (std::vector<float>{101.0f, 200.0f, 300.0f})) << claimed;
    }
}

TEST(LasReader, EveryPrefixOfAFileIsAnErrorNamingTheFile) {
    const std::string file = make_las(2, {{1, 2, 3, 4, {5, 6, 7}}, {8, 9, 10, 11, {12, 13, 14}}});
    ASSERT_NO_THROW(read_las(test::bytes_of(file), "mem.las"));
    // The file is 227 + 2 * 26 = 279 bytes, so the cuts fall inside the header, at its end,
    // between the two records and inside each of them.
    for (std::size_t n = 0; n < file.size(); ++n) {
        try {
            read_las(test::prefix_of(file, n), "mem.las");
            ADD_FAILURE() << "prefix " << n << " was accepted";
        } catch (const Error& e) {
            // Beyond failing, the message must open with the file's name and a byte position.
            EXPECT_EQ(std::string(e.what()).rfind("mem.las: byte ", 0), 0u) << e.what();
        }
    }
}

TEST(LasReader, InconsistentHeadersAreRefused) {
    // One point of format 0, 227 + 20 = 247 bytes. The cases below depend on these sizes, such as
    // the end of file reported at byte 247.
    const std::string good = make_las(0, {{1, 2, 3, 4, {}}});
    struct Case {
        std::size_t at;
        std::string bytes;
        std::string message;
    };
    // Each case overwrites one header field and names the start or the telling part of the message
    // expected. Strings with zero bytes are given an explicit length, because a plain literal
    // would be cut at the first zero. In the last case 0x80 is the high bit of the format byte,
    // which marks compressed points.
    const Case cases[] = {
        {0, "LASX", "mem.las: byte 0: not a LAS file"},
        {24, std::string(1, '\2'), "mem.las: byte 24: LAS version 2.2 is not supported"},
        {94, std::string("\x10\0", 2), "mem.las: byte 94: header size 16 is below the minimum"},
        {96, std::string("\x10\0\0\0", 4), "mem.las: byte 96: offset to point data 16 lies inside"},
        {96, std::string("\0\0\1\0", 4), "mem.las: byte 96: offset to point data 65536 is beyond"},
        {104, std::string(1, '\x0b'), "mem.las: byte 104: point format 11 is not supported"},
        {105, std::string("\x13\0", 2), "mem.las: byte 105: point record length 19 is too short"},
        {107, std::string("\xff\xff\xff\xff", 4),
         "mem.las: byte 247: file ends inside the point "
         "records: 4294967295 records of 20 bytes"},
        {104, std::string(1, '\x80'), "compressed point format without a LASzip VLR"},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        // The replacement is as long as what it replaces, so the file size and the other fields
        // stay as they were and the one altered field must cause the error.
        bad.replace(c.at, c.bytes.size(), c.bytes);
        try {
            read_las(test::bytes_of(bad), "mem.las");
            ADD_FAILURE() << c.message;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace ovr
