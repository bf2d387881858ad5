// Small COPC files built in code, for the hierarchy's rules and damaged hierarchies: every node
// holds one point, which a layered LAZ chunk stores raw (no arithmetic coding needed).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cloud/copc.h"

namespace ovr::test {

struct CopcFixtureNode {
    CopcKey key;
    std::array<std::int32_t, 3> raw{};  // scale 0.01, offset 0
    std::array<std::uint16_t, 3> rgb{};
    std::uint16_t intensity = 0;
    std::uint8_t classification = 0;
};

struct CopcFixture {
    std::string bytes;
    std::size_t info_at = 0;            // the copc info record's payload
    std::size_t root_page_at = 0;       //
    std::vector<std::size_t> entry_at;  // node i's hierarchy entry
    std::vector<std::size_t> chunk_at;  // node i's chunk
    // Pointer entries (point count -1) of the root page, by the key of the page they point at.
    std::map<std::string, std::size_t> pointer_at;
};

template <class T>
void put_at(std::string& s, std::size_t at, T v) {
    std::memcpy(s.data() + at, &v, sizeof v);
}

// A LAS 1.4 point format 7 file: header, the copc info record (root cube centred on the origin,
// half size 100, root spacing `spacing`), the LASzip VLR (layered POINT14 and RGB14), the nodes'
// chunks in the order given, an empty LAZ chunk table, and the hierarchy as an EVLR. Nodes of level
// `page_level` and below go to pages of their own, one for each node of that level, pointed at from
// the root page (-1: one page for all).
inline CopcFixture make_copc(const std::vector<CopcFixtureNode>& nodes, int page_level = -1,
                             double spacing = 10.0) {
    constexpr std::size_t HEADER = 375, VLR = 54, INFO = 160, LASZIP = 34 + 12, RECORD = 36;
    constexpr std::size_t CHUNK = RECORD + 4 + 9 * 4 + 4;  // raw point, count, layer sizes
    CopcFixture f;
    std::string& s = f.bytes;
    const std::size_t points_at = HEADER + 2 * VLR + INFO + LASZIP;
    s.assign(points_at + 8 + CHUNK * nodes.size() + 8, '\0');
    std::memcpy(s.data(), "LASF", 4);
    s[24] = 1;
    s[25] = 4;
    put_at(s, 94, std::uint16_t{HEADER});
    put_at(s, 96, static_cast<std::uint32_t>(points_at));
    put_at(s, 100, std::uint32_t{2});
    s[104] = static_cast<char>(7 | 0x80);
    put_at(s, 105, static_cast<std::uint16_t>(RECORD));
    for (int k = 0; k < 3; ++k) put_at(s, 131 + 8 * k, 0.01);
    put_at(s, 247, static_cast<std::uint64_t>(nodes.size()));
    // The header's bounds: those of every point, as COPC writers give them.
    for (int k = 0; k < 3 && !nodes.empty(); ++k) {
        std::int32_t lo = nodes[0].raw[k], hi = lo;
        for (const CopcFixtureNode& n : nodes) {
            lo = std::min(lo, n.raw[k]);
            hi = std::max(hi, n.raw[k]);
        }
        put_at(s, 179 + 16 * k, hi * 0.01);
        put_at(s, 187 + 16 * k, lo * 0.01);
    }

    // The copc info record, then the LASzip VLR.
    std::size_t at = HEADER;
    std::memcpy(s.data() + at + 2, "copc", 4);
    put_at(s, at + 18, std::uint16_t{1});
    put_at(s, at + 20, static_cast<std::uint16_t>(INFO));
    f.info_at = at + VLR;
    put_at(s, f.info_at + 24, 100.0);
    put_at(s, f.info_at + 32, spacing);
    at = f.info_at + INFO;
    std::memcpy(s.data() + at + 2, "laszip encoded", 14);
    put_at(s, at + 18, std::uint16_t{22204});
    put_at(s, at + 20, static_cast<std::uint16_t>(LASZIP));
    const std::size_t lz = at + VLR;
    put_at(s, lz, std::uint16_t{3});
    s[lz + 4] = 3;
    put_at(s, lz + 12, std::uint32_t{0xFFFFFFFFu});
    put_at(s, lz + 16, std::int64_t{-1});
    put_at(s, lz + 24, std::int64_t{-1});
    put_at(s, lz + 32, std::uint16_t{2});
    const std::uint16_t items[] = {10, 30, 3, 11, 6, 3};
    std::memcpy(s.data() + lz + 34, items, sizeof items);

    // One chunk a node: the point raw, a point count of 1, nine POINT14 and one RGB14 layer
    // sizes of 0.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::size_t c = points_at + 8 + CHUNK * i;
        f.chunk_at.push_back(c);
        for (int k = 0; k < 3; ++k) put_at(s, c + 4 * k, nodes[i].raw[k]);
        put_at(s, c + 12, nodes[i].intensity);
        s[c + 14] = 0x11;  // return 1 of 1
        s[c + 16] = static_cast<char>(nodes[i].classification);
        for (int k = 0; k < 3; ++k) put_at(s, c + 30 + 2 * k, nodes[i].rgb[k]);
        put_at(s, c + RECORD, std::uint32_t{1});
    }
    const std::size_t table = points_at + 8 + CHUNK * nodes.size();
    put_at(s, points_at, static_cast<std::uint64_t>(table));

