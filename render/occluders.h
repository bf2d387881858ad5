// The host's geometry on the GPU: one vertex buffer per occluder chunk key, the packets that
// change that set, and the depth-only pass that draws every chunk before the cloud so that points
// behind host surfaces fail the depth test while the surfaces themselves stay invisible.
//
// Main thread only, with the GL context current: the store holds GL object names. Occluders are
// world-space triangles, three vertices per triangle, drawn with both faces.
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include <epoxy/gl.h>
#include <glm/mat4x4.hpp>

#include "base/occluder_packet.h"

namespace ovr {

// One chunk: its own vertex array (attribute 0 = 3 floats, stride 12, offset 0) and buffer.
struct OccGpuChunk {
    GLuint vao = 0;
    GLuint vbo = 0;
    GLsizei vertex_count = 0;
};

class OccluderChunkStore {
  public:
    // Builds the occluder program (OCC_VERT, OCC_FRAG). Throws ovr::Error on a compile or link
    // failure. Call once at set-up, after the context is current.
    void create();

    // Stores `verts` (k x 3 floats, k a multiple of 3 and maybe 0) as the chunk `key`, creating
    // its vertex array and buffer on first use and replacing the whole buffer store otherwise.
    // Throws ovr::Error when `verts` is not whole vertices or too large for one draw, and when GL
    // reports an error for the upload; a chunk whose upload failed is dropped, not left
    // half-specified.
    void upload_occ_chunk(std::uint64_t key, std::span<const float> verts);

    // Removes the chunk and deletes its buffer and vertex array. An unknown key does nothing.
    void delete_occ_chunk(std::uint64_t key);

    std::int64_t total_occ_vertices() const;

    GLuint program() const { return program_; }
    GLint mvp_location() const { return u_mvp_; }

    std::map<std::uint64_t, OccGpuChunk> occ_gpu_chunks;

  private:
    GLuint program_ = 0;
    GLint u_mvp_ = -1;
};

// The two loop variables that follow the store: which occluder revision is in GPU memory (-1 before
// the first packet) and whether the next depth pass should log its triangle count. Owned by the
// main loop next to the store.
struct OccluderLoopVars {
    std::int64_t occ_revision_uploaded = -1;
    bool first_occ_draw = true;
};

// Applies one packet: a reset first deletes every chunk whose key it does not name; then each
// entry in key order is uploaded when it has vertices and deleted when it has none. Logs
// "Occluder GPU RESET applied: ..." (or PATCH), then sets `occ_revision_uploaded` = `revision`
// and `first_occ_draw`. Never throws: an error is logged as "V3.15.1 occluder GPU upload failure"
// with its trace; entries applied before it stay applied and the revision is not advanced.
void apply_occluder_packet(OccluderChunkStore& store, const OccluderPacket& packet,
                           std::int64_t revision, OccluderLoopVars& vars);

// The depth pass of a drawn frame; does nothing while the store holds no vertices. Depth only
// (colour writes off on draw buffers 0 and 1, so a snap frame's id attachment stays untouched),
// polygon offset (1, 1) pushing occluder depths away from the viewer, no face culling. `mvp` has no
// model matrix: occluders are already in world coordinates. Restores colour writes and polygon
// offset afterwards. Logs "Drawing chunked occlusion depth mesh: {n} triangles" once after each
// applied packet.
void draw_occluder_depth(const OccluderChunkStore& store, const glm::mat4& mvp,
                         OccluderLoopVars& vars);

}  // namespace ovr
