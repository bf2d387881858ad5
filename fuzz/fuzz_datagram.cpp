// Control datagrams from an untrusted sender: decode, apply to a State, then read the result the
// way the main loop and the pick do.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "control/convert.h"
#include "control/model_transform.h"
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
    try {
        (void)ovr::model_transform_from_json(snap.transform);
    } catch (const ovr::Error&) {
    }
    if (snap.snap) {
        for (const auto* member :
             {&snap.snap->request_id, &snap.snap->x, &snap.snap->y, &snap.snap->radius_px}) {
            if (!member->has_value()) continue;
            try {
                (void)ovr::json_to_number(**member);
                (void)ovr::json_to_integer(**member);
            } catch (const ovr::Error&) {
            }
        }
    }
    if (snap.camera) (void)snap.camera->to_text();
    return 0;
}
