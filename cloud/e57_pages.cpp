// The paged layer of an E57 file: the header, and every page checked against its CRC-32C before
// any byte of it is used. Offsets written in the file are physical; the layers above read by
// logical offset, which skips the checksums.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "cloud/e57.h"
#include "cloud/e57_internal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OVR_CRC32C_SSE42 1
#include <nmmintrin.h>
#else
#define OVR_CRC32C_SSE42 0
#endif

namespace ovr {
namespace {

// The 8-byte signature, two 4-byte version numbers and four 8-byte fields: 8 + 8 + 32 = 48.
constexpr std::size_t HEADER_SIZE = 48;

// CRC-32C, eight bytes per step (the pages are checked as they are first read, so this runs once
// over every byte of the points).

struct CrcTables {
    // t[k][b] is what byte b adds to the CRC once k more bytes have followed it, so eight lookups
    // can be XORed together in one step.
    std::uint32_t t[8][256];
};

constexpr CrcTables _make_crc_tables() {
    CrcTables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // The polynomial is in bit-reversed form because the CRC takes the low bit of each byte
        // first; hence the right shifts.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        tables.t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            const std::uint32_t prev = tables.t[k - 1][i];
            // Moves the entry of the table before past one more zero byte.
            tables.t[k][i] = (prev >> 8) ^ tables.t[0][prev & 0xff];
        }
    }
    return tables;
}

constexpr CrcTables CRC_TABLES = _make_crc_tables();

}  // namespace

std::uint32_t _e57_crc32c_portable(std::span<const std::uint8_t> bytes) {
    const auto& t = CRC_TABLES.t;
    std::uint32_t crc = 0xffffffffu;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    while (n >= 8) {
        // The running CRC only reaches the first four bytes of a step. The byte at p has seven
        // more after it and so uses t[7]; the last one, p[7], uses t[0].
        const auto lo = crc ^ static_cast<std::uint32_t>(_e57_le(p, 4));
        const auto hi = static_cast<std::uint32_t>(_e57_le(p + 4, 4));
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    // Empty input gives 0, as the start value and this final inversion cancel out.
    return crc ^ 0xffffffffu;
}

#if OVR_CRC32C_SSE42
// SSE4.2's crc32 instruction computes this very polynomial, eight bytes at a time. Compiled for
// SSE4.2 whatever the build's target, and called only on processors that report it.
static __attribute__((target("sse4.2"))) std::uint32_t _crc32c_sse42(
    std::span<const std::uint8_t> bytes) {
    // Kept in 64 bits because the eight-byte instruction takes and returns that width; the CRC
    // itself is in the low 32.
    std::uint64_t crc = 0xffffffffu;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t v;
        // Copied rather than read through a cast pointer, since p need not be aligned to eight
        // bytes.
        std::memcpy(&v, p, 8);
        crc = _mm_crc32_u64(crc, v);
    }
    auto c = static_cast<std::uint32_t>(crc);
    for (; n > 0; ++p, --n) c = _mm_crc32_u8(c, *p);
    return c ^ 0xffffffffu;
}
#endif

namespace {

using CrcFunction = std::uint32_t (*)(std::span<const std::uint8_t>);

// Chosen once, at the first page checked.
CrcFunction _choose_crc32c() {
#if OVR_CRC32C_SSE42
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.2")) return _crc32c_sse42;
#endif
    return _e57_crc32c_portable;
}

}  // namespace

std::uint32_t e57_crc32c(std::span<const std::uint8_t> bytes) {
    // Initialising a local static is thread-safe, so threads checking their first pages together
    // still make one choice.
    static const CrcFunction crc = _choose_crc32c();
    return crc(bytes);
}

