#include "render/occluders.h"

#include <climits>
#include <exception>
#include <string>

#include <glm/gtc/type_ptr.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "glutil/gl_errors.h"
#include "render/gl.h"
#include "render/shaders.h"

namespace ovr {
namespace {

std::span<const float> _vertices_of(const OccluderVertices& v) {
    if (!v) return {};
    return {v->data(), v->size()};
}

std::string _triangles_text(const OccluderChunkStore& store) {
    return format_count(store.total_occ_vertices() / 3);
}

void _apply_entry(OccluderChunkStore& store, std::uint64_t key, const OccluderVertices& verts) {
    const std::span<const float> v = _vertices_of(verts);
    if (v.empty()) {
        store.delete_occ_chunk(key);
    } else {
        store.upload_occ_chunk(key, v);
    }
}

}  // namespace

void OccluderChunkStore::create() {
    program_ = make_program_from(OCC_VERT, OCC_FRAG);
    u_mvp_ = glGetUniformLocation(program_, "u_mvp");
}

void OccluderChunkStore::upload_occ_chunk(std::uint64_t key, std::span<const float> verts) {
    if (verts.size() % 3 != 0)
        throw Error("occluder chunk " + std::to_string(key) + ": " + std::to_string(verts.size()) +
                    " floats are not whole x, y, z vertices");
    const size_t count = verts.size() / 3;
    if (count > static_cast<size_t>(INT_MAX))
        throw Error("occluder chunk " + std::to_string(key) + ": " +
                    format_count(static_cast<std::int64_t>(count)) +
                    " vertices exceed what one draw call can take");

    // Errors left by earlier steps would otherwise be blamed on this upload.
    drain_gl_errors();

    auto found = occ_gpu_chunks.find(key);
    OccGpuChunk chunk;
    if (found == occ_gpu_chunks.end()) {
        glGenVertexArrays(1, &chunk.vao);
        glGenBuffers(1, &chunk.vbo);
        glBindVertexArray(chunk.vao);
        glBindBuffer(GL_ARRAY_BUFFER, chunk.vbo);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 3 * sizeof(float), nullptr);
    } else {
        chunk = found->second;
        glBindVertexArray(chunk.vao);
        glBindBuffer(GL_ARRAY_BUFFER, chunk.vbo);
    }
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(verts.size_bytes()), verts.data(),
                 GL_DYNAMIC_DRAW);
    const GLenum err = glGetError();
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);

    if (err != GL_NO_ERROR) {
        // After a failed glBufferData the store's size is unknown, and drawing `count` vertices
        // from it could read past its end: the chunk goes rather than staying half-specified.
        if (found != occ_gpu_chunks.end()) occ_gpu_chunks.erase(found);
        glDeleteBuffers(1, &chunk.vbo);
        glDeleteVertexArrays(1, &chunk.vao);
        throw Error("occluder chunk " + std::to_string(key) + ": upload of " +
                    format_count(static_cast<std::int64_t>(count)) + " vertices failed (GL error " +
                    std::to_string(err) + ")");
    }
    chunk.vertex_count = static_cast<GLsizei>(count);
    occ_gpu_chunks[key] = chunk;
}

void OccluderChunkStore::delete_occ_chunk(std::uint64_t key) {
    auto found = occ_gpu_chunks.find(key);
    if (found == occ_gpu_chunks.end()) return;
    const OccGpuChunk chunk = found->second;
    occ_gpu_chunks.erase(found);
    // GL reports a failed deletion through glGetError rather than by unwinding, so the vertex
    // array is deleted whatever became of the buffer.
    glDeleteBuffers(1, &chunk.vbo);
    glDeleteVertexArrays(1, &chunk.vao);
}

std::int64_t OccluderChunkStore::total_occ_vertices() const {
    std::int64_t total = 0;
    for (const auto& [key, chunk] : occ_gpu_chunks) total += chunk.vertex_count;
    return total;
}

void apply_occluder_packet(OccluderChunkStore& store, const OccluderPacket& packet,
                           std::int64_t revision, OccluderLoopVars& vars) {
    try {
        if (packet.mode == OccluderMode::reset) {
            for (auto it = store.occ_gpu_chunks.begin(); it != store.occ_gpu_chunks.end();) {
                const std::uint64_t key = it->first;
                ++it;  // deletion erases the current element
                if (!packet.chunks.contains(key)) store.delete_occ_chunk(key);
            }
        }
        for (const auto& [key, verts] : packet.chunks) _apply_entry(store, key, verts);
        log(std::string("Occluder GPU ") +
            (packet.mode == OccluderMode::reset ? "RESET" : "PATCH") + " applied: " +
            std::to_string(packet.chunks.size()) + " chunks; total=" + _triangles_text(store) +
            " triangles; revision=" + std::to_string(revision));
        vars.occ_revision_uploaded = revision;
        vars.first_occ_draw = true;
    } catch (...) {
        log("V3.15.1 occluder GPU upload failure");
        log(format_trace(std::current_exception()));
    }
}

void draw_occluder_depth(const OccluderChunkStore& store, const glm::mat4& mvp,
                         OccluderLoopVars& vars) {
    // An empty store draws nothing and keeps the pending log line for the next frame that has
    // occluders.
    if (store.total_occ_vertices() <= 0) return;
    if (vars.first_occ_draw) {
        log("Drawing chunked occlusion depth mesh: " + _triangles_text(store) + " triangles");
        vars.first_occ_draw = false;
    }
    // Both draw buffers are masked: in a snap frame attachment 1 takes point ids, and an occluder
    // must leave 0 ("no point") there.
    glColorMaski(0, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glColorMaski(1, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glDepthMask(GL_TRUE);
    glDisable(GL_CULL_FACE);  // the host's faces may wind either way; both must occlude
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(1.0f, 1.0f);

    glUseProgram(store.program());
    glUniformMatrix4fv(store.mvp_location(), 1, GL_FALSE, glm::value_ptr(mvp));
    for (const auto& [key, chunk] : store.occ_gpu_chunks) {
        if (chunk.vertex_count <= 0) continue;
        glBindVertexArray(chunk.vao);
        glDrawArrays(GL_TRIANGLES, 0, chunk.vertex_count);
    }
    glBindVertexArray(0);

    glDisable(GL_POLYGON_OFFSET_FILL);
    glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glColorMaski(1, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

}  // namespace ovr
