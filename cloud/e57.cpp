#include "app/error.h"
#include "cloud/cloud.h"

namespace ovr {

LoadedCloud load_e57(const std::filesystem::path&, std::int64_t, const OptionalCenter&) {
    throw Error("E57 reading is not available yet");
}

}  // namespace ovr
