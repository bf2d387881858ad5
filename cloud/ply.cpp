// The PLY reader's entry points: the header read once, then the ascii parts, the ascii whole
// read or the binary read.
#include "cloud/ply.h"

#include <algorithm>

#include "base/log.h"
#include "cloud/finalize.h"
#include "cloud/mapped_file.h"
#include "cloud/ply_internal.h"

namespace ovr {
namespace {

PlyVertex _find_vertex(std::span<const std::uint8_t> bytes, std::string_view name) {
    PlyVertex v{parse_ply_header(bytes, name), 0, {}};
    const auto& elements = v.header.elements;
    const auto it = std::find_if(elements.begin(), elements.end(),
                                 [](const PlyElement& e) { return e.name == "vertex"; });
    if (it == elements.end()) _ply_fail(name, "no 'vertex' element in the header");
    v.index = static_cast<std::size_t>(it - elements.begin());
    v.layout = _ply_vertex_layout(*it, name);
    return v;
}

// `read_ply` of a file whose header was read into `v`.
std::unique_ptr<RawCloud> _read_ply(std::span<const std::uint8_t> bytes, std::string_view name,
                                    const PlyVertex& v, unsigned threads, const AsciiCuts& cuts) {
    if (v.header.format == PlyFormat::ascii) return _ply_read_ascii(bytes, name, v, threads, cuts);
    return _ply_read_binary(bytes, name, v);
}

// A PLY file's cloud; `file`, when given, holds `bytes`.
LoadedCloud _load_ply(std::span<const std::uint8_t> bytes, std::string_view name,
                      std::int64_t max_points, const OptionalCenter& target_center,
                      CloudLayout layout, unsigned threads, const AsciiCuts& cuts,
                      MappedFile* file) {
    const PlyVertex v = _find_vertex(bytes, name);
    if (const auto parts = _ply_ascii_parts(bytes, name, v, threads, cuts, file)) {
        try {
            return _finalize_parts(*parts, max_points, target_center, "PLY", layout);
        } catch (const RowsAreNotLines&) {
            // Rows that do not take a line each: the element is read whole below, from all of
            // the text again (the parts already parsed gave theirs back).
            if (file != nullptr) bytes = file->restore();
        }
    }
    const auto raw = _read_ply(bytes, name, v, threads, cuts);
    return _finalize_cloud(*raw, max_points, target_center, "PLY", layout);
}

}  // namespace

std::unique_ptr<RawCloud> read_ply(std::span<const std::uint8_t> bytes, std::string_view name,
                                   unsigned threads, const AsciiCuts& cuts) {
    return _read_ply(bytes, name, _find_vertex(bytes, name), threads, cuts);
}

LoadedCloud load_ply(const std::filesystem::path& path, std::int64_t max_points,
                     const OptionalCenter& target_center, CloudLayout layout) {
    log("Loading PLY: " + path.string());
    MappedFile file(path);
    return _load_ply(file.bytes(), path.string(), max_points, target_center, layout, 0, {}, &file);
}

LoadedCloud load_ply_bytes(std::span<const std::uint8_t> bytes, std::string_view name,
                           std::int64_t max_points, const OptionalCenter& target_center,
                           CloudLayout layout, unsigned threads, const AsciiCuts& cuts) {
    return _load_ply(bytes, name, max_points, target_center, layout, threads, cuts, nullptr);
}

}  // namespace ovr
