// Test-only module exercising the binding toolkit.
#include <algorithm>
#include <stdexcept>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"
#include "vexor/bind/trace.hpp"
#include "vexor/train/digest.hpp"

namespace nb = nanobind;
using namespace vexor::bind;
using namespace vexor::train;

namespace {

// Wraps the toolkit's C++ helpers in small Python-callable functions and builds Python classes
// through PyClass, so that results, errors and text can be checked from Python. Module init
// registers the core errors, binds this logger, builds Tally and StepRecord, and then defines the
// functions. Counter differs: its class is built when make_counter_class is called with a base.
// The logger is shared state, used by log_line, log_text and emit, while py_global reads a Globals
// object bound to the same module.
ModuleLogger g_log("_vexor_bindkit_test");

// A tally on a Python base with its own metaclass (abc.ABC), built at import
// so Ray workers find it by name.
void build_tally(nb::module_ m) {
  PyClass cls(m, "Tally", {late("abc", "ABC")});
  cls.doc("A tally whose methods are C++.")
      .def(
          "__init__", [](nb::handle self, nb::handle start) { self.attr("total") = start; },
          nb::arg("start") = nb::int_(0))
      .def(
          "add",
          [](nb::handle self, nb::handle n) {
            // The sum goes through Python's own `+`, so `total` may be any type that supports it:
            // start 1.5 and add(2) give 3.5. The attribute is rebound to the result instead of
            // being changed in place.
            self.attr("total") = self.attr("total") + n;
            return self.attr("total");
          },
          nb::arg("n"))
      .def_async(
          "add_later",
          [](nb::object self, nb::object n, nb::object delay) -> Task<nb::object> {
            // The coroutine can outlive the call that made it, so its parameters are owning
            // nb::object values, not handles. `total` is read only after the sleep, and nothing
            // suspends between that read and the write, so overlapping calls lose no update: from
            // 0, add_later(1) and add_later(2) end at 3.
            co_await sleep(nb::cast<double>(delay));
            self.attr("total") = self.attr("total") + n;
            co_return self.attr("total");
          },
          nb::arg("n"), nb::kw_only(), nb::arg("delay") = nb::float_(0.0))
      .def("__repr__", [](nb::handle self) {
        // super_ needs the class that defines this method, not the type of `self`. For an instance
        // of a subclass, starting from type(self) would find this same __repr__ again and recurse
        // without end. The lookup by name happens on each call, when the class already exists in
        // the module.
        nb::object cls = nb::getattr(nb::module_::import_("_vexor_bindkit_test"), "Tally");
        std::string base = py_str(super_(cls, self).attr("__repr__")());
        return "Tally(" + py_repr(self.attr("total")) + ") " + base;
      });
  cls.finish();
}

// A Pydantic v2 model built from C++.
void build_step_record(nb::module_ m) {
  nb::module_ builtins = nb::module_::import_("builtins");
  nb::module_ pydantic = nb::module_::import_("pydantic");
  nb::object int_t = builtins.attr("int"), float_t = builtins.attr("float"), str_t = builtins.attr("str");
  PyClass cls(m, "StepRecord", {pydantic.attr("BaseModel")});
  // `step` has no default and is therefore required, while `reward` falls back to 0.0. `tags` uses
  // a default_factory so that each record gets its own list. With extra="forbid", Pydantic refuses
  // a keyword that is not a declared field.
  cls.doc("One step of an episode.")
      .attr("model_config", pydantic.attr("ConfigDict")(nb::arg("extra") = "forbid"))
      .field("step", int_t)
      .field("reward", float_t, nb::float_(0.0))
      .field("tags", builtins.attr("list")[str_t],
             pydantic.attr("Field")(nb::arg("default_factory") = builtins.attr("list")))
      .def(
          "scaled", [](nb::handle self, nb::handle k) { return self.attr("reward") * k; }, nb::arg("k"))
      .def_property("is_first", [](nb::handle self) { return nb::bool_(as_int(self.attr("step")) == 0); });
  cls.finish();
}

// The nesting depth of lists inside lists, one guarded level per list.
long nesting_depth(nb::handle value) {
  // Anything but a list, or a subclass of list, counts as depth 0 and ends the recursion; a tuple
  // is not looked into, even if it holds lists.
  if (!PyList_Check(value.ptr())) return 0;
  // Taken after the list check, so plain items use up no level, and held until this call returns
  // or throws. A list that contains itself has no innermost level, so this guard is what stops the
  // walk.
  RecursionGuard level(" while measuring a nested list");
  long deepest = 0;
  // Siblings compete for the maximum and do not add up: [[], []] has depth 2, not 3.
  for (nb::handle item : value) deepest = std::max(deepest, nesting_depth(item));
  // The extra one is for this list itself: [] gives 1, and [1, [2, []]] gives 0 for each number, 1
  // for the innermost list, 2 for the middle one and 3 overall.
  return deepest + 1;
}

}  // namespace

