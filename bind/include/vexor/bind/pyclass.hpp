// Real Python classes built from C++.
//
// A class that derives from a Python library class (RLlib PPO, an RL module,
// Pydantic BaseModel, a platform class), that callers poke attributes on, or
// that Ray hosts as an actor, is created at module load by calling its base's
// metaclass with a namespace, exactly as a `class` statement would. Method
// bodies are C++; each is wrapped by vexor_train._adapter in a genuine
// def / async def so Ray, inspect and pickle treat it as an ordinary function.
//
//   PyClass cls(m, "VexorPPO", {ppo_cls});
//   cls.doc("...")
//      .attr("some_flag", nb::bool_(true))
//      .def("training_step", [](nb::handle self) { ... })
//      .def("compute", [](nb::handle self, nb::handle x, nb::handle y) { ... },
//           nb::arg("x"), nb::arg("y") = nb::none())
//      .def_async("fetch", [](nb::handle self) -> nb::object { return some_awaitable; });
//   nb::object VexorPPO = cls.finish();      // also sets m.VexorPPO
//
// Call the base from C++ with super_(cls, self).attr("method")(...).
//
// Async bodies are usually Task coroutines (see task.hpp):
//      .def_async("step", [](nb::object self, nb::object n) -> Task<nb::object> {
//            co_await sleep(0);
//            co_return n;
//        }, nb::arg("n"))
//
// Annotated fields (Pydantic models, dataclass-like bases) are declared
// before finish():
//   PyClass rec(m, "StepRecord", {base_model});
//   rec.field("step", int_type)                              // required
//      .field("reward", float_type, nb::float_(0.0))         // with default
//      .field("tags", list_str, late("pydantic", "Field")(nb::arg("default_factory") = list_type));
//
// Module-level functions as real def / async def:
//   def_function(m, "load", [](nb::object path) {...}, nb::arg("path"));
//   def_async_function(m, "fetch", [](nb::object key) -> Task<nb::object> {...}, nb::arg("key"));
//   def_coroutine_function(m, "grow", [](nb::object n) -> Task<nb::object> {
//         check(n);            // at the call: a plain function returning the Task
//         return grow_body(n); // a coroutine
//       }, nb::arg("n"));
//
// Every wrapper with a known parameter list is a Python function with exactly
// that list: Python binds the arguments at the call (wrong calls raise its own
// TypeError, before any coroutine exists), and inspect.signature reads it.
// A C++ callable whose parameters are all nb::object / nb::handle is then
// called directly, without nanobind's argument matching.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vexor/bind/common.hpp"
#include "vexor/bind/task.hpp"

namespace vexor::bind {

// An explicit Python signature, for methods taking *args/**kwargs or whose
// parameters are not described by nb::arg annotations.
//   Sig().arg("self").arg("x").arg("y", nb::int_(1)).kw("z", nb::none()).varkw("kwargs")
class Sig {
 public:
  Sig& pos(const char* name) { return add(name, "pos", nb::handle()); }
  Sig& pos(const char* name, nb::handle def) { return add(name, "pos", def); }
  Sig& arg(const char* name) { return add(name, "arg", nb::handle()); }
  Sig& arg(const char* name, nb::handle def) { return add(name, "arg", def); }
  Sig& kw(const char* name) { return add(name, "kw", nb::handle()); }
  Sig& kw(const char* name, nb::handle def) { return add(name, "kw", def); }
  Sig& varargs(const char* name = "args") { return add(name, "varargs", nb::handle()); }
  Sig& varkw(const char* name = "kwargs") { return add(name, "varkw", nb::handle()); }
  nb::list params() const;
  bool empty() const { return items_.empty(); }
  int size() const { return static_cast<int>(items_.size()); }
  // The number of parameters when every one may be given by position (no
  // keyword-only ones, no *args or **kwargs); -1 otherwise.
  int positional() const {
    for (const auto& it : items_) {
      if (it.kind != "pos" && it.kind != "arg") return -1;
    }
    return size();
  }
  // No *args and no **kwargs.
  bool plain() const {
    for (const auto& it : items_) {
      if (it.kind == "varargs" || it.kind == "varkw") return false;
    }
    return true;
  }

