// Choosing the reader by the file's extension.
#include <algorithm>
#include <string>

#include "base/error.h"
#include "cloud/cloud.h"
#include "cloud/finalize.h"
#include "cloud/las.h"
#include "cloud/progress.h"

namespace ovr {

// Chooses a point cloud reader from the file name's extension alone; the file's content is not
// looked at here. Loading and streaming both reduce the path to a lower-case extension, reject
// what no reader takes, and then run the same dispatch inside a progress scope. Streaming differs
// in that it also puts a sink in scope and hands back just the radius.
std::string point_cloud_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file and a trailing one has nothing after it, so ".ply" and
    // "scan." both give "", while "a.b.LAZ" gives ".laz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
        // Only ASCII letters change, whatever the locale; other bytes of the name pass through.
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return ext;
}

// Expects the dot and lower case. An extension added here needs its own branch in
// _load_by_extension, or it goes to the E57 reader.
bool readable_point_cloud_extension(const std::string& ext) {
    return ext == ".ply" || ext == ".las" || ext == ".laz" || ext == ".e57";
}

namespace {

[[noreturn]] void _throw_unsupported(const std::filesystem::path& path, const std::string& ext) {
    // The file comes first, as in every reader's errors; a name without an extension says so
    // rather than ending the line on nothing.
    throw Error(path.string() + ": Unsupported point cloud format: " +
                (ext.empty() ? std::string("the file name has no extension") : ext));
}

LoadedCloud _load_by_extension(const std::filesystem::path& path, const std::string& ext,
                               std::int64_t max_points, const OptionalCenter& target_center,
                               CloudLayout layout) {
    if (ext == ".ply") return load_ply(path, max_points, target_center, layout);
    if (ext == ".las" || ext == ".laz") return load_las(path, max_points, target_center, layout);
    return load_e57(path, max_points, target_center, layout);
}

}  // namespace

LoadedCloud load_point_cloud(const std::filesystem::path& path, std::int64_t max_points,
                             const OptionalCenter& target_center, CloudLayout layout) {
    const std::string ext = point_cloud_extension(path);
    if (readable_point_cloud_extension(ext)) {
        LoadProgress progress;
        // Declared after `progress`, so it is destroyed first, also when the reader throws;
        // finish() is reached only on success.
        const ProgressScope watch(progress);
        LoadedCloud out = _load_by_extension(path, ext, max_points, target_center, layout);
        progress.finish();
        return out;
    }
    _throw_unsupported(path, ext);
}

PointAttributes load_point_attributes(const std::filesystem::path& path, std::int64_t max_points,
                                      const std::atomic<bool>* cancel) {
    // Only a layered LAZ file's load leaves fields out.
    const std::string ext = point_cloud_extension(path);
    if (ext == ".las" || ext == ".laz") return load_las_attributes(path, max_points, cancel);
    // An unsupported extension is no error here, unlike in the two loading functions: the result
    // is just empty.
    return {};
}

float stream_point_cloud(const std::filesystem::path& path, const OptionalCenter& target_center,
                         CloudRowSink& sink) {
    const std::string ext = point_cloud_extension(path);
    if (!readable_point_cloud_extension(ext)) _throw_unsupported(path, ext);
    LoadProgress progress;
    const ProgressScope watch(progress);
    // Must be alive before the reader starts, since the sink is not passed to it as an argument.
    const StreamScope stream(sink);
    const LoadedCloud out = _load_by_extension(path, ext, 0, target_center, CloudLayout::rows);
    progress.finish();
    return out.radius;
}

}  // namespace ovr
