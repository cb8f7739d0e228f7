// Telemetry records sent to a historian the caller names.
//
// emit_telemetry (common.hpp) reads the platform's singleton itself. Modules
// that hold the historian as a module-level name (callers and tests replace
// it there) pass the object they read at the time of the record instead.
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::bind {

// historian.sink(category=, category_sub=, data=): a plain call, its result
// ignored; a failure propagates.
void emit_telemetry_to(nb::handle historian, const char* category, const char* category_sub, nb::handle data);

}  // namespace vexor::bind