 private:
  struct Item {
    std::string name, kind;
    nb::object def;  // invalid handle = no default
  };
  Sig& add(const char* name, const char* kind, nb::handle def) {
    items_.push_back({name, kind, def.is_valid() ? nb::borrow(def) : nb::object()});
    return *this;
  }
  std::vector<Item> items_;
};

namespace detail {

// Builds a Sig from nanobind argument annotations (names, defaults, kw_only).
inline void collect(Sig&, bool&) {}
template <class T, class... Rest>
void collect(Sig& sig, bool& kw_only, const T& first, const Rest&... rest) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, nb::kw_only>) {
    kw_only = true;
  } else if constexpr (nb::detail::arg_traits<D>::is_arg) {
    if constexpr (nb::detail::arg_traits<D>::has_default) {
      kw_only ? sig.kw(first.name_, first.value) : sig.arg(first.name_, first.value);
    } else {
      kw_only ? sig.kw(first.name_) : sig.arg(first.name_);
    }
  }
  collect(sig, kw_only, rest...);
}

template <class... Extra>
constexpr bool has_args() {
  return (nb::detail::arg_traits<std::decay_t<Extra>>::is_arg || ...);
}

// Number of parameters of a callable, or -1 when it cannot be told (generic
// lambdas, overloaded call operators).
template <class F, class = void>
struct arity {
  static constexpr int value = -1;
};
template <class R, class... A>
struct arity<R (*)(A...), void> {
  static constexpr int value = sizeof...(A);
};
template <class F>
struct arity<F, std::void_t<decltype(&F::operator())>> {
  static constexpr int value = nb::detail::analyze_method<decltype(&F::operator())>::argc;
};
template <class F>
constexpr int arity_v = arity<std::remove_cvref_t<F>>::value;

// Like a Python function, a wrapped C++ callable takes None for any named
// parameter (nanobind refuses None unless told); the body checks kinds.
template <class A>
decltype(auto) accepting_none(A&& a) {
  using D = std::decay_t<A>;
  if constexpr (nb::detail::arg_traits<D>::is_arg) {
    constexpr uint32_t flags = nb::detail::arg_traits<D>::flags | nb::detail::cast_flags::accepts_none;
    constexpr bool locked = nb::detail::arg_traits<D>::locked;
    if constexpr (nb::detail::arg_traits<D>::has_default) {
      return nb::arg_v_t<flags, locked>(a, nb::object(a.value));
    } else {
      return nb::arg_t<flags, locked>(a);
    }
  } else {
    return std::forward<A>(a);
  }
}

// Callables returning a Task must take owning parameters.
template <class F>
constexpr void check_callable() {
  static_assert(
      task_detail::owning_task_args<F>(),
      "a Task coroutine must take its parameters by value (nb::object, not nb::handle or references)");
}

// ----------------------------------------------------- direct calls ---
// A wrapper made by the adapter has already bound its arguments by Python's
// rules and passes every named parameter by position. A C++ callable whose
// parameters are all Python objects then needs none of nanobind's argument
// matching: it is called straight from a vectorcall entry point.

template <class A>
inline constexpr bool is_object_param_v =
    std::is_same_v<std::remove_cvref_t<A>, nb::object> || std::is_same_v<std::remove_cvref_t<A>, nb::handle>;

template <class F, class = void>
struct direct_traits {
  static constexpr bool ok = false;
  static constexpr int argc = -1;
};
template <class R, class... A>
struct direct_traits<R (*)(A...), void> {
  static constexpr bool ok = (is_object_param_v<A> && ...);
  static constexpr int argc = sizeof...(A);
  using ret = R;
  using args = std::tuple<A...>;
};
template <class R, class... A>
struct direct_traits<R(A...), void> : direct_traits<R (*)(A...)> {};
template <class F>
struct direct_traits<F, std::void_t<decltype(&F::operator())>>
    : direct_traits<typename nb::detail::analyze_method<decltype(&F::operator())>::func> {};

// The C++ side of a direct call: owned by the Python callable made for it.
struct DirectCall {
  virtual ~DirectCall() = default;
  // Called with the interpreter lock held and exactly `argc` arguments.
  virtual PyObject* call(PyObject* const* args) = 0;
  std::string name;
  Py_ssize_t argc = 0;
  PyMethodDef def{};
};

template <class R>
PyObject* to_python(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (task_detail::is_task<D>::value) {
    return std::move(r).py().release().ptr();
  } else if constexpr (std::is_same_v<D, nb::object>) {
    return r.release().ptr();
  } else if constexpr (std::is_base_of_v<nb::handle, D>) {
    return nb::borrow(r).release().ptr();
  } else {
    return nb::cast(std::forward<R>(r), nb::rv_policy::move).release().ptr();
  }
}

