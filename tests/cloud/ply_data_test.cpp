// Every PLY sample written by other software, checked against the facts recorded beside them
// (ply/FACTS.jsonl): header elements, vertex count, first vertex, colours and bounds.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "cloud/mapped_file.h"
#include "cloud/ply.h"
#include "ply_fixtures.h"

namespace ovr {
namespace {

// Holds each sample PLY file against a JSON object that states what it contains, one object a
// line. The test at the end parses the lines in turn and passes each to check_file, which compares
// the header, then the raw rows, then a full load, then the first vertex, the bounds and the
// colours. check_file returns early for samples from which no points can be read. A failed ASSERT
// inside it ends the check of that one file, and the loop goes on with the next.
const std::filesystem::path DATA = std::filesystem::path(OVR_DATA_DIR);

std::vector<float> floats(const rapidjson::Value& v) {
    std::vector<float> out;
    for (const auto& x : v.GetArray()) out.push_back(static_cast<float>(x.GetDouble()));
    return out;
}

// A key that is absent and a key set to null count the same. HasMember has to come first, because
// RapidJSON's operator[] asserts on a missing key.
bool has(const rapidjson::Value& v, const char* key) {
    return v.HasMember(key) && !v[key].IsNull();
}

// Names of the vertex properties from "float:x float:y ...".
std::vector<std::string> vertex_names(const rapidjson::Value& facts) {
    std::vector<std::string> names;
    if (!has(facts, "vertex_props")) return names;
    std::string props = facts["vertex_props"].GetString();
    std::size_t i = 0;
    while (i < props.size()) {
        std::size_t j = props.find(' ', i);
        // The last item has no space after it. Taking the end of the string as its end makes i one
        // more than the size, which ends the loop.
        if (j == std::string::npos) j = props.size();
        const std::string item = props.substr(i, j - i);
        // "float:x" gives "x". Without a colon find returns npos, npos + 1 wraps to 0, and the
        // whole item is kept.
        names.push_back(item.substr(item.find(':') + 1));
        i = j + 1;
    }
    return names;
}

void check_file(const rapidjson::Value& facts) {
    const std::string rel = facts["file"].GetString();
    SCOPED_TRACE(rel);
    const auto path = DATA / rel;
    const MappedFile file(path);
    const std::string element_error =
        has(facts, "element_error") ? facts["element_error"].GetString() : "";

    // A vertex element the recording tool could not read (a non-standard type) is an error here
    // too.
    if (element_error.rfind("vertex:", 0) == 0) {
        // The rfind from position 0 is a prefix test. An error recorded for some other element
        // does not stop here, and the file is checked like the rest.
        EXPECT_THROW(read_ply(file.bytes(), path.string()), Error);
        return;
    }
    const PlyHeader header = parse_ply_header(file.bytes(), path.string());
    const std::string format = facts["format"].GetString();
    EXPECT_EQ(header.format, format == "ascii"                  ? PlyFormat::ascii
                             : format == "binary_little_endian" ? PlyFormat::binary_little_endian
                                                                : PlyFormat::binary_big_endian);
    const auto& elements = facts["elements"].GetArray();
    // This is an ASSERT because the loop below indexes both lists with the same i.
    ASSERT_EQ(header.elements.size(), elements.Size());
    bool has_vertex = false;
    for (rapidjson::SizeType i = 0; i < elements.Size(); ++i) {
        EXPECT_EQ(header.elements[i].name, elements[i][0].GetString());
        EXPECT_EQ(header.elements[i].count, elements[i][1].GetUint64());
        has_vertex = has_vertex || header.elements[i].name == "vertex";
    }

    const auto names = vertex_names(facts);
    auto named = [&](const char* n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    // When the facts carry no vertex_props, names is empty and the sample also takes this branch.
    if (!has_vertex || !named("x") || !named("y") || !named("z")) {
        try {
            read_ply(file.bytes(), path.string());
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            const std::string what = e.what();
            EXPECT_TRUE(what.find("no 'vertex' element") != std::string::npos ||
                        what.find("has no '") != std::string::npos)
                << what;
        }
        return;
    }

    const auto raw = read_ply(file.bytes(), path.string());
    const auto count = facts["vertex_count"].GetUint64();
    ASSERT_EQ(raw->size(), count);
    const bool coloured = has(facts, "colour") && named("red") && named("green") && named("blue");
    EXPECT_EQ(raw->colour_rows(), coloured ? count : 0);

    // Loading the file as the renderer does: total counts every row; no rows is an error.
    std::string log;
    try {
        log = test::capture_log([&] { load_point_cloud(path, 0, std::nullopt); });
        // The comma closes the number in the search, so a total of 12 cannot be found inside
        // total=123.
        EXPECT_NE(log.find("PLY total=" + format_count(static_cast<std::int64_t>(count)) + ","),
                  std::string::npos)
            << log;
    } catch (const Error& e) {
        EXPECT_EQ(count, 0u) << e.what();
    }
    // The checks below read the first three floats, which needs at least one row.
    if (count == 0) return;

    const auto xyz = test::all_xyz(*raw);
    EXPECT_EQ(std::vector<float>(xyz.begin(), xyz.begin() + 3),
              floats(facts["first_vertex"]["xyz"]));
    // Declarators are initialised from left to right, so lo[0] is already infinity when hi is
    // filled with its negative.
    std::vector<float> lo(3, std::numeric_limits<float>::infinity()), hi(3, -lo[0]);
    for (std::size_t i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k) {
            // With the accumulator as first argument, std::min and std::max keep it when the new
            // value is NaN, so NaN coordinates do not enter the bounds.
            lo[k] = std::min(lo[k], xyz[3 * i + k]);
            hi[k] = std::max(hi[k], xyz[3 * i + k]);
        }
    EXPECT_EQ(lo, floats(facts["xyz_min"]));
    EXPECT_EQ(hi, floats(facts["xyz_max"]));

    if (!coloured) return;
    const auto rgb = test::all_rgb(*raw);
    const auto& colour_names = facts["colour"]["names"].GetArray();
    const auto first = floats(facts["first_vertex"]["colour"]);
    for (rapidjson::SizeType i = 0; i < colour_names.Size(); ++i) {
        const std::string n = colour_names[i].GetString();
        // Other recorded channels map to -1 and are passed over, while i still steps through first
        // in line with the names.
        const int k = n == "red" ? 0 : n == "green" ? 1 : n == "blue" ? 2 : -1;
        if (k >= 0) {
            EXPECT_EQ(rgb[k], first[i]) << n;
        }
    }
    // The recorded maximum covers every colour channel, alpha too; the RGB maximum is bounded by
    // it.
    const float max_rgb = *std::max_element(rgb.begin(), rgb.end());
    EXPECT_LE(max_rgb, static_cast<float>(facts["colour_max"].GetDouble()));
}

TEST(PlyData, EverySampleMatchesItsFacts) {
    const auto facts_path = DATA / "ply" / "FACTS.jsonl";
    if (!std::filesystem::exists(facts_path))
        GTEST_SKIP() << "sample data not found at " << facts_path << "; PLY sample checks skipped";
    std::ifstream in(facts_path);
    std::string line;
    int files = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        rapidjson::Document facts;
        // Full precision parsing gives correctly rounded doubles, which the exact float
        // comparisons need. The second flag lets the facts hold NaN and infinity.
        facts.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag>(
            line.c_str());
        ASSERT_FALSE(facts.HasParseError()) << line;
        check_file(facts);
        ++files;
    }
    // Without this a list that was empty or cut short would pass, as the loop would have little or
    // nothing to check.
    EXPECT_GT(files, 30);
}

}  // namespace
}  // namespace ovr
