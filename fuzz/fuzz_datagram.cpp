// Control datagrams from an untrusted sender: decode (camera, transform, margins and pick requests
// are turned into typed values there), apply to a State, then take the main loop's snapshot.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "control/state.h"
#include "control/udp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovr::State state;
    try {
        ovr::apply_datagram(state, std::as_bytes(std::span(data, size)), "127.0.0.1", 40000);
    } catch (const ovr::Error&) {
        return 0;
    }
    ovr::Snapshot snap = ovr::take_snapshot(state);
    if (snap.camera) (void)snap.camera->problems.size();
    return 0;
}
