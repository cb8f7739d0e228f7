// C++20 coroutines that are Python coroutines.
//
// A function returning Task<T> is a coroutine whose Python object implements
// the coroutine protocol (__await__, send, throw, close): `await`,
// asyncio.create_task, gather, wait_for, asyncio.run and
// loop.run_until_complete accept it, and nothing of its body runs before it
// is awaited. Inside, `co_await` takes any Python awaitable (a coroutine, an
// asyncio.Future, a Ray ObjectRef, anything with __await__) and another Task:
// the frame delegates to the awaitable's iterator exactly as `yield from`
// does, so what the awaitable yields goes straight to the event loop and the
// loop is never polled nor blocked.
//
//   Task<nb::object> fetch(nb::object client, nb::object key) {
//     nb::object raw = co_await client.attr("get")(key);      // a Python coroutine
//     co_await sleep(0.1);                                     // asyncio.sleep
//     nb::object both = co_await gather(load(key), client.attr("ping")());
//     co_return nb::make_tuple(raw, both);                     // stays a tuple
//   }
//   m.def("fetch", &fetch);                   // returns a coroutine object
//   cls.def_async("fetch", [](nb::object self, nb::object key) -> Task<nb::object> {...},
//                 nb::arg("key"));            // an `async def` method
//
// Errors: an exception raised by an awaited object is thrown at the co_await
// as nb::python_error carrying the original Python exception (test it with
// e.matches(PyExc_ValueError) or any Python class). An exception leaving the
// frame reaches the awaiting Python code with its original type and message
// (C++ exceptions are translated the way nanobind translates them).
// throw(exc) — asyncio's cancellation — goes to the awaited object first; what
// that raises is thrown into the frame. Let CancelledError propagate: catch
// Python errors through guarded() (which lets it pass) or rethrow it.
//
// Rules of the frame:
//  * Parameters are owned by the frame: take them by value as nb::object (or
//    a C++ value type), never as nb::handle or by reference; the caller's
//    arguments may be gone by the time the coroutine runs.
//  * C++ forbids co_await in a catch block: capture, await the clean-up,
//    rethrow.
//      std::exception_ptr failed;
//      try { co_await work(); } catch (...) { failed = std::current_exception(); }
//      if (failed) { co_await cleanup(); std::rethrow_exception(failed); }
//  * close() (and dropping a suspended coroutine) destroys the frame with the
//    GIL held: destructors of locals run, catch blocks do not.
//  * Tasks are created, run and destroyed with the GIL held. Sections without
//    Python work between two awaits may release it.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "vexor/bind/common.hpp"

namespace vexor::bind {

template <class T = nb::object>
class Task;

namespace task_detail {

// One delegated await: the iterator the frame is waiting on and, once it has
// finished, what it returned or raised.
struct Delegation {
  nb::object iter;
  nb::object value;
  std::optional<nb::python_error> error;
};

struct PromiseBase;

// Sets the Python error for the C++ exception `e`, translated as nanobind
// translates exceptions leaving a bound function.
void translate_error(std::exception_ptr e) noexcept;

// The iterator `await` would use for `awaitable` (TypeError when there is none).
nb::object await_iter(nb::handle awaitable);

// Moves a frame (not started yet) into a new Python coroutine object.
nb::object make_coroutine(std::coroutine_handle<> frame, PromiseBase* promise);

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<Task<T>> : std::true_type {};

template <class T>
inline constexpr bool is_borrowed_v =
    std::is_same_v<T, nb::handle> || std::is_same_v<T, PyObject*> || std::is_same_v<T, const PyObject*>;

// co_await on a Python awaitable (or a Task, through its Python object).
struct PyAwaiter {
  PyAwaiter(PromiseBase* p, nb::object iter) : promise(p) { slot.iter = std::move(iter); }
  PyAwaiter(PyAwaiter&&) = default;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) noexcept;
  nb::object await_resume() {
    if (slot.error) {
      nb::python_error e = std::move(*slot.error);
      slot.error.reset();
      throw e;
    }
    return std::move(slot.value);
  }

