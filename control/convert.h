// How members of control datagrams turn into numbers, shared by the datagram listener and the
// pick (which reads the members of a `SnapRequest` only when it answers it).
//
// All functions throw ovr::Error naming what was wrong when the value does not convert.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/json.h"

namespace ovr {

// A number, or a string holding one (surrounding white space allowed; "nan", "inf" and
// "infinity" in any case are numbers too). Booleans, null, arrays and objects do not convert.
double json_to_number(const Json& value);

// An integer, a number with a fraction (cut toward zero), or a string of decimal digits with an
// optional sign (surrounding white space allowed). Fails for non-finite numbers and for values
// outside the 64-bit range.
std::int64_t json_to_integer(const Json& value);

// The same with the member's name in the error: "member 'point_size' is not a number: [1]".
double member_to_number(std::string_view name, const Json& value);
std::int64_t member_to_integer(std::string_view name, const Json& value);

}  // namespace ovr