template <class F>
struct DirectCallOf final : DirectCall {
  using T = direct_traits<std::remove_cvref_t<F>>;
  std::remove_cvref_t<F> f;
  explicit DirectCallOf(F&& fn) : f(std::forward<F>(fn)) {}

  template <std::size_t... I>
  PyObject* invoke(PyObject* const* args, std::index_sequence<I...>) {
    using Args = typename T::args;
    if constexpr (std::is_void_v<typename T::ret>) {
      f(std::remove_cvref_t<std::tuple_element_t<I, Args>>(nb::borrow(args[I]))...);
      return Py_NewRef(Py_None);
    } else {
      return to_python(f(std::remove_cvref_t<std::tuple_element_t<I, Args>>(nb::borrow(args[I]))...));
    }
  }
  PyObject* call(PyObject* const* args) override {
    return invoke(args, std::make_index_sequence<static_cast<std::size_t>(T::argc)>());
  }
};

// A Python callable (a builtin function) running `call`.
nb::object make_direct(std::unique_ptr<DirectCall> call);

// The class attribute of an `async def` method whose body is a Task made by
// the direct callable `impl` (from make_direct); `fn` is its coroutine
// function (the adapter's task_function). Read from the class, or from an
// instance as an attribute, it is `fn` (a function, a bound method), as
// Ray, inspect and pickle expect. A method call `obj.m(a, b)` skips the
// function's Python frame: Python hands the instance and the arguments
// straight to this object (it is a method descriptor), which makes the Task
// when they are exactly `argc` positional arguments (self included) and
// otherwise calls `fn`, so Python's own binding rules and errors apply.
nb::object fast_method(nb::handle fn, nb::handle impl, int argc);

// Whether a directly called callable returns a Task. Its `async def` method
// is then the callable itself behind a plain function: a call binds the
// arguments and makes the Task, whose body (a coroutine) runs nothing before
// it is awaited, so a Python coroutine around it would only add a layer that
// every send, throw and close passes through.
template <class F>
constexpr bool returns_task() {
  using T = direct_traits<std::remove_cvref_t<F>>;
  if constexpr (T::ok) {
    return task_detail::is_task<std::remove_cvref_t<typename T::ret>>::value;
  } else {
    return false;
  }
}

}  // namespace detail

// super(cls, self)
nb::object super_(nb::handle cls, nb::handle self);

// The adapter module (vexor_train._adapter).
nb::module_ adapter();

class PyClass {
 public:
  PyClass(nb::handle module, const char* name, std::initializer_list<nb::handle> bases = {});
  PyClass(nb::handle module, const char* name, nb::tuple bases);

  PyClass& doc(const char* text);
  // A class attribute (any Python object) in the class namespace.
  PyClass& attr(const char* name, nb::handle value);
  // An annotated field: `name: annotation` (= default when given) in the
  // class body. Only before finish().
  PyClass& field(const char* name, nb::handle annotation, nb::handle default_value = nb::handle());

  // An instance method. `f` takes the instance first (nb::handle self); the
  // nb::arg annotations name the parameters after self and give the Python
  // signature (defaults, nb::kw_only()).
  template <class F, class... Extra>
  PyClass& def(const char* name, F&& f, Extra&&... extra) {
    return put(name, make<true>(name, false, nullptr, std::forward<F>(f), std::forward<Extra>(extra)...),
               Kind::plain);
  }
  // An `async def` method: `f` returns an awaitable, awaited by the wrapper.
  template <class F, class... Extra>
  PyClass& def_async(const char* name, F&& f, Extra&&... extra) {
    return put(name, make<true>(name, true, nullptr, std::forward<F>(f), std::forward<Extra>(extra)...),
               Kind::plain);
  }
  // Methods whose Python signature is given explicitly (for *args/**kwargs).
  // `f` usually takes (nb::handle self, nb::args, nb::kwargs).
  template <class F>
  PyClass& def_sig(const char* name, const Sig& sig, F&& f) {
    return put(name, make<false>(name, false, &sig, std::forward<F>(f)), Kind::plain);
  }
  // Same, with nb::arg annotations for the C++ parameters after self (their
  // count must match, nb::args / nb::kwargs included) so nanobind checks the
  // arguments; `sig` is the Python signature shown to callers.
  template <class F, class E1, class... Extra>
  PyClass& def_sig(const char* name, const Sig& sig, F&& f, E1&& e1, Extra&&... extra) {
    return put(name,
               make<true>(name, false, &sig, std::forward<F>(f), std::forward<E1>(e1),
                          std::forward<Extra>(extra)...),
               Kind::plain);
  }
  // A classmethod: `f` takes the class first.
  template <class F, class... Extra>
  PyClass& def_classmethod(const char* name, F&& f, Extra&&... extra) {
    pending_first_ = "cls";
    return put(name, make<true>(name, false, nullptr, std::forward<F>(f), std::forward<Extra>(extra)...),
               Kind::classmethod);
  }
  template <class F, class... Extra>
  PyClass& def_static(const char* name, F&& f, Extra&&... extra) {
    return put(name, make<false>(name, false, nullptr, std::forward<F>(f), std::forward<Extra>(extra)...),
               Kind::staticmethod);
  }
  // A read-only property: `getter` takes the instance.
  template <class F>
  PyClass& def_property(const char* name, F&& getter) {
    return put(name, make<false>(name, false, nullptr, std::forward<F>(getter)), Kind::property);
  }

