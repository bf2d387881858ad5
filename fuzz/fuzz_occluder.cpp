// Occluder messages (header and payload) from an untrusted peer: parse, then merge into a State.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"
#include "control/occluder.h"
#include "control/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovr::State state;
    try {
        ovr::OccluderMessage msg =
            ovr::parse_occluder_message(std::as_bytes(std::span(data, size)));
        (void)msg.triangle_count();
        ovr::merge_occluder_message(state, std::move(msg));
        (void)ovr::take_snapshot(state);
    } catch (const ovr::Error&) {
    }
    return 0;
}
