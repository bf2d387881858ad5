// Small E57 files built in code: fields as bit-packed or raw bytestreams, scans of them, and the
// paged file with its checksums, for the reader's tests and the whole-process ones.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cloud/e57.h"

namespace ovr::test {

using Bytes = std::vector<std::uint8_t>;

// Values bit-packed least-significant bit first, `bits` bits each.
inline Bytes pack(const std::vector<std::uint64_t>& values, unsigned bits) {
    // Rounds up to whole bytes: 37 values of 19 bits are 703 bits, so 88 bytes. The zero fill
    // matters because the loop below only sets bits.
    Bytes out((values.size() * bits + 7) / 8, 0);
    std::size_t bit = 0;
    for (std::uint64_t v : values) {
        // `bit` runs on from one value to the next, so values straddle bytes: {1, 7} at 3 bits
        // sets bits 0, 3, 4 and 5, giving 0x39. Bits of a value above `bits` are dropped.
        for (unsigned k = 0; k < bits; ++k, ++bit) {
            if ((v >> k) & 1) out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        }
    }
    return out;
}

template <class T>
Bytes raw(const std::vector<T>& values) {
    // Copies the values in host byte order, so the result is the little-endian stream E57 expects
    // only on a little-endian machine.
    Bytes out(values.size() * sizeof(T));
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::memcpy(out.data() + i * sizeof(T), &values[i], sizeof(T));
    }
    return out;
}

// Nothing ties the two members together: a stream too short for the record count is how tests
// provoke read errors.
struct Field {
    std::string xml;  // the prototype element
    Bytes bytes;      // its bytestream
};

inline Field f32(const std::string& name, const std::vector<float>& v) {
    return {"<" + name + " type=\"Float\" precision=\"single\"/>", raw(v)};
}
inline Field f64(const std::string& name, const std::vector<double>& v) {
    // With no precision attribute an E57 Float is a double, hence eight bytes per value.
    return {"<" + name + " type=\"Float\"/>", raw(v)};
}
// An Integer field 0..255 holding `v`.
inline Field u8(const std::string& name, const std::vector<std::uint64_t>& v) {
    return {"<" + name + " type=\"Integer\" minimum=\"0\" maximum=\"255\"/>", pack(v, 8)};
}

struct Scan {
    std::uint64_t records = 0;
    std::vector<Field> fields;
    // Pasted unchanged before the points element, so it can also carry other scan children such as
    // intensityLimits.
    std::string pose_xml;
    int packets = 1;  // each bytestream is cut into this many nearly equal parts, one per packet
};