  PromiseBase* promise;
  Delegation slot;
};

template <class U>
struct TaskAwaiter : PyAwaiter {
  using PyAwaiter::PyAwaiter;
  U await_resume() {
    nb::object v = PyAwaiter::await_resume();
    if constexpr (std::is_void_v<U>) {
      return;
    } else if constexpr (std::is_same_v<U, nb::object>) {
      return v;
    } else {
      return nb::cast<U>(v);
    }
  }
};

// Coroutine frames come from lists of released frames of the same size
// class (guarded by the interpreter lock, which every Task holds while it is
// made and dropped), so a Task per message costs no trip to the general
// allocator.
void* frame_alloc(std::size_t size);
void frame_free(void* frame, std::size_t size) noexcept;

struct PromiseBase {
  static void* operator new(std::size_t size) { return frame_alloc(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { frame_free(frame, size); }

  Delegation* current = nullptr;  // the await the frame is suspended on
  nb::object result;              // set by co_return
  std::exception_ptr error;       // an exception that left the frame

  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  // Python awaitables: nb::object, nb::handle and the typed wrappers.
  template <class A>
  requires(std::is_convertible_v<A&&, nb::handle> && !is_task<std::remove_cvref_t<A>>::value) PyAwaiter
      await_transform(A&& awaitable) {
    return PyAwaiter(this, await_iter(nb::handle(awaitable)));
  }
  // Another Task: awaited through its Python coroutine object.
  template <class U>
  TaskAwaiter<U> await_transform(Task<U>&& task) {
    return TaskAwaiter<U>(this, std::move(task).py());
  }
  template <class U>
  TaskAwaiter<U> await_transform(Task<U>& task) {
    return TaskAwaiter<U>(this, std::move(task).py());
  }
};

inline void PyAwaiter::await_suspend(std::coroutine_handle<>) noexcept { promise->current = &slot; }

template <class T>
struct Promise : PromiseBase {
  Promise() = default;
  // Sees the coroutine's parameters: refuses borrowed Python references.
  template <class A0, class... A>
  explicit Promise(A0&, A&...) noexcept {
    static_assert(!(is_borrowed_v<std::remove_cvref_t<A0>> || ... || is_borrowed_v<std::remove_cvref_t<A>>),
                  "Task coroutines must own their arguments: take nb::object, not nb::handle");
  }

  Task<T> get_return_object() noexcept;

  void return_value(T value) {
    if constexpr (std::is_same_v<T, nb::object>) {
      result = std::move(value);
    } else if constexpr (std::is_base_of_v<nb::handle, T>) {
      result = nb::borrow(value);
    } else if constexpr (std::is_pointer_v<T> || std::is_reference_v<T>) {
      result = nb::cast(value);
    } else {
      result = nb::cast(std::move(value), nb::rv_policy::move);
    }
  }
};

template <>
struct Promise<void> : PromiseBase {
  Promise() = default;
  template <class A0, class... A>
  explicit Promise(A0&, A&...) noexcept {
    static_assert(!(is_borrowed_v<std::remove_cvref_t<A0>> || ... || is_borrowed_v<std::remove_cvref_t<A>>),
                  "Task coroutines must own their arguments: take nb::object, not nb::handle");
  }

  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

// Compile-time check of a callable that returns a Task: its parameters must
// own their values (see the rules above). Generic lambdas are not checked.
template <class F, class = void>
struct callable_args {
  static constexpr bool known = false;
};
template <class R, class... A>
struct callable_args<R (*)(A...), void> {
  static constexpr bool known = true;
  using ret = R;
  static constexpr bool owning =
      (((!std::is_reference_v<A> ||
         std::is_rvalue_reference_v<A>)&&!is_borrowed_v<std::remove_cvref_t<A>>)&&...);
};
template <class R, class... A>
struct callable_args<R(A...), void> : callable_args<R (*)(A...)> {};
template <class F>
struct callable_args<F, std::void_t<decltype(&F::operator())>>
    : callable_args<typename nb::detail::analyze_method<decltype(&F::operator())>::func> {};

template <class F>
constexpr bool owning_task_args() {
  using D = std::remove_cvref_t<F>;
  if constexpr (callable_args<D>::known) {
    if constexpr (is_task<std::remove_cvref_t<typename callable_args<D>::ret>>::value) {
      return callable_args<D>::owning;
    }
  }
  return true;
}

}  // namespace task_detail

// The coroutine type. Move-only; converting it to Python (returning it from a
// bound function, nb::cast, py()) hands the frame to the Python coroutine
// object. A Task dropped before that never runs.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = task_detail::Promise<T>;
  using value_type = T;

  Task() = default;
  Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      frame_ = std::exchange(other.frame_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  explicit operator bool() const { return static_cast<bool>(frame_); }

  // The Python coroutine object; the Task is empty afterwards.
  nb::object py() && {
    if (!frame_) raise_runtime_error("This coroutine was already handed to Python");
    auto frame = std::exchange(frame_, {});
    return task_detail::make_coroutine(frame, &frame.promise());
  }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> frame) : frame_(frame) {}
  void reset() {
    if (frame_) std::exchange(frame_, {}).destroy();
  }
  std::coroutine_handle<promise_type> frame_;
};

namespace task_detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

inline nb::object as_awaitable(nb::handle h) { return nb::borrow(h); }
template <class U>
nb::object as_awaitable(Task<U>&& t) {
  return std::move(t).py();
}
template <class U>
nb::object as_awaitable(Task<U>& t) {
  return std::move(t).py();
}
}  // namespace task_detail

// ------------------------------------------------------------- helpers ---
// Each returns a Python awaitable; co_await it (or hand it to Python).

// asyncio.gather(*awaitables, return_exceptions=...): every awaitable is
// started, results come back as a list in order, the first error is raised
// (or returned in place with return_exceptions). Arguments may be Python
// awaitables or Tasks.
nb::object gather(const std::vector<nb::object>& awaitables, bool return_exceptions = false);
template <class... A>
requires(sizeof...(A) > 0 && (!std::is_same_v<std::remove_cvref_t<A>, std::vector<nb::object>> &&
                              ...)) nb::object gather(A&&... awaitables) {
  std::vector<nb::object> items;
  items.reserve(sizeof...(A));
  (items.push_back(task_detail::as_awaitable(std::forward<A>(awaitables))), ...);
  return gather(items, false);
}

// asyncio.sleep(seconds, result), looked up at call time so it can be patched.
nb::object sleep(double seconds, nb::handle result = nb::none());
// Integral seconds are passed as a Python int, as `asyncio.sleep(0)` passes
// them. (Also chosen over POSIX ::sleep(unsigned) for sleep(0).)
nb::object sleep_int(long long seconds, nb::handle result);
template <class I>
requires std::is_integral_v<I> nb::object sleep(I seconds, nb::handle result = nb::none()) {
  return sleep_int(static_cast<long long>(seconds), result);
}

// asyncio.wait_for(awaitable, timeout); timeout None waits without limit.
nb::object wait_for(nb::handle awaitable, nb::handle timeout);
nb::object wait_for(nb::handle awaitable, double timeout);
template <class U, class Timeout>
nb::object wait_for(Task<U>&& task, Timeout timeout) {
  return wait_for(nb::handle(std::move(task).py()), timeout);
}

// Runs a coroutine whose awaits all complete at once to its end, here and
// now, without an event loop: one body serves a synchronous and an
// asynchronous caller when the synchronous one hands it nothing to await.
// What it returns, or what it raises; RuntimeError (and the coroutine
// closed) when it suspends after all.
nb::object run_now(nb::handle coroutine);
template <class U>
nb::object run_now(Task<U>&& task) {
  return run_now(nb::handle(std::move(task).py()));
}

// A cancellation that a library call swallowed still shows in the current
// task's cancelling() count (on 3.11, asyncio.wait_for inside the Redis
// client drops one when its read finishes at the same moment). A loop calls
// this once per round and so ends with CancelledError rather than polling on
// with nobody left to stop it. Outside a task it does nothing.
void honour_pending_cancellation();

}  // namespace vexor::bind

// Returning a Task from a bound function gives Python the coroutine object.
namespace nanobind::detail {
template <class T>
struct type_caster<vexor::bind::Task<T>> {
  NB_TYPE_CASTER(vexor::bind::Task<T>, const_name("collections.abc.Coroutine"))

  bool from_python(handle, uint32_t, cleanup_list*) noexcept { return false; }

  static handle from_cpp(vexor::bind::Task<T>&& task, rv_policy, cleanup_list*) noexcept {
    try {
      return std::move(task).py().release();
    } catch (python_error& e) {
      e.restore();
    } catch (std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return handle();
  }
  static handle from_cpp(vexor::bind::Task<T>& task, rv_policy p, cleanup_list* c) noexcept {
    return from_cpp(std::move(task), p, c);
  }
};
}  // namespace nanobind::detail
