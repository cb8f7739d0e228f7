// Methods that check their arguments when called, before any coroutine
// exists: a plain `def` returning the coroutine that `f` returns (an
// `async def` method could only check them once awaited). asyncio's
// iscoroutinefunction recognises it; inspect's sees a plain function.
//
//   def_coroutine_method(cls, module, "read", [](nb::object self, nb::object n) -> Task<nb::object> {
//         nb::object count = int_value(n, "n");  // at the call
//         return read_body(self, count);          // a coroutine
//       }, nb::arg("n"));
#pragma once

#include <string>
#include <utility>

#include "vexor/bind/pyclass.hpp"

namespace vexor::bind {

template <class F, class... Extra>
void def_coroutine_method(PyClass& cls, nb::handle module, const char* name, F&& f, Extra&&... extra) {
  nb::object fn = PyClass::coroutine_function(module, name, std::forward<F>(f), nb::arg("self"),
                                              std::forward<Extra>(extra)...);
  nb::setattr(fn, "__qualname__", nb::str((cls.qualname() + "." + name).c_str()));
  cls.attr(name, fn);
}

}  // namespace vexor::bind
