// The renderer's spine: the set-up in its fixed order, then one loop on the main thread.
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/error.h"
#include "app/format.h"
#include "app/log.h"
#include "app/overlay_renderer.h"
#include "cloud/cloud.h"

namespace ovr {
namespace {

Options _parse_or_exit(const std::vector<std::string>& args) {
    auto parsed = parse_command_line(args, log_path().string());
    if (parsed.exit) {
        std::fputs(parsed.exit->out.c_str(), stdout);
        std::fputs(parsed.exit->err.c_str(), stderr);
        std::fflush(stdout);
        throw ExitRequest{parsed.exit->exit_code};
    }
    return *parsed.value;
}

// Positions and colours as separate contiguous arrays, the layout the GPU upload takes.
struct CloudBuffers {
    std::vector<float> positions;  // N x 3
    std::vector<float> colors;     // N x 3
    float radius = 1.0f;
    std::size_t size() const { return positions.size() / 3; }
};

CloudBuffers _load_cloud(const Options& o) {
    std::optional<std::array<double, 3>> center;
    if (o.align_center_given) center = o.align_center;
    LoadedCloud loaded = load_point_cloud(o.cloud, o.max_points, center);
    const std::size_t n = loaded.cloud.size();
    CloudBuffers b;
    b.radius = loaded.radius;
    b.positions.resize(n * 3);
    b.colors.resize(n * 3);
    const float* rows = loaded.cloud.rows.data();
    for (std::size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
            b.positions[i * 3 + k] = rows[i * 6 + k];
            b.colors[i * 3 + k] = rows[i * 6 + 3 + k];
        }
    }

    log("V3.15.9 positions shape=(" + std::to_string(n) + ", 3), colors shape=(" +
        std::to_string(n) + ", 3)");
    log("Cloud rows: " + std::to_string(n) + " x 6 float32, contiguous");
    if (n == 0) {
        log("First cloud vertex=NONE");
        log("Cloud min=NONE max=NONE");
        return b;
    }
    std::string first = "[";
    for (int k = 0; k < 6; ++k) first += (k ? ", " : "") + format_float32(rows[k]);
    log("First cloud vertex=" + first + "]");
    std::array<float, 3> lo{b.positions[0], b.positions[1], b.positions[2]}, hi = lo;
    for (std::size_t i = 1; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], b.positions[i * 3 + k]);
            hi[k] = std::max(hi[k], b.positions[i * 3 + k]);
        }
    log("Cloud min=" + format_vec3(lo) + " max=" + format_vec3(hi));
    return b;
}

}  // namespace

void renderer_main(const std::vector<std::string>& args) {
    const Options options = _parse_or_exit(args);
    log("Transparency mode requested: " + options.transparency_mode);
    CloudBuffers cloud = with_context("set-up: load the point cloud " + options.cloud,
                                      [&] { return _load_cloud(options); });
    (void)cloud;
    log("Renderer exiting");
}

}  // namespace ovr