  // Creates the class: type(bases[0])(name, bases, namespace); sets it on the
  // module under its name and returns it. Entries added after finish() are
  // set on the class with setattr (use that for bases that police their
  // namespace, such as Pydantic models).
  nb::object finish();
  // The same, passing keywords to the metaclass as `class X(Base, **kw)` does.
  nb::object finish(nb::dict class_kwargs);
  nb::object cls() const { return cls_; }
  const std::string& qualname() const { return name_; }

  // Wraps any C++ callable as a module-level def / async def of `module`.
  template <class F, class... Extra>
  static nb::object function(nb::handle module, const char* name, bool is_async, F&& f, Extra&&... extra) {
    return module_function(module, name, is_async ? "async_function" : "function", std::forward<F>(f),
                           std::forward<Extra>(extra)...);
  }

  // A module-level `async def` whose body runs `f` to its end when awaited
  // (no suspension point) and returns its result. As for a coroutine function
  // written in Python, a call with wrong arguments raises TypeError at once,
  // before any coroutine exists. The nb::arg annotations name the parameters.
  template <class F, class... Extra>
  static nb::object sync_body_async_function(nb::handle module, const char* name, F&& f, Extra&&... extra) {
    return module_function(module, name, "sync_body_async_function", std::forward<F>(f),
                           std::forward<Extra>(extra)...);
  }

  // A module-level plain `def` returning the coroutine that `f` returns (`f`
  // is an ordinary C++ function returning a Task). For operations that check
  // their arguments when called, before any coroutine exists, which an
  // `async def` cannot do: its body runs only once awaited. asyncio's
  // iscoroutinefunction recognises it; inspect's sees a plain function.
  template <class F, class... Extra>
  static nb::object coroutine_function(nb::handle module, const char* name, F&& f, Extra&&... extra) {
    return module_function(module, name, "coroutine_function", std::forward<F>(f),
                           std::forward<Extra>(extra)...);
  }

 private:
  enum class Kind { plain, classmethod, staticmethod, property };

  template <bool with_self, class F, class... Extra>
  nb::object make(const char* name, bool is_async, const Sig* given, F&& f, Extra&&... extra) {
    detail::check_callable<F>();
    const char* self_name = pending_first_;
    pending_first_ = "self";
    Sig sig;
    if constexpr (detail::has_args<Extra...>()) {
      if (with_self) sig.arg(self_name);
      bool kw_only = false;
      detail::collect(sig, kw_only, extra...);
    } else if constexpr (with_self && detail::arity_v<F> == 1) {
      // Only the instance (or class): the signature is (self), and the
      // instance may be passed by that name.
      sig.arg(self_name);
    }
    if (given) sig = *given;
    nb::object params = sig.empty() ? nb::object(nb::none()) : nb::object(sig.params());
    if constexpr (detail::direct_traits<std::remove_cvref_t<F>>::ok) {
      if (direct_fits<F>(sig)) {
        nb::object impl = direct(name, std::forward<F>(f));
        if (is_async && detail::returns_task<F>()) {
          nb::object fn = wrap_with(module_, name, name_ + "." + name, impl, "task_function", params, false);
          return with_self && std::string_view(self_name) == "self"
                     ? detail::fast_method(fn, impl, sig.positional())
                     : fn;
        }
        return wrap_with(module_, name, name_ + "." + name, impl, is_async ? "async_function" : "function",
                         params, false);
      }
    }

    nb::object impl;
    if constexpr (detail::has_args<Extra...>()) {
      if constexpr (with_self) {
        impl = nb::cpp_function(std::forward<F>(f), nb::name(name), nb::arg(self_name),
                                detail::accepting_none(std::forward<Extra>(extra))...);
      } else {
        impl = nb::cpp_function(std::forward<F>(f), nb::name(name),
                                detail::accepting_none(std::forward<Extra>(extra))...);
      }
    } else if constexpr (with_self && detail::arity_v<F> == 1) {
      impl = nb::cpp_function(std::forward<F>(f), nb::name(name), nb::arg(self_name),
                              std::forward<Extra>(extra)...);
    } else {
      impl = nb::cpp_function(std::forward<F>(f), nb::name(name), std::forward<Extra>(extra)...);
    }
    return wrap(impl, name, is_async, params, true);
  }

