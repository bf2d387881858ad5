// GLSL 3.30 sources of the renderer's programs. Built with make_program_from (render/gl.h).
//
// Every program draws with the layout it is given here: attribute locations, uniform names and
// fragment outputs are what the C++ side binds and sets by name.
#pragma once

namespace ovr {

// The cloud. in_pos is the cloud's own (recentred) position, placed in the world by u_model.
// The id written to output 1 is the vertex index + 1, so 0 in the id image means "no point".
//
// The visual aids, all off while their uniforms keep the values they have after linking (0):
// - u_clip: points whose world position lies outside [u_clip_min, u_clip_max] are moved outside
//   the clip volume, so they draw nothing, no id and no depth;
// - u_colour_mode (base/view_aids.h's ColourMode): 0 the file's colours; 1 elevation, a ramp over
//   u_elevation_range of the world z; 2 intensity (in_intensity, 0..1) as grey stretched over
//   u_intensity_range; 3 classification (in_class, the class code) in CLASS_COLOURS;
// - output 2 is the log of the distance along the view axis (u_depth_row . world, the view's
//   third row negated) for eye-dome lighting, written only where that attachment is drawn.
inline constexpr const char* VERT = R"glsl(#version 330 core
layout(location = 0) in vec3 in_pos;
layout(location = 1) in vec3 in_color;
layout(location = 2) in float in_intensity;
layout(location = 3) in float in_class;
uniform mat4 u_mvp;
uniform mat4 u_model;
uniform float u_point_size;
uniform int u_clip;
uniform vec3 u_clip_min;
uniform vec3 u_clip_max;
uniform int u_colour_mode;
uniform vec2 u_elevation_range;
uniform vec2 u_intensity_range;
uniform vec4 u_depth_row;
out vec3 v_colour;
out float v_log_depth;
flat out uint v_id;

// A perceptually even ramp from dark blue through green to yellow, in nine steps.
const vec3 RAMP[9] = vec3[](
    vec3(68, 1, 84), vec3(71, 44, 122), vec3(59, 81, 139), vec3(44, 113, 142),
    vec3(33, 144, 141), vec3(39, 173, 129), vec3(92, 200, 99), vec3(170, 220, 50),
    vec3(253, 231, 37));

// The standard LAS class codes 0..18; any other code is drawn in CLASS_OTHER.
const vec3 CLASS_COLOURS[19] = vec3[](
    vec3(160, 160, 160),  // 0 created, never classified
    vec3(200, 200, 200),  // 1 unclassified
    vec3(166, 118, 62),   // 2 ground
    vec3(144, 238, 144),  // 3 low vegetation
    vec3(60, 179, 60),    // 4 medium vegetation
    vec3(0, 110, 0),      // 5 high vegetation
    vec3(220, 50, 40),    // 6 building
    vec3(255, 140, 200),  // 7 low point (noise)
    vec3(120, 120, 120),  // 8 reserved
    vec3(40, 110, 230),   // 9 water
    vec3(120, 60, 20),    // 10 rail
    vec3(90, 90, 90),     // 11 road surface
    vec3(150, 150, 150),  // 12 reserved
    vec3(255, 210, 0),    // 13 wire guard (shield)
    vec3(255, 170, 0),    // 14 wire conductor (phase)
    vec3(200, 0, 200),    // 15 transmission tower
    vec3(255, 240, 120),  // 16 wire-structure connector
    vec3(170, 140, 100),  // 17 bridge deck
    vec3(255, 0, 80));    // 18 high noise
const vec3 CLASS_OTHER = vec3(255, 255, 255);

vec3 ramp(float t) {
    float x = clamp(t, 0.0, 1.0) * 8.0;
    int i = min(int(x), 7);
    return mix(RAMP[i], RAMP[i + 1], x - float(i)) / 255.0;
}

vec3 stretch_grey(float v, vec2 range) {
    return vec3(clamp((v - range.x) / max(range.y - range.x, 1e-9), 0.0, 1.0));
}

void main() {
    gl_Position = u_mvp * u_model * vec4(in_pos, 1.0);
    gl_PointSize = u_point_size;
    v_colour = in_color;
    v_id = uint(gl_VertexID) + 1u;
    v_log_depth = 0.0;
    if (u_clip == 0 && u_colour_mode == 0 && u_depth_row == vec4(0.0)) {
        return;
    }
    vec4 world = u_model * vec4(in_pos, 1.0);
    if (u_clip != 0 && (any(lessThan(world.xyz, u_clip_min)) ||
                        any(greaterThan(world.xyz, u_clip_max)))) {
        gl_Position = vec4(0.0, 0.0, 2.0, 1.0);
        return;
    }
    if (u_colour_mode == 1) {
        v_colour = ramp((world.z - u_elevation_range.x) /
                       max(u_elevation_range.y - u_elevation_range.x, 1e-9));
    } else if (u_colour_mode == 2) {
        v_colour = stretch_grey(in_intensity, u_intensity_range);
    } else if (u_colour_mode == 3) {
        int c = int(in_class + 0.5);
        v_colour = (c >= 0 && c < 19 ? CLASS_COLOURS[c] : CLASS_OTHER) / 255.0;
    }
    v_log_depth = log(max(dot(u_depth_row, world), 1e-30));
}
)glsl";

