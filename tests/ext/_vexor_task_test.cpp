// Test-only module: C++ coroutines (Task) seen from Python.
#include <stdexcept>
#include <string>

#include "vexor/bind/args.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

// Calls `on_exit()` when the frame holding it is unwound or destroyed.
struct ExitProbe {
  nb::object on_exit;
  ~ExitProbe() {
    if (!on_exit.is_valid() || on_exit.is_none()) return;
    PyObject* r = PyObject_CallNoArgs(on_exit.ptr());
    if (!r) PyErr_WriteUnraisable(on_exit.ptr());
    Py_XDECREF(r);
  }
};

Task<nb::object> value_of(nb::object x) { co_return x; }

Task<nb::object> pair(nb::object a, nb::object b) { co_return nb::make_tuple(a, b); }

Task<nb::object> await_one(nb::object awaitable) { co_return co_await awaitable; }

Task<long long> count_down(long long n) {
  if (n == 0) co_return 0;
  long long below = co_await count_down(n - 1);  // a Task awaiting a Task
  co_return below + 1;
}

Task<std::string> greet(std::string name) {
  co_await sleep(0);
  co_return "hello " + name;
}

Task<void> nothing(nb::object awaitable) { co_await awaitable; }

// Awaits `awaitable` and reports a Python error of class `kind` (any class,
// Python-defined included) instead of raising it.
Task<nb::object> catch_kind(nb::object awaitable, nb::object kind) {
  std::string caught;
  try {
    nb::object v = co_await awaitable;
    co_return nb::make_tuple("value", v);
  } catch (nb::python_error& e) {
    if (!e.matches(kind)) throw;
    caught = kind_name(e.value()) + ": " + error_text(e);
  }
  co_return nb::make_tuple("caught", caught);
}

// Awaits `awaitable`; the probe records the frame unwinding.
Task<nb::object> probed(nb::object awaitable, nb::object on_exit) {
  ExitProbe probe{on_exit};
  nb::object v = co_await awaitable;
  co_return v;
}

// On any failure of `awaitable`, awaits `cleanup()` and then rethrows.
Task<nb::object> with_cleanup(nb::object awaitable, nb::object cleanup) {
  std::exception_ptr failed;
  nb::object v;
  try {
    v = co_await awaitable;
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    co_await cleanup();
    std::rethrow_exception(failed);
  }
  co_return v;
}

// Swallows Exception through guarded() around a synchronous step, then
// awaits: a CancelledError is never swallowed.
Task<nb::object> guarded_then_await(nb::object fn, nb::object awaitable) {
  std::string note = guarded(
      [&]() -> std::string {
        fn();
        return "ok";
      },
      [](const std::string& text) { return "failed: " + text; });
  nb::object v = co_await awaitable;
  co_return nb::make_tuple(note, v);
}

Task<nb::object> sleep_then(double seconds, nb::object value) { co_return co_await sleep(seconds, value); }

Task<nb::object> gather_of(nb::object a, nb::object b, nb::object c) {
  nb::object results = co_await gather(std::move(a), value_of(b), sleep_then(0.01, c));
  co_return results;
}

Task<nb::object> gather_list(nb::list items, bool return_exceptions) {
  std::vector<nb::object> aws;
  for (nb::handle h : items) aws.push_back(nb::borrow(h));
  co_return co_await gather(aws, return_exceptions);
}

Task<nb::object> wait_for_of(nb::object awaitable, double timeout) {
  co_return co_await wait_for(awaitable, timeout);
}

Task<nb::object> raise_after_await(nb::object exc_type, std::string message) {
  co_await sleep(0);
  raise(exc_type, message);
}

Task<nb::object> throw_cpp(std::string what, std::string message) {
  co_await sleep(0);
  if (what == "invalid_argument") throw std::invalid_argument(message);
  if (what == "out_of_range") throw std::out_of_range(message);
  if (what == "core_type") vexor::throw_error(vexor::ErrorKind::type, message);
  if (what == "core_timeout") vexor::throw_error(vexor::ErrorKind::timeout, message);
  if (what == "stop_iteration") raise(PyExc_StopIteration, message);
  throw std::runtime_error(message);
}

