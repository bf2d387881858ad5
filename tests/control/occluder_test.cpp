// Occluder messages parsed without sockets, and how they merge into the pending packet.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/occluder.h"
#include "control/state.h"

namespace ovr {
namespace {

// Builds messages byte by byte, little-endian.
struct Msg {
    // Holds only the payload; the 8-byte header is added by framed(), so its byte count can be
    // taken from this size.
    std::vector<std::byte> bytes;
    // The argument's type decides how many bytes are written, which is why callers spell it out: a
    // key passed as plain 3 would be an int of 4 bytes instead of 8 and would shift everything
    // after it.
    template <class T>
    Msg& put(T v) {
        const auto* p = reinterpret_cast<const std::byte*>(&v);
        bytes.insert(bytes.end(), p, p + sizeof v);
        return *this;
    }
    Msg& raw(std::string_view s) {
        for (char c : s) bytes.push_back(static_cast<std::byte>(c));
        return *this;
    }
    // Writes a rising run, so the front value tells which record the data came from and the back
    // value shows that the run is complete: floats(36, 1.0f) goes from 1 to 36.
    Msg& floats(std::size_t n, float first = 0.0f) {
        for (std::size_t i = 0; i < n; ++i) put(first + static_cast<float>(i));
        return *this;
    }
    // One record is an 8-byte key, a 4-byte float count and the floats, so 9 floats take 12 + 36 =
    // 48 bytes and an empty chunk takes 12.
    Msg& chunk(std::uint64_t key, std::uint32_t count, float first = 0.0f) {
        return put(key).put(count).floats(count, first);
    }
    // Header with the byte count of everything put so far.
    std::vector<std::byte> framed(std::string_view magic) const {
        // Built in a second Msg so that this one stays unchanged and can be framed again under
        // another magic.
        Msg m;
        m.raw(magic).put(static_cast<std::uint32_t>(bytes.size()));
        m.bytes.insert(m.bytes.end(), bytes.begin(), bytes.end());
        return m.bytes;
    }
};

// The leading chunk count comes from the list itself, so it always agrees with the records; tests
// that need a mismatch put the count by hand. Every chunk's floats start again at `first`.
std::vector<std::byte> chunks_message(
    std::string_view magic, std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> chunks,
    float first = 0.0f) {
    Msg m;
    m.put(static_cast<std::uint32_t>(chunks.size()));
    for (auto [key, count] : chunks) m.chunk(key, count, first);
    return m.framed(magic);
}

// Only Error is caught, so any other exception type fails the test instead of passing as a
// message. The fixed text at the end turns a missing throw into a readable mismatch.
std::string error_of(const std::vector<std::byte>& message) {
    try {
        parse_occluder_message(message);
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(OccluderParse, ValidMessages) {
    {
        // A triangle is 9 floats, so 36 floats give 4 triangles, and the mesh is stored under key
        // 0.
        const auto m = parse_occluder_message(Msg().floats(36, 1.0f).framed("OCM1"));
        EXPECT_TRUE(m.legacy);
        EXPECT_EQ(m.mode, OccluderMode::reset);
        EXPECT_EQ(m.triangle_count(), 4u);
        ASSERT_EQ(m.chunks.size(), 1u);
        const auto& v = *m.chunks.at(0);
        ASSERT_EQ(v.size(), 36u);
        EXPECT_EQ(v.front(), 1.0f);
        EXPECT_EQ(v.back(), 36.0f);
    }
    {  // a byte count of 0 is an empty mesh: a reset with one empty chunk 0
        const auto m = parse_occluder_message(Msg().framed("OCM1"));
        EXPECT_EQ(m.mode, OccluderMode::reset);
        ASSERT_EQ(m.chunks.size(), 1u);
        EXPECT_TRUE(m.chunks.at(0)->empty());
    }
    {  // a reset with no chunks removes every occluder
        const auto m = parse_occluder_message(chunks_message("OCR2", {}));
        EXPECT_FALSE(m.legacy);
        EXPECT_EQ(m.mode, OccluderMode::reset);
        EXPECT_TRUE(m.chunks.empty());
    }
    {  // a chunk with no floats in an update removes that chunk; the largest key survives
        const auto m = parse_occluder_message(chunks_message("OCU2", {{UINT64_MAX, 0}, {5, 18}}));
        EXPECT_EQ(m.mode, OccluderMode::patch);
        EXPECT_EQ(m.chunk_count, 2u);
        EXPECT_TRUE(m.chunks.at(UINT64_MAX)->empty());
        EXPECT_EQ(m.chunks.at(5)->size(), 18u);
        EXPECT_EQ(m.triangle_count(), 2u);
    }
    {  // the same key twice: the later record wins, the chunk count stays as read
        Msg p;
        p.put(std::uint32_t{2}).chunk(7, 9, 100.0f).chunk(7, 18, 200.0f);
        const auto m = parse_occluder_message(p.framed("OCU2"));
        EXPECT_EQ(m.chunk_count, 2u);
        ASSERT_EQ(m.chunks.size(), 1u);
        EXPECT_EQ(m.chunks.at(7)->size(), 18u);
        EXPECT_EQ(m.chunks.at(7)->front(), 200.0f);
        // Only the surviving record counts: 18 / 9 = 2 triangles, where both records together
        // would give 3.
        EXPECT_EQ(m.triangle_count(), 2u);
    }
    {  // bytes after the last record inside the payload are ignored, as are bytes after the payload
        Msg p;
        // The extra text is put before framing, so the announced byte count covers it; the 0xAA
        // byte is appended after framing and lies beyond that count.
        p.put(std::uint32_t{1}).chunk(1, 9).raw("trailing");
        auto bytes = p.framed("OCR2");
        bytes.push_back(std::byte{0xAA});
        EXPECT_EQ(parse_occluder_message(bytes).chunks.at(1)->size(), 9u);
    }
}

TEST(OccluderParse, ErrorsCarryTheirExactTexts) {
    struct Case {
        const char* name;
        std::vector<std::byte> message;
        std::string error;
    };
    Msg two_heads;
    // Announces two records but holds one, so the payload ends where the second record's header
    // should start.
    two_heads.put(std::uint32_t{2}).chunk(1, 9);
    Msg short_data;
    // Eight floats are 32 bytes where the record announces 36.
    short_data.put(std::uint32_t{1}).put(std::uint64_t{3}).put(std::uint32_t{9}).floats(8);
    Msg huge_count;  // F = 2^32 - 1: 4F does not fit in 32 bits
    // The floats start at payload offset 16. In 32 bits 4F wraps to 4294967292, and adding 16
    // wraps again to 12, which would seem to fit in this 52-byte payload. The count is not a
    // multiple of 9 either, so the expected text also fixes that the length is checked first.
    huge_count.put(std::uint32_t{1}).put(std::uint64_t{3}).put(std::uint32_t{0xFFFFFFFF}).floats(9);
    Msg six;
    six.raw("abcdef");
    // The header still announces 36 payload bytes after the last one is cut off.
    auto announced_more = Msg().floats(9).framed("OCM1");
    announced_more.resize(announced_more.size() - 1);

    // Thirty-five floats are 140 bytes, which passes the check by 4 and reaches the one by 9. The
    // control-byte literal is split because D is a hex digit and would otherwise join the \x01
    // escape. Expected magics are raw strings: their backslashes are printed characters.
    const std::vector<Case> cases = {
        {"35 floats", Msg().floats(35).framed("OCM1"),
         "occluder float count 35 not divisible by 9"},
        {"byte count 6", six.framed("OCM1"), "occluder byte count 6 not divisible by 4"},
        {"chunk payload of 3 bytes", Msg().raw("abc").framed("OCR2"), "chunk payload too short"},
        {"count 2, one record", two_heads.framed("OCR2"), "truncated chunk header"},
        {"9 floats announced, 8 sent", short_data.framed("OCU2"), "truncated chunk data"},
        {"float count beyond the payload", huge_count.framed("OCU2"), "truncated chunk data"},
        {"float count 10", chunks_message("OCU2", {{7, 10}}), "chunk 7 float count invalid: 10"},
        {"float count 1, largest key", chunks_message("OCR2", {{UINT64_MAX, 1}}),
         "chunk 18446744073709551615 float count invalid: 1"},
        {"magic ABCD", Msg().floats(9).framed("ABCD"), "bad occluder magic: b'ABCD'"},
        {"magic with a control byte",
         Msg().framed(std::string_view("AB\x01"
                                       "D",
                                       4)),
         R"(bad occluder magic: b'AB\x01D')"},
        {"magic with quote, backslash, high byte", Msg().framed(std::string_view("'\\\xff\n", 4)),
         R"(bad occluder magic: b'\'\\\xff\n')"},
        {"lower-case magic", Msg().framed("ocm1"), "bad occluder magic: b'ocm1'"},
        {"payload shorter than announced", announced_more,
         "socket closed while receiving occluder"},
        {"header cut short", Msg().raw("OCM1").put(std::uint16_t{0}).bytes,
         "socket closed while receiving occluder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.message), c.error);
    }
}

// The payload is 4 + 48 + 12 + 84 = 148 bytes, and each shorter length from 0 to 147 must throw.
// Lengths 52 and 64 end exactly between records, so there only the announced count of three shows
// that something is missing.
TEST(OccluderParse, EveryTruncatedPayloadFailsCleanly) {
    Msg p;
    p.put(std::uint32_t{3}).chunk(1, 9).chunk(2, 0).chunk(3, 18);
    for (const char* magic : {"OCR2", "OCU2"}) {
        const auto full = p.framed(magic);
        const OccluderHeader header = parse_occluder_header(std::span(full).first<8>());
        const auto payload = std::span(full).subspan(8);
        // The uncut payload must parse, otherwise the throws below would prove nothing about the
        // cuts.
        EXPECT_NO_THROW(parse_occluder_payload(header, payload));
        for (std::size_t n = 0; n < payload.size(); ++n) {
            SCOPED_TRACE(n);
            EXPECT_THROW(parse_occluder_payload(header, payload.first(n)), Error);
        }
    }
}

OccluderMessage message(std::string_view magic,
                        std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> chunks,
                        float first = 0.0f) {
    return parse_occluder_message(chunks_message(magic, chunks, first));
}

TEST(OccluderMerge, SequencesBeforeTheMainLoopTakesThePacket) {
    {  // two updates: one patch with the keys of both, the later winning; revision +2
        State s;
        EXPECT_EQ(merge_occluder_message(s, message("OCU2", {{1, 9}, {2, 9}}, 10.0f)), 1);
        // Chunk 2 is in both updates and must end with the later 18 floats. The empty chunk 3 must
        // stay in the packet as an entry, since that entry is what carries the removal.
        EXPECT_EQ(merge_occluder_message(s, message("OCU2", {{2, 18}, {3, 0}}, 20.0f)), 2);
        const Snapshot snap = take_snapshot(s);
        EXPECT_EQ(snap.occluder_revision, 2);
        ASSERT_TRUE(snap.occluder_packet);
        EXPECT_EQ(snap.occluder_packet->mode, OccluderMode::patch);
        const auto& c = snap.occluder_packet->chunks;
        ASSERT_EQ(c.size(), 3u);
        EXPECT_EQ(c.at(1)->front(), 10.0f);
        EXPECT_EQ(c.at(2)->size(), 18u);
        EXPECT_EQ(c.at(2)->front(), 20.0f);
        EXPECT_TRUE(c.at(3)->empty());
        // Taken: the next update starts a fresh patch.
        merge_occluder_message(s, message("OCU2", {{9, 9}}));
        const Snapshot next = take_snapshot(s);
        EXPECT_EQ(next.occluder_packet->mode, OccluderMode::patch);
        EXPECT_EQ(next.occluder_packet->chunks.size(), 1u);
        // Taking the packet does not restart the revision; it goes on from 2 to 3.
        EXPECT_EQ(next.occluder_revision, 3);
    }
    {  // a reset after a pending patch discards the patch
        State s;
        merge_occluder_message(s, message("OCU2", {{1, 9}}));
        merge_occluder_message(s, message("OCR2", {{5, 9}}));
        const auto packet = take_snapshot(s).occluder_packet;
        EXPECT_EQ(packet->mode, OccluderMode::reset);
        ASSERT_EQ(packet->chunks.size(), 1u);
        EXPECT_TRUE(packet->chunks.count(5));
    }
    {  // an update after a pending reset joins the reset; a legacy mesh replaces all by chunk 0
        State s;
        merge_occluder_message(s, message("OCR2", {{1, 9}, {2, 9}}, 1.0f));
        // The mode must stay reset, or chunks from before the reset would not be dropped. Chunk 2
        // is overwritten with an empty one rather than erased, so keys 1, 2 and 3 are all present.
        merge_occluder_message(s, message("OCU2", {{2, 0}, {3, 9}}));
        auto packet = take_snapshot(s).occluder_packet;
        EXPECT_EQ(packet->mode, OccluderMode::reset);
        EXPECT_EQ(packet->chunks.size(), 3u);
        EXPECT_TRUE(packet->chunks.at(2)->empty());

        // The snapshot above emptied the pending packet, so this starts a new patch, which the
        // legacy mesh then has to discard along with chunk 4.
        merge_occluder_message(s, message("OCU2", {{4, 9}}));
        merge_occluder_message(s, parse_occluder_message(Msg().floats(9).framed("OCM1")));
        packet = take_snapshot(s).occluder_packet;
        EXPECT_EQ(packet->mode, OccluderMode::reset);
        ASSERT_EQ(packet->chunks.size(), 1u);
        EXPECT_TRUE(packet->chunks.count(0));
    }
}

TEST(OccluderMerge, VertexDataIsHandedOverNotCopied) {
    State s;
    OccluderMessage first = message("OCR2", {{1, 9}});
    // The address is noted before the move, as `first` must not be relied on afterwards. Finding
    // the same address in the final packet shows that neither the first merge, the second one
    // joining it, nor the snapshot reallocated the vertices.
    const float* data = first.chunks.at(1)->data();
    merge_occluder_message(s, std::move(first));
    merge_occluder_message(s, message("OCU2", {{2, 9}}));
    const auto packet = take_snapshot(s).occluder_packet;
    EXPECT_EQ(packet->chunks.at(1)->data(), data);
}

}  // namespace
}  // namespace ovr
