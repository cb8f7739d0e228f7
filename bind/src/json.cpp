/*
 * Forwards to Python's json.dumps and json.loads with their default options, looked up on use.
 */
#include "vexor/bind/json.hpp"

namespace vexor::bind {

namespace {
Late g_dumps("json", "dumps");
Late g_loads("json", "loads");
}  // namespace

nb::object json_dumps_default(nb::handle obj) { return g_dumps(obj); }
nb::object json_loads_default(nb::handle text) { return g_loads(text); }

}  // namespace vexor::bind
