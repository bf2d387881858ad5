// The auto-snap leave message, kept in a file of its own: render/snap.h declares a pick result
// under the same name as the reply record of control/reply.h (ovr::SnapResult), so the two
// headers cannot meet in one translation unit.
#include <cstdint>
#include <string>

#include "control/reply.h"

namespace ovr {

// Declared in render/autosnap.h.
void send_auto_snap_leave(std::int64_t port, std::int64_t request_id);

void send_auto_snap_leave(std::int64_t port, std::int64_t request_id) {
    SnapResult miss;
    miss.request_id = request_id;
    miss.hit = false;
    send_datagram("127.0.0.1", port, encode_snap_result(miss));
}

}  // namespace ovr