inline void put_le(Bytes& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Each 1020 payload bytes are followed by a 4-byte checksum, so logical 1020 maps to 1024 and 2050
// to 2058.
inline std::uint64_t physical(std::uint64_t logical) {
    return logical / 1020 * 1024 + logical % 1020;
}

// A whole E57 file with 1024-byte pages: header, one CompressedVector section per scan (its data
// packets with an empty packet between them and an index packet after them), then the XML.
inline Bytes make_e57(const std::vector<Scan>& scans) {
    // Room for the file header, filled in last because it holds sizes and offsets known only then.
    Bytes logical(48, 0);
    std::string data3d;
    for (const Scan& scan : scans) {
        const std::uint64_t start = logical.size();
        Bytes packets;
        for (int p = 0; p < scan.packets; ++p) {
            if (p > 0) put_le(packets, 0x00070002, 8);  // an empty packet, 8 bytes
            Bytes packet = {1, 0, 0, 0};
            put_le(packet, scan.fields.size(), 2);
            std::vector<std::pair<std::size_t, std::size_t>> parts;
            for (const Field& f : scan.fields) {
                // Each part starts where the previous one ended, so no byte is lost: 88 bytes in
                // three packets split at 29 and 58, even in mid-value.
                const std::size_t a = f.bytes.size() * p / scan.packets;
                const std::size_t b = f.bytes.size() * (p + 1) / scan.packets;
                parts.emplace_back(a, b);
                // All lengths precede the first stream's bytes, hence two loops. Each has 16 bits,
                // so large scans need more packets.
                put_le(packet, b - a, 2);
            }
            for (std::size_t i = 0; i < scan.fields.size(); ++i) {
                packet.insert(packet.end(), scan.fields[i].bytes.begin() + parts[i].first,
                              scan.fields[i].bytes.begin() + parts[i].second);
            }
            while (packet.size() % 4 != 0) packet.push_back(0);
            // The length is stored minus one and includes the padding, so it can be set only now.
            packet[2] = static_cast<std::uint8_t>((packet.size() - 1) & 0xff);
            packet[3] = static_cast<std::uint8_t>((packet.size() - 1) >> 8);
            packets.insert(packets.end(), packet.begin(), packet.end());
        }
        Bytes index = {0, 0, 15, 0};
        index.resize(16, 0);
        packets.insert(packets.end(), index.begin(), index.end());

        Bytes header = {1, 0, 0, 0, 0, 0, 0, 0};
        // The length counts this 32-byte header too: one record of three floats gives 32 + 24 + 16
        // = 72.
        put_le(header, 32 + packets.size(), 8);
        put_le(header, physical(start + 32), 8);
        put_le(header, 0, 8);
        logical.insert(logical.end(), header.begin(), header.end());
        logical.insert(logical.end(), packets.begin(), packets.end());

        data3d += "<vectorChild type=\"Structure\">" + scan.pose_xml +
                  "<points type=\"CompressedVector\" fileOffset=\"" +
                  std::to_string(physical(start)) + "\" recordCount=\"" +
                  std::to_string(scan.records) + "\"><prototype type=\"Structure\">";
        for (const Field& f : scan.fields) data3d += f.xml;
        data3d += "</prototype><codecs type=\"Vector\"/></points></vectorChild>";
    }
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<e57Root type=\"Structure\" "
        "xmlns=\"http://www.astm.org/COMMIT/E57/2010-e57-v1.0\">"
        "<formatName type=\"String\"><![CDATA[ASTM E57 3D Imaging Data File]]></formatName>"
        "<data3D type=\"Vector\">" +
        data3d + "</data3D></e57Root>";
    // Taken before the XML is appended; the header needs it as a physical offset.
    const std::uint64_t xml_start = logical.size();
    logical.insert(logical.end(), xml.begin(), xml.end());
    const std::uint64_t pages = (logical.size() + 1019) / 1020;
    logical.resize(pages * 1020, 0);

    Bytes head = {'A', 'S', 'T', 'M', '-', 'E', '5', '7'};
    put_le(head, 1, 4);
    put_le(head, 0, 4);
    // The file length counts checksums, whereas the XML length below does not.
    put_le(head, pages * 1024, 8);
    put_le(head, physical(xml_start), 8);
    put_le(head, xml.size(), 8);
    put_le(head, 1024, 8);
    // Must precede the checksum loop, since page 0 covers the header.
    std::copy(head.begin(), head.end(), logical.begin());

    Bytes file;
    for (std::uint64_t p = 0; p < pages; ++p) {
        const auto* page = logical.data() + p * 1020;
        file.insert(file.end(), page, page + 1020);
        const std::uint32_t crc = e57_crc32c({page, 1020});
        // The checksum goes most significant byte first, unlike the other numbers here.
        for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<std::uint8_t>(crc >> s));
    }
    return file;
}

inline Scan xyz_scan(const std::vector<float>& x, const std::vector<float>& y,
                     const std::vector<float>& z) {
    // The record count comes from x alone, so a shorter y or z makes a scan whose data ends early.
    return {x.size(), {f32("cartesianX", x), f32("cartesianY", y), f32("cartesianZ", z)}, "", 1};
}

}  // namespace ovr::test