E57File::E57File(std::span<const std::uint8_t> bytes, std::string name)
    : bytes_(bytes), name_(std::move(name)) {
    auto fail = [&](const std::string& what) { throw Error(fmt::format("{}: {}", name_, what)); };
    if (bytes.size() < HEADER_SIZE) {
        fail(fmt::format("too short for an E57 file ({} bytes)", bytes.size()));
    }
    const std::uint8_t* h = bytes.data();
    if (std::memcmp(h, "ASTM-E57", 8) != 0) fail("not an E57 file (no ASTM-E57 signature)");
    const auto major = _e57_le(h + 8, 4);
    const auto minor = _e57_le(h + 12, 4);
    const auto physical_length = _e57_le(h + 16, 8);
    const auto xml_offset = _e57_le(h + 24, 8);
    const auto xml_length = _e57_le(h + 32, 8);
    page_size_ = _e57_le(h + 40, 8);
    if (major != 1) fail(fmt::format("unsupported E57 version {}.{}", major, minor));
    // At least 64 bytes keeps the 48-byte header and the 4-byte checksum within page 0, and
    // page_size_ - 4 above zero.
    if (page_size_ < 64 || page_size_ > (1u << 20) || page_size_ % 4 != 0) {
        fail(fmt::format("unsupported page size {}", page_size_));
    }
    // The first test also turns away a length of 0, so there is a page 0 to check below.
    if (physical_length < page_size_ || physical_length % page_size_ != 0) {
        fail(fmt::format("file length {} in the header is not a whole number of {}-byte pages",
                         physical_length, page_size_));
    }
    // Bytes beyond the header's length are accepted but belong to no page.
    if (physical_length > bytes.size()) {
        fail(fmt::format("file is truncated: {} bytes, its header says {}", bytes.size(),
                         physical_length));
    }
    page_count_ = physical_length / page_size_;
    // One flag per page, starting at 0: not yet checked.
    checked_ = std::make_unique<std::atomic<std::uint8_t>[]>(page_count_);
    // The header fields were read before their checksum could be, as the page size is one of them.
    // They are verified here, before the XML offset is followed.
    check_page(0);

    const std::uint64_t xml_start = to_logical(xml_offset, "XML section");
    // to_logical leaves xml_start inside the file, so the subtraction cannot wrap, whereas
    // xml_start + xml_length could. It also bounds the string allocated next.
    if (xml_length > logical_length() - xml_start) {
        fail(fmt::format("XML section at byte {} ({} bytes) runs past the end of the file",
                         xml_offset, xml_length));
    }
    std::string xml(xml_length, '\0');
    read_logical(xml_start, reinterpret_cast<std::uint8_t*>(xml.data()), xml.size());
    parse_xml(xml);
}

E57File::~E57File() = default;

// Threads may check the same page at once: both reach the same result. The flag guards no other
// data, so relaxed order is enough. A page that fails stays unmarked and throws again at the next
// read.
void E57File::check_page(std::uint64_t page) {
    if (checked_[page].load(std::memory_order_relaxed)) return;
    const std::uint8_t* p = bytes_.data() + page * page_size_;
    // The checksum is stored big-endian, unlike the header's numbers.
    const std::uint32_t stored = static_cast<std::uint32_t>(p[page_size_ - 4]) << 24 |
                                 static_cast<std::uint32_t>(p[page_size_ - 3]) << 16 |
                                 static_cast<std::uint32_t>(p[page_size_ - 2]) << 8 |
                                 static_cast<std::uint32_t>(p[page_size_ - 1]);
    if (e57_crc32c({p, page_size_ - 4}) != stored) {
        throw Error(fmt::format("{}: page {} at byte {}: CRC-32C mismatch", name_, page,
                                page * page_size_));
    }
    checked_[page].store(1, std::memory_order_relaxed);
}

// With 1024-byte pages, physical 2100 is byte 52 of page 2 and becomes 2 * 1020 + 52 = 2092.
// Offsets 1020 to 1023 of a page hold its checksum and have no logical counterpart.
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

// Returns the bytes from `logical` to the end of its page's payload, at least one, as a view into
// the file's bytes without copying. With 1024-byte pages, logical 2092 gives 968 bytes.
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
    // Testing n first keeps the subtraction from wrapping.
    if (n > logical_length() || logical > logical_length() - n) {
        throw Error(fmt::format("{}: read past the end of the file", name_));
    }
    while (n > 0) {
        // Each pass checks and copies from one page: 2000 bytes from logical 2092 come as 968,
        // 1020 and 12. If a later page fails, `out` already holds the earlier pieces.
        const auto run = logical_run(logical);
        const std::size_t take = std::min<std::size_t>(n, run.size());
        std::memcpy(out, run.data(), take);
        out += take;
        n -= take;
        logical += take;
    }
}

}  // namespace ovr
