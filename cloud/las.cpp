#include "app/error.h"
#include "cloud/cloud.h"

namespace ovr {

LoadedCloud load_las(const std::filesystem::path&, std::int64_t, const OptionalCenter&) {
    throw Error("LAS/LAZ reading is not available yet");
}

}  // namespace ovr
