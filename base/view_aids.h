// The visual aids a host can turn on over the cloud: eye-dome lighting, a section box and the
// colour mode. Decoded where the control datagram arrives (control/udp.cpp), carried through the
// shared state, drawn by the renderer (render/). Values only.
#pragma once

#include <array>
#include <limits>
#include <optional>
#include <string_view>

namespace ovr {

// Eye-dome lighting: each cloud pixel is darkened by how much nearer its neighbours at `radius`
// pixels are, in log depth; `strength` scales the darkening (0 leaves the colours as they are).
struct EdlSettings {
    static constexpr double DEFAULT_STRENGTH = 1.0;
    static constexpr double DEFAULT_RADIUS = 1.5;  // pixels
    static constexpr double MAX_RADIUS = 8.0;
    static constexpr double MAX_STRENGTH = 100.0;
    bool on = false;
    double strength = DEFAULT_STRENGTH;
    double radius = DEFAULT_RADIUS;
    friend bool operator==(const EdlSettings&, const EdlSettings&) = default;
};

// A box in the host's world coordinates (after the model transform): points outside are neither
// drawn nor picked. An unbounded side is -inf (min) or +inf (max); min <= max on every axis.
struct ClipBox {
    static constexpr double UNBOUNDED = std::numeric_limits<double>::infinity();
    std::array<double, 3> min{-UNBOUNDED, -UNBOUNDED, -UNBOUNDED};
    std::array<double, 3> max{UNBOUNDED, UNBOUNDED, UNBOUNDED};
    bool contains(double x, double y, double z) const {
        return x >= min[0] && x <= max[0] && y >= min[1] && y <= max[1] && z >= min[2] &&
               z <= max[2];
    }
    friend bool operator==(const ClipBox&, const ClipBox&) = default;
};

// What the cloud's colour shows. The numbers are the cloud program's `u_colour_mode`.
enum class ColourMode { rgb = 0, elevation = 1, intensity = 2, classification = 3 };

inline constexpr std::string_view colour_mode_name(ColourMode m) {
    switch (m) {
        case ColourMode::elevation:
            return "elevation";
        case ColourMode::intensity:
            return "intensity";
        case ColourMode::classification:
            return "classification";
        case ColourMode::rgb:
            break;
    }
    return "rgb";
}

inline std::optional<ColourMode> colour_mode_from_name(std::string_view name) {
    for (ColourMode m : {ColourMode::rgb, ColourMode::elevation, ColourMode::intensity,
                         ColourMode::classification})
        if (name == colour_mode_name(m)) return m;
    return std::nullopt;
}

// The elevation ramp's range in host z: none for the cloud's own z range.
using ColourRange = std::optional<std::array<double, 2>>;

}  // namespace ovr
