/*
 * Converts the host's JSON transform object into numbers, key by key, on top of the record's
 * default values; a non-object fails before any key is read.
 */
#include "control/model_transform.h"

#include <string>

#include "base/error.h"
#include "control/convert.h"

namespace ovr {

ModelTransform model_transform_from_json(const Json& transform) {
    if (!transform.is_object()) throw Error("transform is not an object: " + transform.to_text());
    ModelTransform t;
    const auto read = [&](std::string_view key, double& out) {
        // An absent key leaves `out` at its default.
        if (const Json* v = transform.find(key)) out = member_to_number(key, *v);
    };
    read("tx", t.tx);
    read("ty", t.ty);
    read("tz", t.tz);
    read("rx", t.rx);
    read("ry", t.ry);
    read("rz", t.rz);
    read("scale", t.scale);
    return t;
}

}  // namespace ovr
