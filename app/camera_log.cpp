/*
 * Writes the camera log line by passing a pointer to each looked-up field of the held record to
 * log_value_text, where a null pointer and a JSON null both come out as None.
 */
#include "app/camera_log.h"

#include "base/format.h"

namespace ovr {

std::string log_value_text(const Json* value) {
    if (value == nullptr || value->is_null()) return "None";
    switch (value->type()) {
        case Json::Type::Bool:
            return std::string(format_bool(value->as_bool()));
        case Json::Type::Number:
            return value->is_integer() ? std::to_string(value->as_int())
                                       : format_float(value->as_double());
        case Json::Type::String:
            return "'" + value->as_string() + "'";
        case Json::Type::Array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value->as_array()) {
                // The recursion gives nested lists the same form: a list of 1, 2 and null becomes
                // [1, 2, None].
                out += (first ? "" : ", ") + log_value_text(&item);
                first = false;
            }
            return out + "]";
        }
        default:
            return value->to_text();
    }
}

std::string camera_log_line(std::int64_t camera_count, const std::optional<Json>& camera) {
    // The order matters: as_object is reached only for a value that is an object, and the
    // dereference below relies on the first test.
    if (!camera || !camera->is_object() || camera->as_object().empty())
        return "No SketchUp camera packet yet -> using fallback auto-fit camera";
    const Json& c = *camera;
    return "Camera packets=" + std::to_string(camera_count) +
           "; perspective=" + log_value_text(c.find("perspective")) +
           "; vp=" + log_value_text(c.find("vpwidth")) + "x" + log_value_text(c.find("vpheight")) +
           "; eye=" + log_value_text(c.find("eye")) +
           "; target=" + log_value_text(c.find("target"));
}

}  // namespace ovr