NB_MODULE(_vexor_bindkit_test, m) {
  register_core_errors();
  g_log.bind(m);
  build_tally(m);
  build_step_record(m);

  // Arguments.
  // The small Python operations.
  static Globals globals;
  // `globals` has static storage so that the captureless py_global lambda can still use it after
  // this init function has returned. It must be bound before py_global is called.
  globals.bind(m);
  m.def("py_isinstance", [](nb::handle v, nb::handle kind) { return isinstance(v, kind); });
  m.def("py_contains", [](nb::handle c, nb::handle x) { return contains(c, x); });
  // The _key variants pass a C string where their siblings pass a handle, which selects the
  // toolkit's other overload of the same operation.
  m.def("py_contains_key", [](nb::handle c, std::string k) { return contains(c, k.c_str()); });
  m.def("py_getitem", [](nb::handle c, nb::handle k) { return getitem(c, k); });
  m.def("py_getitem_key", [](nb::handle c, std::string k) { return getitem(c, k.c_str()); });
  // nanobind turns None away unless an argument is marked .none(). Only `d` is marked, so None can
  // be given as the default but not as the container or the key.
  m.def(
      "py_get", [](nb::handle c, nb::handle k, nb::handle d) { return get(c, k, d); }, nb::arg("c"),
      nb::arg("k"), nb::arg("d").none());
  m.def("py_get_key", [](nb::handle c, std::string k) { return get(c, k.c_str()); });
  m.def("py_hasattr", [](nb::handle obj, std::string name) { return hasattr(obj, name.c_str()); });
  m.def("py_compare", [](nb::handle a, nb::handle b, std::string op) {
    // Both arrays are matched by index: "le" is found at i = 3 and calls ops[3], which is le. A
    // new comparison needs an entry at the same place in each, and a higher loop bound.
    bool (*const ops[])(nb::handle, nb::handle) = {eq, ne, lt, le, gt, ge};
    const char* names[] = {"eq", "ne", "lt", "le", "gt", "ge"};
    for (int i = 0; i < 6; ++i) {
      if (op == names[i]) return ops[i](a, b);
    }
    // This call must not return, since the lambda has no result to give for an unknown name.
    raise_value_error("unknown comparison " + op);
  });
  m.def("py_add", [](nb::handle a, nb::handle b) { return add(a, b); });
  m.def("py_iadd", [](nb::handle a, nb::handle b) { return iadd(a, b); });
  m.def("nesting_depth", &nesting_depth, nb::arg("value").none());
  // Each down() yields a new Depth that replaces the old one, so the result is what remains after
  // `levels` steps. With zero or a negative count the loop is skipped and the starting allowance
  // comes back.
  m.def("core_depth", [](int levels) {
    vexor::Depth depth = python_depth();
    for (int i = 0; i < levels; ++i) depth = depth.down(" in a core walk");
    return depth.left();
  });
  m.def("py_global", [](std::string name) { return globals(name.c_str()); });
  // Marked .none() so that None reaches exact_arg and gets the toolkit's own answer, not
  // nanobind's argument mismatch.
  m.def(
      "want_exact_str",
      [](nb::handle v) {
        exact_arg(v, &PyUnicode_Type, "name");
        return nb::borrow(v);
      },
      nb::arg("value").none());
  m.def(
      "want_exact_dict",
      [](nb::handle v) {
        exact_arg(v, &PyDict_Type, "config");
        return nb::borrow(v);
      },
      nb::arg("value").none());
  m.def("want_instance", [](nb::handle v, nb::handle kind) {
    require_instance(v, kind, "value");
    return nb::borrow(v);
  });
  m.def(
      "to_int", [](nb::handle v) { return as_int(v); }, nb::arg("value").none());
  m.def(
      "to_float", [](nb::handle v) { return as_float(v); }, nb::arg("value").none());
  m.def(
      "py_int_of", [](nb::handle v) { return py_int(v); }, nb::arg("value").none());

  // Errors.
  m.def("raise_kind", [](nb::handle kind, std::string message) { raise(kind, message); });
  m.def("raise_core", [](std::string kind, std::string message) {
    static const std::pair<const char*, vexor::ErrorKind> kinds[] = {
        {"value", vexor::ErrorKind::value},
        {"type", vexor::ErrorKind::type},
        {"key", vexor::ErrorKind::key},
        {"index", vexor::ErrorKind::index},
        {"runtime", vexor::ErrorKind::runtime},
        {"timeout", vexor::ErrorKind::timeout},
        {"not_implemented", vexor::ErrorKind::not_implemented},
        {"overflow", vexor::ErrorKind::overflow},
        {"recursion", vexor::ErrorKind::recursion}};
    for (auto& [name, k] : kinds) {
      // `kind` is a std::string, so this compares text, not pointers. The match is exact and
      // case-sensitive; a name not in the table falls through to the value error below.
      if (kind == name) raise_core_error(vexor::Error(k, message));
    }
    raise_value_error("unknown kind " + kind);
  });
  m.def("guarded_call", [](nb::handle fn) {
    // Both lambdas state nb::object as their return type because one yields whatever `fn` returns
    // and the other a str. When the handler runs, its text becomes the result, prefixed with
    // "handled: ".
    return guarded(
        [&]() -> nb::object { return fn(); },
        [](const std::string& text) -> nb::object { return nb::str(("handled: " + text).c_str()); });
  });

  // The toolkit's `with`, around a Python callable or a body failing from C++.
  m.def("with_calling", [](nb::handle manager, nb::handle fn) { with_context(manager, [&] { fn(); }); });
  m.def("with_failing", [](nb::handle manager, std::string how, std::string message) {
    // The body can fail as a Python exception, a core error or a standard C++ exception, and each
    // must travel out through with_context. An unrecognised `how` throws nothing, so the body ends
    // normally.
    with_context(manager, [&] {
      if (how == "python") raise(PyExc_AttributeError, message);
      if (how == "core") throw vexor::Error(vexor::ErrorKind::key, message);
      if (how == "cpp") throw std::out_of_range(message);
    });
  });
  m.def("print_error_of", [](nb::handle fn) {
    try {
      // The result of `fn` is dropped: success gives an empty string, and a Python error is
      // printed and then returned as its formatted trace. Other C++ exceptions are not caught
      // here.
      fn();
    } catch (nb::python_error& e) {
      print_exception(e);
      return nb::str(formatted_trace(e).c_str());
    }
    return nb::str("");
  });

  // Python-exact text.
  m.def("text_of", [](nb::handle v) { return nb::make_tuple(py_repr(v), py_str(v), kind_name(v)); });
  m.def("float_repr", [](double v) { return py_float_repr(v); });
  m.def("round_of", [](double v, int n) { return py_round(v, n); });
  m.def("percent", [](std::string fmt, nb::handle args) { return py_percent(fmt.c_str(), args); });
  m.def("json_dumps", [](nb::handle obj, nb::kwargs kw) { return py_json_dumps(obj, kw); });

  // Late binding.
  m.def("late_attr", [](std::string mod, std::string name) { return late(mod.c_str(), name.c_str()); });
  m.def("late_once", [](std::string mod, std::string name) {
    // A fresh Late per call: the first read of a Late takes its own path.
    Late name_of(mod.c_str(), name.c_str());
    return name_of.get();
  });
  m.def("import_module", [](std::string mod) { return import(mod.c_str()); });
  m.def("late_probe_value", []() {
    // One Late for the life of the process, as modules keep theirs.
    static Late value("vexor_late_probe", "value");
    return value.get();
  });

  // Digests: the whole input at once, or in pieces of `piece` bytes.
  m.def(
      "hex_digest",
      [](std::string algorithm, nb::bytes data, size_t piece) {
        // The explicit size keeps zero bytes inside the data. The view copies nothing and relies
        // on `data` staying alive for the whole call.
        std::string_view all(data.c_str(), data.size());
        // Zero means one single pass; it must be handled before the loop, where a step of 0 would
        // never advance.
        if (piece == 0) return hex_digest(algorithm.c_str(), all);
        Digest d(algorithm.c_str());
        // substr shortens the last piece to what is left: 10 bytes with a piece of 4 are fed as 4,
        // 4 and 2. Empty data makes no update at all.
        for (size_t at = 0; at < all.size(); at += piece) d.update(all.substr(at, piece));
        return d.hexdigest();
      },
      nb::arg("algorithm"), nb::arg("data"), nb::arg("piece") = 0);

  // Checked conversions of outside values.
  m.def(
      "as_list", [](nb::handle v) { return as_list(v); }, nb::arg("value").none());
  m.def(
      "as_tuple", [](nb::handle v) { return as_tuple(v); }, nb::arg("value").none());
  m.def(
      "as_str", [](nb::handle v) { return as_str(v); }, nb::arg("value").none());
  m.def(
      "kinds_of", [](nb::handle v) { return nb::make_tuple(is_dict(v), is_list(v), is_text(v), is_seq(v)); },
      nb::arg("value").none());
  m.def(
      "checked_dict", [](nb::handle v) { return checked<nb::dict>(v, "config"); }, nb::arg("value").none());
  m.def(
      "checked_text", [](nb::handle v) { return checked<nb::str>(v, "name"); }, nb::arg("value").none());
  m.def(
      "checked_as",
      [](nb::handle v, std::string kind) -> nb::object {
        // Each wrapper is used as its kind right after the check, so a wrong
        // kind let through would show here as a crash or a wrong answer.
        if (kind == "list") return nb::int_(nb::len(checked<nb::list>(v, "items")));
        if (kind == "dict") return nb::int_(checked<nb::dict>(v, "items").size());
        if (kind == "tuple") return nb::int_(checked<nb::tuple>(v, "items").size());
        if (kind == "str") return checked<nb::str>(v, "items");
        if (kind == "bytes") return nb::int_(checked<nb::bytes>(v, "items").size());
        // Reached only for an unknown `kind`, whatever the value is, because a known kind has
        // already returned or raised in checked().
        raise_value_error("unknown kind " + kind);
      },
      nb::arg("value").none(), nb::arg("kind"));
  m.def(
      "attr_or",
      [](nb::handle obj, std::string name, nb::handle fallback) {
        return attr_or(obj, name.c_str(), fallback);
      },
      nb::arg("obj").none(), nb::arg("name"), nb::arg("fallback").none());
  m.def(
      "attr_or_none", [](nb::handle obj, std::string name) { return attr_or_none(obj, name.c_str()); },
      nb::arg("obj").none(), nb::arg("name"));
  m.def(
      "attr_if_present",
      [](nb::handle obj, std::string name) -> nb::object {
        // An invalid object means the attribute is absent, which keeps a missing attribute apart
        // from one that is None: the first gives (False, None), the second (True, None).
        nb::object v = attr_if_present(obj, nb::str(name.c_str()));
        return v.is_valid() ? nb::make_tuple(true, v) : nb::make_tuple(false, nb::none());
      },
      nb::arg("obj").none(), nb::arg("name"));
  // Python's bool is a subclass of int, so True would pass as a number; `bools` chooses whether
  // that is accepted.
  m.def(
      "is_real",
      [](nb::handle v, bool bools) { return is_real(v, bools ? Numbers::real : Numbers::real_no_bool); },
      nb::arg("value").none(), nb::arg("bools"));
  m.def(
      "real_value",
      [](nb::handle v, bool bools) {
        return real_value(v, "rate", bools ? Numbers::real : Numbers::real_no_bool);
      },
      nb::arg("value").none(), nb::arg("bools") = true);
  m.def(
      "int_value",
      [](nb::handle v, bool bools) {
        return int_value(v, "count", bools ? Numbers::real : Numbers::real_no_bool, "int");
      },
      nb::arg("value").none(), nb::arg("bools") = true);

  m.def("interned", [](std::string text) { return nb::borrow(interned(text)); });

  // Logging and telemetry.
  m.def("log_line", [](int times) { g_log.warning("[Repeat] condition seen %d times (%s)", times, "demo"); });
  m.def("log_text", [](std::string text) { g_log.line("info", text); });
  m.def(
      "emit",
      [](std::string category, std::string sub, nb::handle data, bool never_fail) {
        emit_telemetry(category.c_str(), sub.c_str(), data, &g_log, never_fail);
      },
      nb::arg("category"), nb::arg("category_sub"), nb::arg("data"), nb::arg("never_fail") = false);

  // A class on a Python base given at run time.
  m.def("make_counter_class", [m](nb::handle base) {
    PyClass cls(m, "Counter", {base});
    // `step` is a class attribute, while `value` is set per instance by __init__. `fetch` returns
    // a plain awaitable, not a Task, and reads `value` before the sleep begins, so a later change
    // is not seen. `named` receives the class it is called on, so a subclass reports its own name.
    cls.doc("A counter whose methods are C++.")
        .attr("step", nb::int_(1))
        .def(
            "__init__", [](nb::handle self, nb::handle start) { self.attr("value") = start; },
            nb::arg("start") = nb::int_(0))
        .def(
            "add",
            [](nb::handle self, nb::handle n, nb::handle times) {
              // The arithmetic is done on C++ integers, unlike Tally's, so the operands must
              // convert through as_int. With value 5, add(3, times=2) stores and returns 11.
              long long v = as_int(self.attr("value")) + as_int(n) * as_int(times);
              self.attr("value") = nb::int_(v);
              return self.attr("value");
            },
            nb::arg("n"), nb::kw_only(), nb::arg("times") = nb::int_(1))
        .def_async("fetch",
                   [](nb::handle self) {
                     // an awaitable: asyncio.sleep(0, result=value)
                     return late("asyncio", "sleep")(0, self.attr("value"));
                   })
        .def_classmethod("named", [](nb::handle cls) { return cls.attr("__name__"); })
        .def_static(
            "twice", [](nb::handle x) { return nb::int_(2 * as_int(x)); }, nb::arg("x"))
        .def_property("double", [](nb::handle self) { return nb::int_(2 * as_int(self.attr("value"))); })
        .def_sig("call_base", Sig().arg("self").varargs().varkw(), [](nb::args args, nb::kwargs kwargs) {
          // The signature puts `self` first, so it is args[0]; the handle stays valid because
          // `args` holds the object during the call. Further arguments are accepted but not passed
          // on.
          nb::handle self = args[0];
          nb::object cls = nb::getattr(nb::module_::import_("_vexor_bindkit_test"), "Counter");
          // Counter defines no `describe`, so the base class must supply it; otherwise the lookup
          // raises AttributeError.
          return super_(cls, self).attr("describe")();
        });
    return cls.finish();
  });
}