// Pure magenta (255, 0, 255 on 8 bits) never leaves this stage: its green is lifted to 1/255, so
// a magenta pixel in the output can only come from something other than the cloud.
inline constexpr const char* FRAG = R"glsl(#version 330 core
in vec3 v_colour;
in float v_log_depth;
flat in uint v_id;
layout(location = 0) out vec4 fragColor;
layout(location = 1) out uint snapId;
layout(location = 2) out float logDepth;
void main() {
    vec3 c = clamp(v_colour, 0.0, 1.0);
    ivec3 c8 = ivec3(floor(c * 255.0 + 0.5));
    if (c8 == ivec3(255, 0, 255)) {
        c.g = 1.0 / 255.0;
    }
    fragColor = vec4(c, 1.0);
    snapId = v_id;
    logDepth = v_log_depth;
}
)glsl";

// Occluder depth pass: world-space triangles, depth only (colour writes are masked by the caller).
inline constexpr const char* OCC_VERT = R"glsl(#version 330 core
layout(location = 0) in vec3 in_pos;
uniform mat4 u_mvp;
void main() {
    gl_Position = u_mvp * vec4(in_pos, 1.0);
}
)glsl";

inline constexpr const char* OCC_FRAG = R"glsl(#version 330 core
layout(location = 0) out vec4 fragColor;
void main() {
    fragColor = vec4(0.0);
}
)glsl";

// Hole disc: one point sprite at u_ndc, u_size pixels wide; the round part writes transparent
// black, the corners are discarded. No vertex inputs: drawn with an empty vertex array.
inline constexpr const char* HOLE_VERT = R"glsl(#version 330 core
uniform vec2 u_ndc;
uniform float u_size;
void main() {
    gl_Position = vec4(u_ndc, 0.0, 1.0);
    gl_PointSize = u_size;
}
)glsl";

inline constexpr const char* HOLE_FRAG = R"glsl(#version 330 core
layout(location = 0) out vec4 fragColor;
void main() {
    if (distance(gl_PointCoord, vec2(0.5)) > 0.49) {
        discard;
    }
    fragColor = vec4(0.0);
}
)glsl";

// Snap marker: a ring around the snapped world position, open in the middle so the host's cursor
// stays visible through it.
inline constexpr const char* SNAP_MARKER_VERT = R"glsl(#version 330 core
uniform mat4 u_mvp;
uniform vec3 u_point;
uniform float u_size;
void main() {
    gl_Position = u_mvp * vec4(u_point, 1.0);
    gl_PointSize = u_size;
}
)glsl";

inline constexpr const char* SNAP_MARKER_FRAG = R"glsl(#version 330 core
layout(location = 0) out vec4 fragColor;
void main() {
    float d = distance(gl_PointCoord, vec2(0.5));
    if (d < 0.36 || d >= 0.49) {
        discard;
    }
    fragColor = vec4(1.0, 0.0, 0.9, 1.0);
}
)glsl";

// Eye-dome lighting: one full-screen triangle over the frame the cloud was drawn into
// (u_colour, u_ids, u_log_depth, u_depth: its colour, ids, log view depth and window depth).
// Each cloud pixel is darkened by exp(-u_strength * EDL_SCALE * mean over eight neighbours at
// u_offsets (the radius in eight directions, rounded to pixels) of max(0, own log depth -
// neighbour's)): a pixel whose neighbours lie nearer,
// the far side of an edge, turns dark. Pixels without a point keep the log depth's clear value
// (far beyond any point), so they darken nothing. The pixel's own window depth and id are written
// back unchanged; pixels that only host geometry covers keep that depth with no colour, and
// pixels nothing covers are discarded (the target stays cleared there).
inline constexpr const char* EDL_VERT = R"glsl(#version 330 core
void main() {
    vec2 corner = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)glsl";

inline constexpr const char* EDL_FRAG = R"glsl(#version 330 core
uniform sampler2D u_colour;
uniform usampler2D u_ids;
uniform sampler2D u_log_depth;
uniform sampler2D u_depth;
uniform float u_strength;
uniform ivec2 u_offsets[8];
layout(location = 0) out vec4 fragColor;
layout(location = 1) out uint snapId;
const float EDL_SCALE = 300.0;
const float NO_POINT = 1e30;
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    float depth = texelFetch(u_depth, p, 0).r;
    if (depth >= 1.0) {
        discard;
    }
    gl_FragDepth = depth;
    snapId = texelFetch(u_ids, p, 0).r;
    float own = texelFetch(u_log_depth, p, 0).r;
    vec4 colour = texelFetch(u_colour, p, 0);
    if (own >= NO_POINT || colour.a == 0.0) {
        fragColor = vec4(0.0);
        return;
    }
    ivec2 size = textureSize(u_log_depth, 0);
    float sum = 0.0;
    for (int i = 0; i < 8; ++i) {
        ivec2 q = p + u_offsets[i];
        if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, size))) {
            continue;
        }
        sum += max(0.0, own - texelFetch(u_log_depth, q, 0).r);
    }
    float shade = exp(-u_strength * EDL_SCALE * sum / 8.0);
    fragColor = vec4(colour.rgb * shade, colour.a);
}
)glsl";

}  // namespace ovr
