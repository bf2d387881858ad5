// The PLY reader on files built in code: every scalar type in every format, element order, list
// skipping, header variants, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "cloud/finalize.h"
#include "cloud/ply.h"
#include "ply_fixtures.h"
#include "tests/support/heap_meter.h"

namespace ovr {
namespace {

using test::all_rgb;
using test::all_xyz;
using test::bytes_of;
using test::put;

// Builds PLY files as strings and compares what the reader makes of them, value for value or as a
// whole error message. Binary bodies are written with put and put_as, ascii bodies as text, and
// read_ply or load_ply_bytes takes the bytes. Expected values come from tables, from the C
// library's number parsing, or from _finalize_cloud run on a whole read of the same bytes. The
// tests on large bodies vary the thread count, and AsciiCuts makes small bodies go through the
// same splitting. The last tests cover forged counts and files cut at each byte.
const float INF = std::numeric_limits<float>::infinity();

// Appends `value` as PLY type `type` in binary.
void put_as(std::string& out, const std::string& type, double value, bool big) {
    // The value travels as a double, which holds integers of up to 32 bits exactly, so the casts
    // lose nothing as long as the value fits the type; a value outside an integer type's range
    // would make the cast undefined. A name that matches none of the branches is written as an
    // eight-byte double.
    if (type == "char" || type == "int8")
        put(out, static_cast<std::int8_t>(value), big);
    else if (type == "uchar" || type == "uint8")
        put(out, static_cast<std::uint8_t>(value), big);
    else if (type == "short" || type == "int16")
        put(out, static_cast<std::int16_t>(value), big);
    else if (type == "ushort" || type == "uint16")
        put(out, static_cast<std::uint16_t>(value), big);
    else if (type == "int" || type == "int32")
        put(out, static_cast<std::int32_t>(value), big);
    else if (type == "uint" || type == "uint32")
        put(out, static_cast<std::uint32_t>(value), big);
    else if (type == "float" || type == "float32")
        put(out, static_cast<float>(value), big);
    else
        put(out, value, big);
}

std::string format_line(const std::string& format) {
    return "format " + format + " 1.0\n";
}

// One scalar type with a low and a high test value. The numbers feed the binary bodies and the
// expected results, the texts feed the ascii body, so each pair has to stand for the same value.
struct TypeCase {
    std::string type;
    double lo, hi;
    std::string lo_text, hi_text;
};

// Integer types are tried at both ends of their range, where a wrong width or a wrong sign gives a
// different number: the byte 0xff is 255 as uchar but -1 as char. Both spellings of a type are
// listed, and some texts differ in form, such as "+127" and "3.25E+30", to cover a plus sign and a
// capital E.
const TypeCase TYPE_CASES[] = {
    {"char", -128, 127, "-128", "127"},
    {"int8", -128, 127, "-128", "+127"},
    {"uchar", 0, 255, "0", "255"},
    {"uint8", 0, 255, "0", "255"},
    {"short", -32768, 32767, "-32768", "32767"},
    {"int16", -32768, 32767, "-32768", "32767"},
    {"ushort", 0, 65535, "0", "65535"},
    {"uint16", 0, 65535, "0", "65535"},
    {"int", -2147483648.0, 2147483647.0, "-2147483648", "2147483647"},
    {"int32", -2147483648.0, 2147483647.0, "-2147483648", "2147483647"},
    {"uint", 0, 4294967295.0, "0", "4294967295"},
    {"uint32", 0, 4294967295.0, "0", "4294967295"},
    {"float", -1.5, 3.25e30, "-1.5", "3.25e30"},
    {"float32", -1.5, 3.25e30, "-1.5", "3.25E+30"},
    {"double", -2.5, 1e300, "-2.5", "1e300"},     // beyond float range: infinite
    {"float64", -2.5, 1e-300, "-2.5", "1e-300"},  // below float range: zero
};

TEST(PlyReader, EveryScalarTypeInEveryFormat) {
    for (const auto& c : TYPE_CASES) {
        for (const std::string format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
            SCOPED_TRACE(c.type + " " + format);
            std::string file = "ply\n" + format_line(format) + "element vertex 2\n";
            for (const char* n : {"x", "y", "z", "red", "green", "blue"})
                file += "property " + c.type + " " + n + "\n";
            file += "end_header\n";
            // The second row moves the extreme values to other columns, so that z and blue see the
            // high value too. The sevens between them make a column read at the wrong offset stand
            // out. The ascii lines below spell out the same two rows and have to change together
            // with these arrays.
            const double row0[6] = {c.lo, c.hi, 7, c.lo, c.hi, 7};
            const double row1[6] = {7, c.lo, c.hi, 7, 7, c.hi};
            if (format == "ascii") {
                file += c.lo_text + " " + c.hi_text + " 7 " + c.lo_text + " " + c.hi_text + " 7\n";
                file += "7 " + c.lo_text + " " + c.hi_text + " 7 7 " + c.hi_text + "\n";
            } else {
                for (const double* row : {row0, row1})
                    for (int k = 0; k < 6; ++k)
                        put_as(file, c.type, row[k], format == "binary_big_endian");
            }
            const auto raw = read_ply(bytes_of(file), "t.ply");
            ASSERT_EQ(raw->size(), 2u);
            ASSERT_EQ(raw->colour_rows(), 2u);
            const auto xyz = all_xyz(*raw);
            const auto rgb = all_rgb(*raw);
            for (int r = 0; r < 2; ++r) {
                const double* row = r == 0 ? row0 : row1;
                for (int k = 0; k < 3; ++k) {
                    // Rows come back as float, so the expected value is narrowed the same way:
                    // 2147483647 becomes 2147483648, 1e300 becomes infinity and 1e-300 becomes 0.
                    EXPECT_EQ(xyz[3 * r + k], static_cast<float>(row[k])) << "row " << r;
                    EXPECT_EQ(rgb[3 * r + k], static_cast<float>(row[3 + k])) << "row " << r;
                }
            }
        }
    }
}

// Elements before `vertex` (with lists and without properties) are skipped, a list inside the
// vertex element is skipped, and a section after it is never looked at.
TEST(PlyReader, SkipsElementsAndListsAroundVertex) {
    // The rows of face differ in size: in binary the first takes 1 + 3 * 4 + 4 = 17 bytes and the
    // second, with an empty list, 1 + 0 + 4 = 5. The reader therefore has to walk them one by one
    // to find where vertex starts. The five rows of empty have no properties and take no bytes and
    // no text.
    const std::string header_elements =
        "comment made in a test\nobj_info nothing to see\n"
        "element face 2\nproperty list uchar int vertex_indices\nproperty float quality\n"
        "element empty 5\n"
        "element vertex 2\nproperty float x\nproperty list ushort double extras\n"
        "property float y\nproperty float z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\n"
        "element edge 3\nproperty int a\nproperty int b\nend_header\n";
    for (const std::string format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
        SCOPED_TRACE(format);
        std::string file = "ply\n" + format_line(format) + header_elements;
        if (format == "ascii") {
            file += "3 0 1 2 0.5\n0 1.5\n";
            // In the first row 1.5 is x, "2 10 20" is the list with its count, 2.5 and 3.5 are y
            // and z, and 9 8 7 is the colour. The second row has an empty list, so its 0 is a
            // count and not a coordinate.
            file += "1.5 2 10 20 2.5 3.5 9 8 7\n-1 0 -2 -3 255 0 1\n";
            file += "this section contradicts its header\n";
        } else {
            const bool big = format == "binary_big_endian";
            put<std::uint8_t>(file, 3);
            for (int v : {0, 1, 2}) put<std::int32_t>(file, v, big);
            put<float>(file, 0.5f, big);
            put<std::uint8_t>(file, 0);
            put<float>(file, 1.5f, big);
            // The same number twice in a row is intended: the one above is the quality of the
            // second face, this one is x of the first vertex.
            put<float>(file, 1.5f, big);
            put<std::uint16_t>(file, 2, big);
            put<double>(file, 10, big);
            put<double>(file, 20, big);
            for (float v : {2.5f, 3.5f}) put<float>(file, v, big);
            for (std::uint8_t v : {9, 8, 7}) put<std::uint8_t>(file, v);
            put<float>(file, -1, big);
            put<std::uint16_t>(file, 0, big);
            for (float v : {-2.f, -3.f}) put<float>(file, v, big);
            for (std::uint8_t v : {255, 0, 1}) put<std::uint8_t>(file, v);
            file += "\x01";  // the edge section is cut short: it is not needed
        }
        const auto raw = read_ply(bytes_of(file), "t.ply");
        EXPECT_EQ(all_xyz(*raw), (std::vector<float>{1.5f, 2.5f, 3.5f, -1, -2, -3}));
        EXPECT_EQ(all_rgb(*raw), (std::vector<float>{9, 8, 7, 255, 0, 1}));
    }
}

// Header spellings that other writers produce, on an ascii and a binary body.
TEST(PlyReader, HeaderVariants) {
    struct Case {
        const char* name;
        std::string header;  // "{F}" stands for the format
    };
    const Case cases[] = {
        {"plain",
         "ply\nformat {F} 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
         "property float z\nend_header\n"},
        {"crlf",
         "ply\r\nformat {F} 1.0\r\ncomment windows\r\nelement vertex 2\r\n"
         "property float x\r\nproperty float y\r\nproperty float z\r\nend_header\r\n"},
        {"whitespace",
         "ply \nformat   {F}\t1.0\t\ncomment\t\tx\n element vertex\t2\n"
         "property float x\nproperty        float y\n\tproperty float\t\t z \n"
         "end_header  \n"},
        {"blank lines",
         "ply\nformat {F} 1.0\n\nelement vertex 2\nproperty float x\n  \n"
         "property float y\nproperty float z\nend_header\n"},
        {"comment says end_header",
         "ply\nformat {F} 1.0\ncomment end_header\nobj_info x\n"
         "element vertex 2\nproperty float x\nproperty float y\n"
         "property float z\nend_header\n"},
    };
    for (const auto& c : cases) {
        for (const std::string format : {"ascii", "binary_little_endian"}) {
            SCOPED_TRACE(std::string(c.name) + " " + format);
            std::string file = c.header;
            file.replace(file.find("{F}"), 3, format);
            if (format == "ascii") {
                // The rows end in different ways: CR LF after the first, a tab before the second,
                // and no line end after the last value.
                file += "1 2 3\r\n\t4 5 6";
            } else {
                // A first byte of '\n' must not be taken for part of the header line end.
                for (float v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}) put<float>(file, v);
                // Six floats take the last 24 bytes, so this is the lowest byte of the first x.
                // The bytes of 1.0f are 00 00 80 3f in little endian, and the change makes them 0a
                // 00 80 3f, a number just above 1. A reader that took the 0a for a line end would
                // start one byte late.
                file[file.size() - 24] = '\n';
            }
            const auto raw = read_ply(bytes_of(file), "t.ply");
            auto xyz = all_xyz(*raw);
            if (format != "ascii") {
                float first;
                std::memcpy(&first, file.data() + file.size() - 24, 4);
                // The altered x is compared with its own bytes and then set back to 1, so that one
                // list of expected values serves both formats.
                EXPECT_EQ(xyz[0], first);
                xyz[0] = 1.0f;
            }
            EXPECT_EQ(xyz, (std::vector<float>{1, 2, 3, 4, 5, 6}));
            EXPECT_EQ(raw->colour_rows(), 0u);
        }
    }
}

TEST(PlyReader, AsciiNonFiniteAndExtremeTokens) {
    // 1e39 is beyond the largest float, about 3.4e38, and is read as infinity instead of being
    // refused. 1e-50 sits in a double property, where it is not zero, and becomes zero on
    // narrowing to float.
    const std::string file =
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
        "property double z\nend_header\n"
        "+inf -inf nan\n"
        "1e39 -1e39 1e-50\n"
        "Infinity -0 +2.5e+1\n";
    const auto xyz = all_xyz(*read_ply(bytes_of(file), "t.ply"));
    EXPECT_EQ(xyz[0], INF);
    EXPECT_EQ(xyz[1], -INF);
    EXPECT_TRUE(std::isnan(xyz[2]));
    EXPECT_EQ(xyz[3], INF);
    EXPECT_EQ(xyz[4], -INF);
    EXPECT_EQ(xyz[5], 0.0f);
    EXPECT_EQ(xyz[6], INF);
    EXPECT_EQ(xyz[7], 0.0f);
    // -0 and 0 compare equal, so the comparison above would accept a lost sign; signbit tells them
    // apart.
    EXPECT_TRUE(std::signbit(xyz[7]));
    EXPECT_EQ(xyz[8], 25.0f);
}

// Colours are taken only when red, green and blue all exist as plain properties.
TEST(PlyReader, ColoursNeedAllThreeChannels) {
    const std::string head =
        "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"
        "property float y\nproperty float z\n";
    struct Case {
        std::string props, row;
        std::size_t colour_rows;
    };
    // In the second case blue is a list, written "1 6" as a count and one value; the row is still
    // read to its end but yields no colour. The third case declares the channels as blue, green,
    // red with values 4, 5, -6 and expects them back as red, green, blue, unscaled and with the
    // sign kept.
    const Case cases[] = {
        {"property uchar red\nproperty uchar green\n", "1 2 3 4 5", 0},
        {"property uchar red\nproperty uchar green\nproperty list uchar uchar blue\n",
         "1 2 3 4 5 1 6", 0},
        {"property uchar blue\nproperty ushort green\nproperty char red\n", "1 2 3 4 5 -6", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.props);
        const auto raw = read_ply(bytes_of(head + c.props + "end_header\n" + c.row + "\n"), "t");
        EXPECT_EQ(raw->colour_rows(), c.colour_rows);
        if (c.colour_rows == 1) {
            EXPECT_EQ(all_rgb(*raw), (std::vector<float>{-6, 5, 4}));
        }
    }
}

struct ErrorCase {
    const char* name;
    std::string file;
    std::string message;  // the whole message after "bad.ply: "
};

// The two lines before the elements take 4 + 32 = 36 bytes, so the first element line starts at
// byte 36 and the body follows 11 bytes after the last property line. The offsets in the expected
// messages are counted this way.
std::string binary_head(const std::string& elements) {
    return "ply\nformat binary_little_endian 1.0\n" + elements + "end_header\n";
}
// Each line is 17 bytes, 51 together. In the short body case the header thus ends at 36 + 17 + 51
// + 11 = 115, the byte its message names.
const std::string XYZ = "property float x\nproperty float y\nproperty float z\n";

// Each file has one fault and the full message is compared, so a change of wording or of the
// reported offset shows here. Faults in a header line are reported at the start of that line, and
// too few bytes for a declared count at the first byte of the element's data. A wrong ascii value
// is reported at its own first character.
TEST(PlyReader, BadInputGivesClearErrors) {
    std::string negative_list = binary_head(
        "element face 1\nproperty list char int idx\n"
        "element vertex 1\n" +
        XYZ);
    // The count type is char, so the byte 0xff means -1. As uchar it would be a list of 255
    // entries.
    put<std::int8_t>(negative_list, -1);
    std::string cut_list = binary_head(
        "element face 2\nproperty list uchar int idx\n"
        "element vertex 1\n" +
        XYZ);
    // The header of this file is 158 bytes long. The first row takes 5 more, the count 200 stands
    // at byte 163, and the missing integers would start at byte 164, which is the offset expected
    // below.
    put<std::uint8_t>(cut_list, 1);
    put<std::int32_t>(cut_list, 7);
    put<std::uint8_t>(cut_list, 200);  // 200 ints announced, none there
    // Counts are chosen to strain the size check. 3074457345618258603 * 12 is 2^65 + 4, which in
    // 64 bits wraps to 4, so the plain product says nothing about the real size. A row that is a
    // single list is counted as 1 byte, the size of an empty one. In the short ascii case the
    // trailing spaces bring the body to 18 bytes, enough for six one-digit values, so the count
    // passes the early check and the parse itself has to run out of values at byte 118.
    const ErrorCase cases[] = {
        {"empty", "", "byte 0: not a PLY file (empty)"},
        {"not ply", "plx\nformat ascii 1.0\n",
         "byte 0: not a PLY file (the first line is not 'ply')"},
        {"no end_header", "ply\nformat ascii 1.0\nelement vertex 1\n",
         "byte 38: header ends without an 'end_header' line"},
        {"no format", "ply\nelement vertex 0\n" + XYZ + "end_header\n",
         "byte 72: header has no 'format' line"},
        {"unknown format", "ply\nformat binary_middle_endian 1.0\nend_header\n",
         "byte 4: unknown format 'binary_middle_endian'"},
        {"bool type", binary_head("element vertex 1\n" + XYZ + "property bool flag\n"),
         "byte 104: unknown property type 'bool'"},
        {"float list count", binary_head("element f 1\nproperty list float int i\n"),
         "byte 48: list count type 'float' is not an integer type"},
        {"property first", "ply\nformat ascii 1.0\nproperty float x\nend_header\n",
         "byte 21: property line before any element line"},
        {"negative count", "ply\nformat ascii 1.0\nelement vertex -1\nend_header\n",
         "byte 21: bad element count '-1'"},
        {"garbage line", "ply\nformat ascii 1.0\n\x01\x02garbage\nend_header\n",
         "byte 21: unknown header line '??garbage'"},
        {"no vertex", "ply\nformat ascii 1.0\nelement point 1\n" + XYZ + "end_header\n1 2 3\n",
         "no 'vertex' element in the header"},
        {"no z",
         "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
         "property list uchar float z\nend_header\n1 2 1 3\n",
         "element 'vertex' has no 'z' property"},
        {"short body", binary_head("element vertex 3\n" + XYZ) + std::string(24, '\0'),
         "byte 115: element 'vertex' declares 3 rows of 12 bytes, but only 24 bytes follow"},
        {"huge count", binary_head("element vertex 1000000000000\n" + XYZ),
         "byte 127: element 'vertex' declares 1000000000000 rows of 12 bytes, but only 0 bytes "
         "follow"},
        {"count overflows 64 bits", binary_head("element vertex 3074457345618258603\n" + XYZ) + "x",
         "byte 133: element 'vertex' declares 3074457345618258603 rows of 12 bytes, but only 1 "
         "bytes follow"},
        {"huge element before vertex",
         binary_head("element face 18446744073709551615\nproperty list uchar int i\n"
                     "element vertex 1\n" +
                     XYZ),
         "byte 175: element 'face' declares 18446744073709551615 rows of 1 bytes, but only 0 "
         "bytes follow"},
        {"negative list count", negative_list,
         "byte 157: negative list count -1 in element 'face'"},
        {"cut list", cut_list, "byte 164: file ends in element 'face' (row 1 of 2)"},
        {"huge ascii count",
         "ply\nformat ascii 1.0\nelement vertex 4000000000\n" + XYZ + "end_header\n1 2 3\n",
         "byte 109: element 'vertex' declares 4000000000 rows of 3 values, more than the 6 bytes "
         "that follow can hold"},
        {"short ascii",
         "ply\nformat ascii 1.0\nelement vertex 2\n" + XYZ + "end_header\n1 2 3 4 5        \n",
         "byte 118: file ends in element 'vertex' (row 1 of 2)"},
        {"ascii word", "ply\nformat ascii 1.0\nelement vertex 1\n" + XYZ + "end_header\n1 two 3\n",
         "byte 102: expected a float value for property 'y' of element 'vertex' (row 0), found "
         "'two'"},
        {"ascii out of range",
         "ply\nformat ascii 1.0\nelement vertex 1\n" + XYZ +
             "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
             "1 2 3 255 256 0\n",
         "byte 170: expected a uchar value for property 'green' of element 'vertex' (row 0), "
         "found '256'"},
        {"ascii fraction for int",
         "ply\nformat ascii 1.0\nelement vertex 1\nproperty int x\n"
         "property int y\nproperty int z\nend_header\n1 2 3.5\n",
         "byte 98: expected a int value for property 'z' of element 'vertex' (row 0), found '3.5'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            read_ply(bytes_of(c.file), "bad.ply");
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "bad.ply: " + c.message);
        }
    }
}

