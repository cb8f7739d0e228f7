// Telemetry to a historian that a module names itself.
//
// emit_telemetry (common.hpp) reads the platform's singleton at each call.
// A module that binds `telemetry_historian` as one of its own names (so
// callers and tests can replace it) passes the object it reads now:
//   emit_telemetry_to(G("telemetry_historian"), "skill-tutor", "training-start", data);
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::bind {

// historian.sink(category=, category_sub=, data=); errors propagate.
void emit_telemetry_to(nb::handle historian, const char* category, const char* category_sub, nb::handle data);

}  // namespace vexor::bind
