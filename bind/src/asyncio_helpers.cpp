// The asyncio operations a Task awaits (gather, sleep, wait_for), looked up
// once; run_now for a coroutine a synchronous caller runs without an event
// loop; the check of a cancellation already asked of the current task.
#include <vector>

#include "vexor/bind/common.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/task.hpp"

namespace vexor::bind {

namespace {
// Each name is read through its module on use, so an asyncio function replaced later, as a test
// may do, is picked up by the next call.
Late g_gather("asyncio", "gather"), g_sleep("asyncio", "sleep"), g_wait_for("asyncio", "wait_for");
}

// Passes the awaitables as positional arguments in vector order; asyncio returns the results in
// that same order.
nb::object gather(const std::vector<nb::object>& awaitables, bool return_exceptions) {
  nb::object fn = g_gather.get();
  nb::tuple args = nb::steal<nb::tuple>(
      nb::detail::raise_if_null(PyTuple_New(static_cast<Py_ssize_t>(awaitables.size()))));
  for (size_t i = 0; i < awaitables.size(); ++i) {
    // SET_ITEM takes over a reference, so one is added for the tuple and the vector keeps its own.
    PyTuple_SET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i), awaitables[i].inc_ref().ptr());
  }
  nb::dict kwargs;
  if (return_exceptions) kwargs["return_exceptions"] = true;
  return fn(*args, **kwargs);
}

nb::object sleep(double seconds, nb::handle result) { return g_sleep(seconds, result); }

// Hands asyncio a Python int, so a delay of 5 arrives as 5 and not as 5.0.
nb::object sleep_int(long long seconds, nb::handle result) {
  PyObject* args[2] = {PyLong_FromLongLong(seconds), result.ptr()};
  if (!args[0]) throw nb::python_error();
  nb::object fn = g_sleep.get();
  PyObject* r = PyObject_Vectorcall(fn.ptr(), args, 2, nullptr);
  // Dropped before the result is checked, so success and failure both release the int.
  Py_DECREF(args[0]);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object wait_for(nb::handle awaitable, nb::handle timeout) { return g_wait_for(awaitable, timeout); }

nb::object wait_for(nb::handle awaitable, double timeout) { return g_wait_for(awaitable, timeout); }

// Sends None once: a coroutine that never suspends runs to its end in that single step, and its
// return value comes back in out.
nb::object run_now(nb::handle coroutine) {
  PyObject* out = nullptr;
  PySendResult r = PyIter_Send(coroutine.ptr(), Py_None, &out);
  if (r == PYGEN_ERROR) throw nb::python_error();
  nb::object value = nb::steal(out);
  if (r == PYGEN_RETURN) return value;
  // The coroutine is suspended at an await; closing it runs its finally blocks before the error is
  // raised.
  coroutine.attr("close")();
  raise_runtime_error("a coroutine run without an event loop awaited something that was not ready");
}

void honour_pending_cancellation() {
  static Late current_task("asyncio", "current_task");
  static Late cancelled_error("asyncio", "CancelledError");
  nb::object task;
  try {
    task = current_task();
  } catch (nb::python_error& e) {
    // No running event loop: nothing to honour.
    if (!e.matches(PyExc_RuntimeError)) throw;
    return;
  }
  // A running loop may be executing a plain callback, where the current task is None.
  if (task.is_none() || !hasattr(task, "cancelling")) return;
  if (truthy(task.attr("cancelling")())) raise(cancelled_error.get(), "the task was cancelled");
}

}  // namespace vexor::bind