    // The pages: the root page's entries first, then one page for each node of page_level.
    auto ancestor_at = [&](const CopcKey& k) {
        const int up = k.d - page_level;
        return CopcKey{page_level, k.x >> up, k.y >> up, k.z >> up};
    };
    std::vector<std::vector<std::size_t>> pages(1);
    std::vector<CopcKey> page_keys{CopcKey{}};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::size_t p = 0;
        if (page_level >= 0 && nodes[i].key.d >= page_level) {
            const CopcKey a = ancestor_at(nodes[i].key);
            for (p = 1; p < page_keys.size() && !(page_keys[p] == a); ++p) {
            }
            if (p == page_keys.size()) {
                page_keys.push_back(a);
                pages.emplace_back();
            }
        }
        pages[p].push_back(i);
    }
    const std::size_t pointers = pages.size() - 1;
    const std::size_t evlr = s.size();
    s.append(60, '\0');
    std::memcpy(s.data() + evlr + 2, "copc", 4);
    put_at(s, evlr + 18, std::uint16_t{1000});
    put_at(s, 235, static_cast<std::uint64_t>(evlr));
    put_at(s, 243, std::uint32_t{1});
    f.root_page_at = s.size();
    f.entry_at.resize(nodes.size());
    std::vector<std::size_t> page_at(pages.size());
    std::size_t next = f.root_page_at + 32 * (pages[0].size() + pointers);
    for (std::size_t p = 1; p < pages.size(); ++p) {
        page_at[p] = next;
        next += 32 * pages[p].size();
    }
    s.resize(next, '\0');
    auto entry = [&](std::size_t e, const CopcKey& k, std::uint64_t offset, std::int32_t size,
                     std::int32_t count) {
        put_at(s, e, k.d);
        put_at(s, e + 4, k.x);
        put_at(s, e + 8, k.y);
        put_at(s, e + 12, k.z);
        put_at(s, e + 16, offset);
        put_at(s, e + 24, size);
        put_at(s, e + 28, count);
    };
    for (std::size_t p = 0; p < pages.size(); ++p) {
        std::size_t e = p == 0 ? f.root_page_at : page_at[p];
        for (const std::size_t i : pages[p]) {
            f.entry_at[i] = e;
            entry(e, nodes[i].key, f.chunk_at[i], static_cast<std::int32_t>(CHUNK), 1);
            e += 32;
        }
        if (p == 0)
            for (std::size_t q = 1; q < pages.size(); ++q, e += 32) {
                f.pointer_at[copc_key_name(page_keys[q])] = e;
                entry(e, page_keys[q], page_at[q], static_cast<std::int32_t>(32 * pages[q].size()),
                      -1);
            }
    }
    put_at(s, evlr + 20, static_cast<std::uint64_t>(s.size() - evlr - 60));
    put_at(s, f.info_at + 40, static_cast<std::uint64_t>(f.root_page_at));
    put_at(s, f.info_at + 48, static_cast<std::uint64_t>(32 * (pages[0].size() + pointers)));
    return f;
}

// Every node of a full octree down to `levels` - 1, each one point at its cell's centre.
inline std::vector<CopcFixtureNode> full_octree(int levels) {
    std::vector<CopcFixtureNode> nodes;
    for (int d = 0; d < levels; ++d) {
        const int n = 1 << d;
        for (int x = 0; x < n; ++x)
            for (int y = 0; y < n; ++y)
                for (int z = 0; z < n; ++z) {
                    // Cell centres in hundredths: -100 + (i + 0.5) * 200 / n metres.
                    auto at = [&](int i) {
                        return static_cast<std::int32_t>(-10000 + (2 * i + 1) * 10000 / n);
                    };
                    nodes.push_back({{d, x, y, z}, {at(x), at(y), at(z)}, {1, 2, 3}});
                }
    }
    return nodes;
}

// A flat quadtree in the plane z = 0 down to `levels` - 1: at level d, one point at the centre of
// each of the 2^d x 2^d cells, in the cubes of the middle layer (z cell 2^(d-1)). The points of a
// level lie 200 / 2^d m apart, which is the spacing the info record gives with `spacing` 200.
inline std::vector<CopcFixtureNode> flat_quadtree(int levels) {
    std::vector<CopcFixtureNode> nodes;
    for (int d = 0; d < levels; ++d) {
        const int n = 1 << d;
        for (int x = 0; x < n; ++x)
            for (int y = 0; y < n; ++y) {
                auto at = [&](int i) {
                    return static_cast<std::int32_t>(-10000 + (2 * i + 1) * 10000 / n);
                };
                nodes.push_back(
                    {{d, x, y, n / 2},
                     {at(x), at(y), 0},
                     {static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), 7}});
            }
    }
    return nodes;
}

}  // namespace ovr::test