// Awaits n awaitables made by factory(i) and sums what they return.
Task<nb::object> relay(nb::object factory, long long n) {
  nb::object total = nb::int_(0);
  for (long long i = 0; i < n; ++i) {
    nb::object v = co_await factory(i);
    total = total + v;
  }
  co_return total;
}

}  // namespace

NB_MODULE(_vexor_task_test, m) {
  register_core_errors();
  m.def("value_of", &value_of, nb::arg("x").none());
  m.def("pair", &pair);
  m.def("await_one", &await_one);
  m.def("count_down", &count_down);
  m.def("greet", &greet);
  m.def("nothing", &nothing);
  m.def("catch_kind", &catch_kind);
  m.def("probed", &probed);
  m.def("with_cleanup", &with_cleanup);
  m.def("guarded_then_await", &guarded_then_await);
  m.def("sleep_then", &sleep_then);
  m.def("gather_of", &gather_of);
  m.def("gather_list", &gather_list, nb::arg("items"), nb::arg("return_exceptions") = false);
  m.def("wait_for_of", &wait_for_of);
  m.def("raise_after_await", &raise_after_await);
  m.def("throw_cpp", &throw_cpp);
  m.def("relay", &relay);

  // async def at module level and on a class, bodies are Tasks.
  def_async_function(
      m, "add_later",
      [](nb::object a, nb::object b) -> Task<nb::object> {
        co_await sleep(0);
        co_return a + b;
      },
      nb::arg("a"), nb::arg("b") = nb::int_(1));

  // Keyword-only parameters and defaults, called directly (all Python objects).
  def_async_function(
      m, "kw_mix",
      [](nb::object a, nb::object b, nb::object c) -> Task<nb::object> { co_return nb::make_tuple(a, b, c); },
      nb::arg("a"), nb::arg("b") = nb::int_(1), nb::kw_only(), nb::arg("c") = nb::int_(2));
  // The same through nanobind's argument matching (a C++ parameter type).
  def_async_function(
      m, "kw_mix_typed",
      [](nb::object a, long b, nb::object c) -> Task<nb::object> { co_return nb::make_tuple(a, b, c); },
      nb::arg("a"), nb::arg("b") = 1, nb::kw_only(), nb::arg("c") = nb::int_(2));
  // A plain function returning a coroutine: its check runs at the call.
  def_coroutine_function(
      m, "checked_later",
      [](nb::object n) -> Task<nb::object> {
        if (!PyLong_Check(n.ptr())) refuse_kind(n, "n", "int");
        return value_of(std::move(n));
      },
      nb::arg("n"));
  def_function(
      m, "explode",
      [](nb::object what) -> nb::object {
        std::string w = nb::cast<std::string>(what);
        if (w == "value") throw nb::value_error("bad value");
        if (w == "core") vexor::throw_error(vexor::ErrorKind::key, "no such key");
        if (w == "python") raise(PyExc_LookupError, "looked everywhere");
        throw std::runtime_error("plain failure");
      },
      nb::arg("what"));

  PyClass worker(m, "Worker");
  worker
      .def(
          "__init__", [](nb::handle self, nb::handle scale) { self.attr("scale") = scale; },
          nb::arg("scale") = nb::int_(2))
      .def_async(
          "scaled",
          [](nb::object self, nb::object x) -> Task<nb::object> {
            static const Pinned scale(nb::str("scale"));  // an interned name, as Python's own code uses
            nb::object v = co_await sleep(0, x);
            co_return v* self.attr(scale.get());
          },
          nb::arg("x"))
      .def_async("ping", [](nb::object self) -> Task<nb::object> { co_return nb::str("pong"); })
      .def_async(
          "relay",
          [](nb::object self, nb::object awaitable, nb::object times) -> Task<nb::object> {
            nb::object v = co_await awaitable;
            co_return v* times;
          },
          nb::arg("awaitable"), nb::arg("times") = nb::int_(1));
  worker.finish();
}