// Ascii tokens read as the general parse reads them (plain decimals take a faster path that must
// agree with it): the float value of the correctly rounded double, and the same refusals.
TEST(PlyReader, AsciiTokensAsTheGeneralParseReadsThem) {
    struct Case {
        std::string type, token;
        bool good;
    };
    // Many of the values sit at limits of double. Integers are exact up to 2^53 and powers of ten
    // up to 1e22, so the list has numbers on both sides of each, where multiplying or dividing by
    // a power of ten stops being exact. Integer types refuse "1.0" and "1e2" even though the
    // values are whole, and leading zeros do not count as overflow: 4294967295 after twenty zeros
    // still fits a uint.
    const Case cases[] = {
        {"float", "1", true},
        {"float", "-1", true},
        {"float", "+1.25", true},
        {"float", "-0", true},
        {"float", "007.50", true},
        {"float", "1.5e3", true},
        {"float", "1.5E-3", true},
        {"float", "2e+22", true},
        {"float", "1e23", true},
        {"float", "3e-22", true},
        {"float", "1e-23", true},
        {"float", "1e0005", true},
        {"float", "1e-0400", true},
        {"float", "-1e400", true},
        {"float", "0.1", true},
        {"float", "3.4028235e38", true},
        {"float", "1.e5", true},
        {"float", ".5", true},
        {"float", "5.", true},
        {"float", "9007199254740992", true},      // 2^53
        {"float", "9007199254740993", true},      // 2^53 + 1
        {"float", "1234567890123456789", true},   // 19 digits
        {"float", "12345678901234567890", true},  // 20 digits
        {"float", "0.16777217", true},
        {"double", "0.30000000000000004", true},
        {"double", "123456.789e-20", true},
        {"double", "4.9406564584124654e-324", true},
        {"float", "1e", false},
        {"float", "1e+", false},
        {"float", "1.5e-", false},
        {"float", "--1", false},
        {"float", "+-1", false},
        {"float", "++1", false},
        {"float", "-", false},
        {"float", "+", false},
        {"float", ".", false},
        {"float", "-.", false},
        {"float", "e5", false},
        {"float", "1.2.3", false},
        {"float", "1,5", false},
        {"float", "0x10", false},
        {"float", "1e5x", false},
        {"float", "1f", false},
        {"uchar", "0", true},
        {"uchar", "255", true},
        {"uchar", "+7", true},
        {"uchar", "-0", true},
        {"uchar", "007", true},
        {"int", "-2147483648", true},
        {"uint", "000000000000000000004294967295", true},
        {"uchar", "256", false},
        {"uchar", "-1", false},
        {"uchar", "1.0", false},
        {"uchar", "1e2", false},
        {"uchar", "+", false},
        {"uchar", "0x1", false},
        {"int", "99999999999999999999", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " '" + c.token + "'");
        // x is declared last so that the token under test ends its row. In the second layout it is
        // then the last thing in the file, with no separator to stop a parser that reads on.
        const std::string head =
            "ply\nformat ascii 1.0\nelement vertex 2\nproperty float y\n"
            "property float z\nproperty " +
            c.type + " x\nend_header\n";
        // The token once followed by a line end, once at the end of the file.
        for (const std::size_t row : {0, 1}) {
            // In the first layout the token belongs to row 0 and CR LF follows it; in the second
            // it belongs to row 1 and the file ends with it.
            const std::string body =
                row == 0 ? "0 0 " + c.token + "\r\n0\t0 0" : "0 0 0\n0 0 " + c.token;
            const std::string file = head + body;
            // The search starts at 4 to pass the leading "0 0 " of the first layout. For an
            // accepted token such as "0" it can stop at an earlier zero in the second layout,
            // which does no harm because the offset is used for refused tokens alone.
            const std::size_t at = head.size() + body.find(c.token, 4);
            if (!c.good) {
                try {
                    read_ply(bytes_of(file), "t.ply");
                    ADD_FAILURE() << "no error";
                } catch (const Error& e) {
                    EXPECT_EQ(std::string(e.what()),
                              "t.ply: byte " + std::to_string(at) + ": expected a " + c.type +
                                  " value for property 'x' of element 'vertex' (row " +
                                  std::to_string(row) + "), found '" + c.token + "'");
                }
                continue;
            }
            const bool integer = c.type != "float" && c.type != "double";
            // Base 10 is given explicitly so that "007" is 7 and is not taken for octal. The
            // integer is exact in a double, and the narrowing to float happens in the comparison
            // below.
            const double want =
                integer ? static_cast<double>(std::strtoll(c.token.c_str(), nullptr, 10))
                        : std::strtod(c.token.c_str(), nullptr);
            // all_xyz returns x first whatever the order of declaration, so 3 * row is the value
            // of the third property here.
            const float x = all_xyz(*read_ply(bytes_of(file), "t.ply"))[3 * row];
            // Comparing the bits makes "-0" differ from "0" and shows an error in the last place.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(x),
                      std::bit_cast<std::uint32_t>(static_cast<float>(want)));
        }
    }
}

