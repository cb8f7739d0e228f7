#include "vexor/bind/telemetry.hpp"

namespace vexor::bind {

void emit_telemetry_to(nb::handle historian, const char* category, const char* category_sub,
                       nb::handle data) {
  historian.attr("sink")(nb::arg("category") = category, nb::arg("category_sub") = category_sub,
                         nb::arg("data") = data);
}

}  // namespace vexor::bind
