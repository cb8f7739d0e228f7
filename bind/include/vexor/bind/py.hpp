// The small Python operations every module needs, each doing exactly what
// the Python expression beside it does (errors of the operation propagate as
// the Python error they are):
//
//   isinstance(v, kind)        isinstance(v, kind)    kind: class or tuple
//   contains(c, x)             x in c
//   getitem(c, k)              c[k]
//   get(m, k, fallback)        m.get(k, fallback)
//   hasattr(obj, "name")       hasattr(obj, "name")   only AttributeError means absent
//   eq/ne/lt/le/gt/ge(a, b)    bool(a == b) ...       the truth of the rich comparison
//   add(a, b), iadd(a, b)      a + b, a += b
//   Globals g; g("name")       a global name read now: module, then builtins,
//                              NameError "name 'x' is not defined"
//   RecursionGuard             one level of a recursive walk over outside
//                              values: RecursionError when too deep
//
// Keys and names may be given as C strings; they become Python str.
#pragma once

#include "vexor/bind/common.hpp"
#include "vexor/depth.hpp"

namespace vexor::bind {

// isinstance(value, kind); `kind` is a class or a tuple of classes. (The
// handle form is nanobind's own, which raises the errors of the check.)
using nb::isinstance;
inline bool isinstance(nb::handle value, const Pinned& kind) { return nb::isinstance(value, kind.get()); }

// `item in container`
bool contains(nb::handle container, nb::handle item);
bool contains(nb::handle container, const char* key);

// container[key]
nb::object getitem(nb::handle container, nb::handle key);
nb::object getitem(nb::handle container, const char* key);

// mapping.get(key, fallback): a dict is read directly; any other object's own
// `get` method is called, as Python would.
nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback = nb::none());
nb::object get(nb::handle mapping, const char* key, nb::handle fallback = nb::none());

// hasattr(obj, name): an AttributeError of the lookup means absent; any other
// error of the lookup is raised, as Python's hasattr does. (nanobind's
// hasattr, chosen for a name given as a Python object, swallows every error.)
bool hasattr(nb::handle obj, const char* name);

// The truth of a rich comparison, as `if a < b:` takes it: the comparison's
// result is tested with bool(), so a comparison returning something without
// a truth value (a NumPy array of several elements) raises as in Python.
// No identity shortcut: eq(nan, nan) is false.
bool compare(nb::handle a, nb::handle b, int op);  // op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE
inline bool eq(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }
inline bool ne(nb::handle a, nb::handle b) { return compare(a, b, Py_NE); }
inline bool lt(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }
inline bool le(nb::handle a, nb::handle b) { return compare(a, b, Py_LE); }
inline bool gt(nb::handle a, nb::handle b) { return compare(a, b, Py_GT); }
inline bool ge(nb::handle a, nb::handle b) { return compare(a, b, Py_GE); }

// a + b
nb::object add(nb::handle a, nb::handle b);
// a += b (the result, which may be `a` itself)
nb::object iadd(nb::handle a, nb::handle b);

// A module's global names, read at each use as a Python function of that
// module reads them: the module's namespace first, then the builtins; a name
// found in neither is NameError("name 'x' is not defined"). Bind it in the
// module's init:
//   Globals G;                       // at namespace scope
//   G.bind(m);                       // in NB_MODULE
//   G("np").attr("zeros")(3);        // at call time: replaceable by tests
// Names are fixed text (literals, tables of literals): each is interned once.
class Globals {
 public:
  void bind(nb::handle module);
  nb::object operator()(const char* name) const;
  // The module's namespace (its __dict__).
  nb::handle dict() const { return dict_.get(); }
  nb::handle module() const { return module_.get(); }

 private:
  Pinned module_, dict_, builtins_;
};

// One level of a recursive walk over values that come from outside (nested
// containers, spaces, payloads), which may nest without limit or contain
// themselves. Hold one in every call of the walk, before looking inside the
// value:
//   nb::object walk(nb::handle v) {
//     RecursionGuard level(" while flattening a nested value");
//     ...
// Each level counts against Python's recursion limit as a Python call does,
// so a walk too deep raises RecursionError("maximum recursion depth
// exceeded<where>") where a Python implementation would. The guard also
// refuses a level when the thread's native stack is nearly used up (a thread
// with a small stack, or a raised recursion limit), with the same error.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where = " while walking a nested value");
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The depth budget for a walk of the core (vexor/depth.hpp) run on behalf of
// Python code: the interpreter's recursion limit.
inline vexor::Depth python_depth() { return vexor::Depth(Py_GetRecursionLimit()); }

// Raise a core error of kind `recursion` (a depth budget ran out, see
// vexor/depth.hpp) as Python's RecursionError; register_core_errors() maps
// that kind the same way.
[[noreturn]] void raise_recursion_error(const char* where);

}  // namespace vexor::bind