// Plain decimals of every length and exponent, on one thread and split into ranges, read as
// the correctly rounded double narrowed to float.
TEST(PlyReader, AsciiRandomDecimals) {
    // The seed is fixed and the numbers are drawn with %, not with a library distribution. The
    // engine's sequence is set by the C++ standard, so each run and each platform parses the same
    // text.
    std::mt19937_64 random(12345);
    std::string body;
    std::vector<float> want;
    const std::size_t rows = 60000;
    for (std::size_t i = 0; i < 3 * rows; ++i) {
        std::string t = random() % 3 == 0 ? "-" : "";
        // Up to 12 digits before the point and 9 after it give as many as 21, more than a 64-bit
        // integer can hold, so both short and very long digit strings occur.
        const std::size_t whole = 1 + random() % 12, fraction = random() % 10;
        for (std::size_t k = 0; k < whole; ++k) t += static_cast<char>('0' + random() % 10);
        if (fraction > 0) t += ".";
        for (std::size_t k = 0; k < fraction; ++k) t += static_cast<char>('0' + random() % 10);
        // The cast comes before the subtraction because random() is unsigned: 5 - 30 would wrap to
        // a huge number instead of giving "e-25". Exponents run from -30 to 30.
        if (random() % 4 == 0) t += "e" + std::to_string(static_cast<int>(random() % 61) - 30);
        body += t + (i % 3 == 2 ? "\n" : " ");
        want.push_back(static_cast<float>(std::strtod(t.c_str(), nullptr)));
    }
    const std::string file = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(rows) +
                             "\n" + XYZ + "end_header\n" + body;
    // The body has to pass 2 MiB, or the runs with two and three threads might read it in one pass
    // and test nothing new.
    ASSERT_GT(file.size(), std::size_t{2} << 20);
    for (const unsigned threads : {1u, 2u, 3u}) {
        SCOPED_TRACE(threads);
        const std::vector<float> got = all_xyz(*read_ply(bytes_of(file), "r.ply", threads));
        ASSERT_EQ(got.size(), want.size());
        // The bytes are compared because == would let 0 stand for -0, which tokens such as "-0" or
        // "-0.00" produce.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
    }
}