  // Whether `f` can be called directly for a wrapper of signature `sig`: its
  // parameters are all Python objects, one per named parameter.
  template <class F>
  static bool direct_fits(const Sig& sig) {
    using T = detail::direct_traits<std::remove_cvref_t<F>>;
    if constexpr (T::ok) {
      return !sig.empty() && sig.plain() && sig.size() == T::argc;
    } else {
      return false;
    }
  }
  template <class F>
  static nb::object direct(const char* name, F&& f) {
    auto call = std::make_unique<detail::DirectCallOf<F>>(std::forward<F>(f));
    call->name = name;
    call->argc = detail::direct_traits<std::remove_cvref_t<F>>::argc;
    return detail::make_direct(std::move(call));
  }

  template <class F, class... Extra>
  static nb::object module_function(nb::handle module, const char* name, const char* factory, F&& f,
                                    Extra&&... extra) {
    detail::check_callable<F>();
    Sig sig;
    bool kw_only = false;
    detail::collect(sig, kw_only, extra...);
    nb::object params = sig.empty() ? nb::object(nb::none()) : nb::object(sig.params());
    if constexpr (detail::direct_traits<std::remove_cvref_t<F>>::ok) {
      if (direct_fits<F>(sig)) {
        if (std::string_view(factory) == "async_function" && detail::returns_task<F>())
          factory = "task_function";
        return wrap_with(module, name, name, direct(name, std::forward<F>(f)), factory, params, false);
      }
    }
    nb::object impl = nb::cpp_function(std::forward<F>(f), nb::name(name),
                                       detail::accepting_none(std::forward<Extra>(extra))...);
    return wrap_with(module, name, name, impl, factory, params, true);
  }

  static nb::object wrap_with(nb::handle module, const std::string& name, const std::string& qualname,
                              nb::handle impl, const char* factory, nb::handle params, bool kw_by_name);
  nb::object wrap(nb::handle impl, const char* name, bool is_async, nb::handle params, bool kw_by_name);
  PyClass& put(const char* name, nb::object fn, Kind kind);

  const char* pending_first_ = "self";
  nb::object module_;
  std::string module_name_;
  std::string name_;
  nb::tuple bases_;
  nb::dict ns_;
  nb::object cls_;
};

// A module-level `def` / `async def` named `name` wrapping `f`, set on `module`.
template <class F, class... Extra>
nb::object def_function(nb::handle module, const char* name, F&& f, Extra&&... extra) {
  nb::object fn = PyClass::function(module, name, false, std::forward<F>(f), std::forward<Extra>(extra)...);
  nb::setattr(module, name, fn);
  return fn;
}
template <class F, class... Extra>
nb::object def_async_function(nb::handle module, const char* name, F&& f, Extra&&... extra) {
  nb::object fn = PyClass::function(module, name, true, std::forward<F>(f), std::forward<Extra>(extra)...);
  nb::setattr(module, name, fn);
  return fn;
}
// A module-level plain `def` returning a coroutine (see PyClass::coroutine_function).
template <class F, class... Extra>
nb::object def_coroutine_function(nb::handle module, const char* name, F&& f, Extra&&... extra) {
  nb::object fn =
      PyClass::coroutine_function(module, name, std::forward<F>(f), std::forward<Extra>(extra)...);
  nb::setattr(module, name, fn);
  return fn;
}

}  // namespace vexor::bind
