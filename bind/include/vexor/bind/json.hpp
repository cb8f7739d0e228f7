// JSON text as Python's json module writes and reads it, with the module's
// defaults, as Python objects (json.dumps / json.loads looked up once).
// For the text as a std::string, with json.dumps's options, see
// py_json_dumps in common.hpp.
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::bind {

namespace nb = nanobind;

// json.dumps(obj) / json.loads(text) with the json module's defaults.
nb::object json_dumps_default(nb::handle obj);
nb::object json_loads_default(nb::handle text);

}  // namespace vexor::bind