// An ascii body big enough to be split into ranges gives the values and the first error a single
// pass gives, also when rows do not follow lines one to one and a range's guess of its first row
// is wrong, with any number of ranges.
TEST(PlyReader, AsciiBodyParsedInRanges) {
    const std::size_t rows = 70000;
    std::vector<std::string> lines(rows);
    std::vector<float> xyz, rgb;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string x = std::to_string(i) + ".1";
        // The sign of y is the first '-' in the line, since x and z have none. The edits below
        // rely on this when they replace "-" to spoil y. Row 1000 has 1000 % 977 = 23, so its y is
        // "-23e-3" and the edit turns it into "x23e-3".
        const std::string y = "-" + std::to_string(i % 977) + "e-3";
        const std::string z = std::to_string(i * 13);
        const int r = static_cast<int>(i % 256), g = static_cast<int>(i * 7 % 256), b = 255 - r;
        lines[i] = x + " " + y + " " + z + " " + std::to_string(r) + " " + std::to_string(g) + " " +
                   std::to_string(b);
        for (const auto& t : {x, y, z}) xyz.push_back(static_cast<float>(std::stod(t)));
        for (int c : {r, g, b}) rgb.push_back(static_cast<float>(c));
    }
    const std::string head = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(rows) +
                             "\n" + XYZ +
                             "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                             "end_header\n";
    // Each edit names a row and what its line becomes ("y" stands for the row's y token); the
    // separator after that line is `after`.
    struct Edit {
        // An empty `from` leaves the text of the line as it is, so such an edit changes the
        // separator alone. Otherwise the first match of `from` is replaced, and the line has to
        // contain it.
        std::size_t row;
        std::string from, to, after;
    };
    struct Case {
        std::string name;
        std::vector<Edit> edits;
        std::string error;  // the bad token, whose offset the message gives; empty: no error
        std::size_t error_row;
        std::string eol = "\n";  // after every other line
        std::size_t cut = 0;     // bytes taken off the end: the file ends in the last row
    };
    // After row 10 is joined to the next one, each later row sits one line earlier than its
    // number; a row broken in two moves the later ones one line down. A range that counts lines to
    // guess its first row is then off by one. With two errors, the one in row 1000 has to win even
    // if the range holding row 60000 fails first. The last row ends in "144", so cutting four
    // bytes removes its blue value and the line end.
    const Case cases[] = {
        {"one row a line", {}, "", 0},
        {"CR LF line ends", {}, "", 0, "\r\n"},
        {"two rows share a line", {{10, "", "", " "}}, "", 0},
        {"a row spans two lines", {{100, " ", "\n", "\n"}}, "", 0},
        {"a blank line", {{40000, "", "", "\n\n"}}, "", 0},
        {"blank and padded lines late", {{69990, "", "", " \t\n \n"}}, "", 0},
        {"errors in both halves", {{1000, "-", "x", "\n"}, {60000, "-", "y", "\n"}}, "x", 1000},
        {"an error in the second half", {{60000, "-", "w", "\n"}}, "w", 60000},
        {"an error in the second half, rows off lines",
         {{10, "", "", " "}, {60000, "-", "v", "\n"}},
         "v",
         60000},
        {"the last row cut short", {}, "", 0, "\n", 4},
    };
    for (const auto& c : cases) {
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(c.name + ", threads " + std::to_string(threads));
            std::string file = head;
            std::size_t error_at = 0;
            std::string error_token;
            for (std::size_t i = 0; i < rows; ++i) {
                std::string line = lines[i];
                std::string after = c.eol;
                for (const auto& e : c.edits) {
                    if (e.row != i) continue;
                    if (!e.from.empty()) line.replace(line.find(e.from), e.from.size(), e.to);
                    after = e.after;
                }
                if (!c.error.empty() && i == c.error_row) {
                    // This runs before the line is appended, so file.size() is where the line
                    // starts, and y begins after its first space. The edits are already applied,
                    // so the token carries the spoiled letter.
                    error_at = file.size() + line.find(' ') + 1;
                    error_token =
                        line.substr(line.find(' ') + 1,
                                    line.find(' ', line.find(' ') + 1) - line.find(' ') - 1);
                }
                file += line + after;
            }
            file.resize(file.size() - c.cut);
            ASSERT_GT(file.size(), std::size_t{2} << 20);  // well above the one-thread threshold
            std::string want_error;
            if (!c.error.empty())
                want_error = "big.ply: byte " + std::to_string(error_at) +
                             ": expected a float value for property 'y' of element 'vertex' "
                             "(row " +
                             std::to_string(c.error_row) + "), found '" + error_token + "'";
            // No case sets both an error token and a cut, so one message at most is expected. The
            // offset is the size of the shortened file, where the missing value would have begun.
            if (c.cut > 0)
                want_error = "big.ply: byte " + std::to_string(file.size()) +
                             ": file ends in element 'vertex' (row " + std::to_string(rows - 1) +
                             " of " + std::to_string(rows) + ")";
            // A load parses the rows a part at a time straight into its output (parts of 65536
            // lines, and one where each thread's range starts): the same cloud, or the same error.
            if (want_error.empty()) {
                const auto raw = read_ply(bytes_of(file), "big.ply", threads);
                EXPECT_TRUE(all_xyz(*raw) == xyz);
                EXPECT_TRUE(all_rgb(*raw) == rgb);
                // 0 keeps each finite row, while 30000 out of 70000 makes the load thin the cloud,
                // so the choice of rows has to agree as well.
                for (const std::int64_t budget : {0, 30000}) {
                    // The reference takes the other route: the whole element is read first and the
                    // cloud is made from it afterwards. The load below parses and fills the output
                    // in one go.
                    const LoadedCloud want = _finalize_cloud(*raw, budget, std::nullopt, "PLY");
                    const LoadedCloud got =
                        load_ply_bytes(bytes_of(file), "big.ply", budget, std::nullopt,
                                       CloudLayout::rows, threads);
                    EXPECT_TRUE(got.cloud.rows == want.cloud.rows) << "budget " << budget;
                }
                continue;
            }
            // The same bad file goes through both entry points, and both have to name the same
            // byte, row and token.
            for (const bool loaded : {false, true}) {
                try {
                    if (loaded) {
                        load_ply_bytes(bytes_of(file), "big.ply", 0, std::nullopt,
                                       CloudLayout::rows, threads);
                    } else {
                        read_ply(bytes_of(file), "big.ply", threads);
                    }
                    ADD_FAILURE() << "no error, loaded " << loaded;
                } catch (const Error& e) {
                    EXPECT_EQ(std::string(e.what()), want_error) << "loaded " << loaded;
                }
            }
        }
    }
}

