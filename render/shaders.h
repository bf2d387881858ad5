// GLSL 3.30 sources of the renderer's programs. Built with make_program_from (render/gl.h).
//
// Every program draws with the layout it is given here: attribute locations, uniform names and
// fragment outputs are what the C++ side binds and sets by name.
#pragma once

namespace ovr {

// The cloud. in_pos is the cloud's own (recentred) position, placed in the world by u_model.
// The id written to output 1 is the vertex index + 1, so 0 in the id image means "no point".
inline constexpr const char* VERT = R"glsl(#version 330 core
layout(location = 0) in vec3 in_pos;
layout(location = 1) in vec3 in_color;
uniform mat4 u_mvp;
uniform mat4 u_model;
uniform float u_point_size;
out vec3 v_color;
flat out uint v_id;
void main() {
    gl_Position = u_mvp * u_model * vec4(in_pos, 1.0);
    gl_PointSize = u_point_size;
    v_color = in_color;
    v_id = uint(gl_VertexID) + 1u;
}
)glsl";

// Pure magenta (255, 0, 255 on 8 bits) never leaves this stage: its green is lifted to 1/255, so
// a magenta pixel in the output can only come from something other than the cloud.
inline constexpr const char* FRAG = R"glsl(#version 330 core
in vec3 v_color;
flat in uint v_id;
layout(location = 0) out vec4 fragColor;
layout(location = 1) out uint snapId;
void main() {
    vec3 c = clamp(v_color, 0.0, 1.0);
    ivec3 c8 = ivec3(floor(c * 255.0 + 0.5));
    if (c8 == ivec3(255, 0, 255)) {
        c.g = 1.0 / 255.0;
    }
    fragColor = vec4(c, 1.0);
    snapId = v_id;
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

}  // namespace ovr
