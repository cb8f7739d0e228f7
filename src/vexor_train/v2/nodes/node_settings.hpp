// What the two worker node programs share: settings read from the
// environment, with the default Redis address.
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor_nodes {

namespace nb = nanobind;

// The URL of a Redis server on the local machine at the standard port.
inline constexpr const char* kDefaultRedisUrl = "redis://localhost:6379";

// os.environ.get(name, fallback), read now: an existing variable gives its
// value (the empty text included), a missing one `fallback`.
inline nb::object env(const char* name, nb::handle fallback = nb::none()) {
  static vexor::bind::Late environ_("os", "environ");
  return environ_.get().attr("get")(name, fallback);
}

}  // namespace vexor_nodes