// Loading an ascii file parses its rows a part at a time into the output; the cloud is the one
// the whole element gives, for every colour type, elements before the vertex rows, rows that are
// not finite (which select the kept rows again) and either output layout.
TEST(PlyReader, AsciiLoadedInPartsAsWhole) {
    const std::string xyz = XYZ;
    const std::string rgb8 = "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    const std::string rgb16 = "property ushort red\nproperty ushort green\nproperty ushort blue\n";
    const std::string rgbf = "property float red\nproperty float green\nproperty float blue\n";
    struct Case {
        std::string name, before, props, rows;
        std::size_t count = 0;  // vertex rows, when not one a line
    };
    // In the case that is not finite two of four rows drop out, one for NaN in x and one for
    // infinity in z, so the output is smaller than the header says and later rows move up. The
    // face rows of the next case are lines of text too, which the split has to leave to the other
    // element.
    const Case cases[] = {
        {"no colours", "", xyz, "1 2 3\n4 5 6\n7 8 9\n"},
        {"8-bit colours", "", xyz + rgb8, "1 2 3 0 128 255\n4 5 6 1 2 3\n7 8 9 9 9 9\n"},
        {"16-bit colours", "", xyz + rgb16, "1 2 3 0 300 65535\n4 5 6 1 2 3\n7 8 9 9 9 9\n"},
        {"float colours", "", xyz + rgbf, "1 2 3 0 .5 1\n4 5 6 0.25 1 0\n7 8 9 1 1 1\n"},
        {"not finite", "", xyz + rgb8, "1 2 3 0 0 0\nnan 5 6 1 2 3\n7 8 inf 9 9 9\n4 4 4 5 5 5\n"},
        {"an element before", "element face 2\nproperty list uchar int i\n", xyz,
         "3 0 1 2\n1 7\n1 2 3\n4 5 6\n"},
        {"two rows share a line", "", xyz, "1 2 3 4 5 6\n7 8 9\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count in the header is taken from the line ends, less the two lines of face rows
        // where there are any. Two rows sharing a line break this rule, as that text has two line
        // ends but three rows, so the case states its own count.
        const std::size_t n =
            c.count != 0 ? c.count
                         : static_cast<std::size_t>(std::count(c.rows.begin(), c.rows.end(), '\n') -
                                                    (c.before.empty() ? 0 : 2));
        const std::string file = "ply\nformat ascii 1.0\n" + c.before + "element vertex " +
                                 std::to_string(n) + "\n" + c.props + "end_header\n" + c.rows;
        const auto raw = read_ply(bytes_of(file), "t.ply");
        // The loader's cuts make one part of these rows; parts of one or two rows and ranges of a
        // few bytes on three threads take them where a large file goes.
        for (const AsciiCuts cuts : {AsciiCuts{}, AsciiCuts{0, 1}, AsciiCuts{0, 2}}) {
            for (const std::int64_t budget : {0, 2}) {
                for (const auto layout : {CloudLayout::rows, CloudLayout::separate}) {
                    SCOPED_TRACE(testing::Message()
                                 << "parts of " << cuts.part_rows << " rows, budget " << budget);
                    // The target centre and the layout have to be the same in both calls, as each
                    // of them changes the output.
                    const LoadedCloud want = _finalize_cloud(
                        *raw, budget, std::array<double, 3>{1, 1, 1}, "PLY", layout);
                    const LoadedCloud got =
                        load_ply_bytes(bytes_of(file), "t.ply", budget,
                                       std::array<double, 3>{1, 1, 1}, layout, 3, cuts);
                    // The outputs of both layouts are compared each time, so one that a layout
                    // leaves empty has to be empty in both clouds.
                    EXPECT_TRUE(got.cloud.rows == want.cloud.rows);
                    EXPECT_TRUE(got.positions == want.positions);
                    EXPECT_TRUE(got.colours == want.colours);
                    EXPECT_EQ(got.radius, want.radius);
                    EXPECT_EQ(got.finite, want.finite);
                }
            }
            const std::vector<float> cut = all_xyz(*read_ply(bytes_of(file), "t.ply", 3, cuts));
            const std::vector<float> whole = all_xyz(*raw);  // NaN included: compared bitwise
            // The sizes are compared first, which keeps memcmp inside both buffers. Bits are
            // compared because NaN is not equal to itself, and == would fail on rows that match.
            EXPECT_TRUE(cut.size() == whole.size() &&
                        std::memcmp(cut.data(), whole.data(), cut.size() * sizeof(float)) == 0);
        }
    }
}

// The fields of a streamed load's rows, by row.
class FieldsSink final : public CloudRowSink {
  public:
    // Both vectors stay empty when the stream does not announce the field, which is what the cases
    // expect for a column they leave out.
    std::vector<std::uint16_t> intensity;
    std::vector<std::uint8_t> classification;
    // This has to run before rows, which copies into the vectors without growing them. The size is
    // the count of finite rows, so dropped rows leave no gaps.
    void begin(const StreamedCloudInfo& info) override {
        if (info.fields & FIELD_INTENSITY) intensity.resize(info.finite);
        if (info.fields & FIELD_CLASSIFICATION) classification.resize(info.finite);
    }
    // `first` is the place of the part's first row in the output, so parts may come in whatever
    // order. No lock is taken, which holds only while parts cover separate rows. A null pointer
    // means the part has no such field.
    void rows(unsigned, std::uint64_t first, std::size_t n, const float*, const float*,
              const std::uint16_t* i, const std::uint8_t* c) override {
        if (i != nullptr) std::copy_n(i, n, intensity.begin() + static_cast<std::ptrdiff_t>(first));
        if (c != nullptr)
            std::copy_n(c, n, classification.begin() + static_cast<std::ptrdiff_t>(first));
    }
};

// The intensity and the class reach the cloud through every read: ascii in parts and whole,
// binary rows of a fixed size and with lists, in both byte orders. Integers of up to 16 bits are
// scaled over their type's range, wider integers and floats over the values' own; class codes are
// rounded and cut to 0..255. A row that is not finite is dropped with its fields (the parts then
// select their rows again), a thinned load keeps the fields of the rows it keeps, and a streamed
// load (the hierarchy's build) hands out the same values.
TEST(PlyReader, IntensityAndClassTravelWithThePoints) {
    // A field's property line (empty: none) and its values, one a row.
    struct Column {
        // The text before the space is the PLY type, which also chooses how the values are written
        // in binary. There has to be one value for each of the kRows rows.
        std::string property;
        std::vector<double> values;
    };
    struct Case {
        std::string name;
        Column intensity, classes;
        std::vector<std::uint16_t> want_intensity;
        std::vector<std::uint8_t> want_class;
        bool not_finite = false;  // row 1's x is infinite
    };
    const double nan = std::nan("");
    // uchar is scaled by 65535 / 255 = 257, so 128 gives 32896. short is shifted first, so -32768
    // gives 0 and 0 gives 32768. The floats 0.5 to 1.5 are stretched over their own range: 0.75 is
    // a quarter of the way, 16383.75, rounded to 16384. NaN gives 0 and does not widen the range.
    // In the last case the dropped row holds the lowest value, 0; without it 10 would be the
    // minimum and give 0 instead of 32768.
    const Case cases[] = {
        {"ushort as stored",
         {"ushort intensity", {0, 1000, 65535, 7}},
         {"uchar classification", {2, 6, 255, 0}},
         {0, 1000, 65535, 7},
         {2, 6, 255, 0}},
        {"uchar over its range",
         {"uchar Intensity", {0, 1, 255, 128}},
         {},
         {0, 257, 65535, 32896},
         {}},
        {"short over its range",
         {"short intensity", {-32768, 0, 32767, -1}},
         {"char class", {-5, 9, 127, 3}},
         {0, 32768, 65535, 32767},
         {0, 9, 127, 3}},
        {"float over its values",
         {"float scalar_Intensity", {0.5, 1.5, 1.0, 0.75}},
         {},
         {0, 65535, 32768, 16384},
         {}},
        {"int over its values",
         {"int scalar_intensity", {-100, 100, 0, 50}},
         {},
         {0, 65535, 32768, 49151},
         {}},
        {"double classes rounded and cut",
         {},
         {"double scalar_Classification", {2.4, 2.6, -3, 300}},
         {},
         {2, 3, 0, 255}},
        {"NaN",
         {"double intensity", {nan, 2, 4, 3}},
         {"float class", {nan, 1, 1, 1}},
         {0, 0, 65535, 32768},
         {0, 1, 1, 1}},
        // The range is the element's: the dropped row's value is among it.
        {"a row not finite",
         {"float intensity", {10, 0, 20, 15}},
         {"uchar class", {1, 2, 3, 4}},
         {32768, 65535, 49151},
         {1, 3, 4},
         true},
    };
    // The header text below says "element vertex 4", and the columns hold four values, so the
    // three have to change together.
    constexpr int kRows = 4;
    for (const Case& c : cases) {
        for (const std::string format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
            for (const bool list : {false, true}) {
                SCOPED_TRACE(c.name + ", " + format + (list ? ", with a list" : ""));
                const bool big = format == "binary_big_endian";
                std::string file = "ply\n" + format_line(format) + "element vertex 4\n" + XYZ;
                // A list in the vertex element means that binary rows have no fixed size, which
                // sends the same values through another way of reading. It is declared straight
                // after z, so the loop writes its entries after k == 2, ahead of the fields.
                if (list) file += "property list uchar int extras\n";
                const auto type_of = [](const std::string& p) { return p.substr(0, p.find(' ')); };
                for (const Column* column : {&c.intensity, &c.classes})
                    if (!column->property.empty()) file += "property " + column->property + "\n";
                file += "end_header\n";
                for (int r = 0; r < kRows; ++r) {
                    std::vector<std::pair<std::string, double>> values = {
                        {"float", c.not_finite && r == 1 ? INFINITY : r},
                        {"float", 0},
                        {"float", 0}};
                    for (const Column* column : {&c.intensity, &c.classes})
                        if (!column->property.empty())
                            values.emplace_back(type_of(column->property), column->values[r]);
                    for (std::size_t k = 0; k < values.size(); ++k) {
                        if (format == "ascii") {
                            // fmt writes a whole double without a fraction, 255 and not 255.0,
                            // which matters because integer properties refuse "1.0". NaN and
                            // infinity come out as "nan" and "inf", which the ascii reader
                            // accepts.
                            file += fmt::format("{}{}", k ? " " : "", values[k].second);
                            if (k == 2 && list) file += " 2 5 6";
                        } else {
                            put_as(file, values[k].first, values[k].second, big);
                            if (k == 2 && list) {
                                put<std::uint8_t>(file, 1);
                                put<std::int32_t>(file, 5, big);
                            }
                        }
                    }
                    if (format == "ascii") file += "\n";
                }
                const auto raw = read_ply(bytes_of(file), "t.ply");
                // stream_point_cloud takes a path, so the same bytes are also written to disk. The
                // file has to stay until the stream has been read.
                const test::TempFile on_disk("t.ply", file);
                FieldsSink streamed;
                test::capture_log(
                    [&] { stream_point_cloud(on_disk.path(), std::nullopt, streamed); });
                EXPECT_EQ(streamed.intensity, c.want_intensity);
                EXPECT_EQ(streamed.classification, c.want_class);
                // The mask must name exactly the fields the header declares; a column left out of
                // the case must not show up as a field.
                EXPECT_EQ(raw->fields(),
                          (c.intensity.property.empty() ? 0u : FIELD_INTENSITY) |
                              (c.classes.property.empty() ? 0u : FIELD_CLASSIFICATION));
                // The whole element, and parts of one row (each its own range of values).
                for (const AsciiCuts cuts : {AsciiCuts{}, AsciiCuts{0, 1}}) {
                    const LoadedCloud got = load_ply_bytes(bytes_of(file), "t.ply", 0, std::nullopt,
                                                           CloudLayout::rows, 3, cuts);
                    EXPECT_EQ(std::vector<std::uint16_t>(got.attributes.intensity.begin(),
                                                         got.attributes.intensity.end()),
                              c.want_intensity);
                    EXPECT_EQ(std::vector<std::uint8_t>(got.attributes.classification.begin(),
                                                        got.attributes.classification.end()),
                              c.want_class);
                    // A budget of 2 leaves out some of the rows, and the fields have to follow the
                    // same choice as the points. The reference picks from the whole read.
                    const LoadedCloud thinned = load_ply_bytes(
                        bytes_of(file), "t.ply", 2, std::nullopt, CloudLayout::rows, 3, cuts);
                    const LoadedCloud want = _finalize_cloud(*raw, 2, std::nullopt, "PLY");
                    EXPECT_TRUE(thinned.cloud.rows == want.cloud.rows);
                    EXPECT_TRUE(thinned.attributes.intensity == want.attributes.intensity);
                    EXPECT_TRUE(thinned.attributes.classification ==
                                want.attributes.classification);
                }
            }
        }
    }
}

// A header that declares more rows than the bytes hold fails before anything of their size is
// allocated, whatever the format and row layout.
TEST(PlyReader, ForgedCountsFailInLittleMemory) {
    const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
    // Each body holds very little next to what its header claims: 12 bytes are one binary row
    // where 2000000000 are declared, which would need 24 GB. The 13 bytes of the third file are
    // one row with an empty list, 12 + 1. In the last one the 16 zero bytes are four empty lists
    // with uint counts, while the header announces 4000000000 faces.
    const std::string cases[] = {
        "ply\nformat binary_little_endian 1.0\nelement vertex 2000000000\n" + xyz + "end_header\n" +
            std::string(12, '\0'),
        "ply\nformat ascii 1.0\nelement vertex 2000000000\n" + xyz + "end_header\n1 2 3\n",
        "ply\nformat binary_big_endian 1.0\nelement vertex 2000000000\n" + xyz +
            "property list uchar int vertex_indices\nend_header\n" + std::string(13, '\0'),
        "ply\nformat binary_little_endian 1.0\nelement face 4000000000\n"
        "property list uint int vertex_indices\nelement vertex 1\n" +
            xyz + "end_header\n" + std::string(16, '\0'),
    };
    for (const std::string& file : cases) {
        bool failed = false;
        // The copy made by bytes_of counts towards the peak as well, which the limit of 1 MiB
        // easily allows for files this small. The Error is caught inside the lambda so that the
        // measurement can finish and return.
        const std::size_t peak = test::peak_heap_of([&] {
            try {
                read_ply(bytes_of(file), "forged.ply");
            } catch (const Error&) {
                failed = true;
            }
        });
        EXPECT_TRUE(failed) << file;
        EXPECT_LT(peak, 1u << 20) << file;
    }
}

// Every prefix of a small valid binary file is rejected with an ovr::Error; the whole file loads.
TEST(PlyReader, EveryTruncatedPrefixFailsCleanly) {
    for (const bool big : {false, true}) {
        // vertex is the last element, so a file one byte short already lacks part of a needed row.
        // With another element behind it, some prefixes would still load, because the data after
        // the vertex rows is not read.
        std::string file = std::string("ply\nformat ") +
                           (big ? "binary_big_endian" : "binary_little_endian") +
                           " 1.0\ncomment prefix test\nelement face 2\n"
                           "property list uchar int vertex_indices\n"
                           "element vertex 3\nproperty double x\nproperty double y\n"
                           "property double z\nproperty ushort red\nproperty ushort green\n"
                           "property ushort blue\nend_header\n";
        put<std::uint8_t>(file, 3);
        for (int v : {0, 1, 2}) put<std::int32_t>(file, v, big);
        put<std::uint8_t>(file, 2);
        for (int v : {2, 1}) put<std::int32_t>(file, v, big);
        // Each number encodes its place: 21 is row 2, column 1, and colour 1002 is row 1, column
        // 2. A shifted or swapped read can be told from the value. A vertex row takes 3 * 8 + 3 *
        // 2 = 30 bytes.
        for (int row = 0; row < 3; ++row) {
            for (int k = 0; k < 3; ++k) put<double>(file, row * 10 + k, big);
            for (int k = 0; k < 3; ++k)
                put<std::uint16_t>(file, static_cast<std::uint16_t>(1000 * row + k), big);
        }
        // The loop starts with the empty file and ends one byte short of the whole, so cuts fall
        // in the header, in list counts, in list entries and in the middle of single values.
        for (std::size_t n = 0; n < file.size(); ++n) {
            EXPECT_THROW(read_ply(test::prefix_of(file, n), "cut.ply"), Error) << "prefix " << n;
        }
        const auto raw = read_ply(bytes_of(file), "whole.ply");
        EXPECT_EQ(all_xyz(*raw), (std::vector<float>{0, 1, 2, 10, 11, 12, 20, 21, 22}));
        EXPECT_EQ(all_rgb(*raw), (std::vector<float>{0, 1, 2, 1000, 1001, 1002, 2000, 2001, 2002}));
    }
}

// Every prefix of a small ascii file (lists, CR LF, a second element) either loads or fails with
// an ovr::Error, each in an allocation of its exact size: no read past the end.
TEST(PlyReader, EveryAsciiPrefixLoadsOrFailsCleanly) {
    const std::string file =
        "ply\r\nformat ascii 1.0\r\nelement face 1\r\nproperty list uchar int idx\r\n"
        "element vertex 3\r\nproperty float x\r\nproperty double y\r\nproperty float z\r\n"
        "property uchar red\r\nproperty uchar green\r\nproperty uchar blue\r\nend_header\r\n"
        "3 0 1 2\r\n1.5 -2e3 +3 255 0 7\r\n 0.25\t1e-2 -0 1 2 3\r\n7 8 9 10 11 12";
    // The -0 in the second row is matched by 0 because == treats them as equal. The 1e-2 is read
    // from a double property and narrowed, which gives the same float as 0.01f.
    const std::vector<float> xyz{1.5f, -2000, 3, 0.25f, 0.01f, 0, 7, 8, 9};
    // Only the prefixes that end in the last value's digits hold every row; the last row's blue
    // is then 1 or 12.
    for (std::size_t n = 0; n < file.size(); ++n) {
        SCOPED_TRACE(n);
        try {
            const auto raw = read_ply(test::prefix_of(file, n), "cut.ply");
            // This line and the one in the catch split the prefixes between them: the one that
            // lacks just the last byte has to load, and the shorter ones have to fail.
            EXPECT_GE(n + 1, file.size());
            EXPECT_EQ(all_xyz(*raw), xyz);
            EXPECT_EQ(all_rgb(*raw), (std::vector<float>{255, 0, 7, 1, 2, 3, 10, 11, 1}));
        } catch (const Error& e) {
            EXPECT_LT(n + 1, file.size()) << e.what();
            // The rfind from position 0 is a prefix test: whatever the cut, the message has to
            // open with the name passed to read_ply.
            EXPECT_EQ(std::string(e.what()).rfind("cut.ply: ", 0), 0u) << e.what();
        }
    }
    const auto raw = read_ply(bytes_of(file), "whole.ply");
    EXPECT_EQ(all_xyz(*raw), xyz);
    EXPECT_EQ(all_rgb(*raw), (std::vector<float>{255, 0, 7, 1, 2, 3, 10, 11, 12}));
}

}  // namespace
}  // namespace ovr
