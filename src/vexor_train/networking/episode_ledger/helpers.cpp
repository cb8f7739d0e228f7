// Helpers of the episode ledger module: payload access, NumPy arrays, the
// float32 conversion of nested numbers, and the dispatch of class-level
// operations.
#include <nanobind/ndarray.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "ledger.hpp"

namespace episode_ledger {

using namespace vexor::bind;
using namespace vexor::train;

Shared& shared() {
  // The object is never deleted, so its references are not released by a static destructor at
  // exit, when the interpreter may already be gone.
  static Shared* g = new Shared();  // process lifetime
  return *g;
}

// ------------------------------------------------------------- payloads ----

nb::handle dict_get(nb::handle d, const Pinned& key) {
  // Null means either an absent key or a failed look-up, for example a key comparison that raised;
  // the error indicator tells them apart. The result is borrowed from the dict, so a caller that
  // keeps it must take its own reference.
  PyObject* v = PyDict_GetItemWithError(d.ptr(), key.get().ptr());
  if (!v && PyErr_Occurred()) throw nb::python_error();
  return v;
}

bool dict_has(nb::handle d, const Pinned& key) {
  // The call answers 1, 0 or -1, where -1 means that a Python exception is set.
  int r = PyDict_Contains(d.ptr(), key.get().ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::list dict_values(nb::handle d) {
  // Only an exact dict is read directly. A subclass is asked through its own values method, which
  // may follow another order.
  if (PyDict_CheckExact(d.ptr())) {
    PyObject* v = PyDict_Values(d.ptr());
    if (!v) throw nb::python_error();
    return nb::steal<nb::list>(v);
  }
  return as_list(nb::borrow(d).attr("values")());
}

bool is_ndarray(nb::handle v) { return isinstance(v, shared().np_ndarray.get()); }

// Returns nothing for a value that is no step number or does not fit 64 bits, and leaves no Python
// error for a failed conversion. 3 and 3.0 both give 3, True gives 1 through the index path, and
// 3.5 gives nothing.
std::optional<vl::StepNumber> step_key(nb::handle v) {
  PyObject* o = v.ptr();
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return std::nullopt;
    return r;
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    // NaN differs from itself and fails the first test; infinities fail the second. The bound lies
    // just below 2^63, about 9.223e18, so the cast cannot overflow.
    if (std::trunc(d) != d || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<vl::StepNumber>(d);
  }
  if (!PyLong_Check(o) && !PyIndex_Check(o)) return std::nullopt;
  nb::object i = nb::steal(PyNumber_Index(o));
  if (!i.is_valid()) {
    // An exception from __index__ is dropped, because the empty result already reports the
    // refusal.
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow) return std::nullopt;
  return r;
}

// Turns the empty result of step_key into an exception. An int can fail there only by its size, so
// 2**70 raises OverflowError, while 3.5 or a string is refused as the wrong kind.
vl::StepNumber step_arg(nb::handle v) {
  std::optional<vl::StepNumber> s = step_key(v);
  if (!s) {
    if (PyLong_Check(v.ptr())) raise(PyExc_OverflowError, "step_number does not fit a 64-bit integer");
    refuse_kind(v, "step_number", "int");
  }
  return *s;
}

double now() {
  // The clock is time.time, looked up at each reading so that it can be
  // replaced. While it is the interpreter's own, the same wall clock is read
  // here directly, converted to seconds exactly as time.time converts it. The
  // look-up is skipped while the time module's namespace is unchanged.
  static PyObject* time_dict = PyModule_GetDict(shared().time_module.get().ptr());
  static std::uint64_t seen_version = 0;
  static bool builtin_clock = false;
  std::uint64_t version = reinterpret_cast<PyDictObject*>(time_dict)->ma_version_tag;
  PyObject* fn = nullptr;
  // CPython gives a dict a new version tag when it is changed, so an equal tag means that the
  // cached answer still holds. A replaced clock is looked up at every call, because fn is needed
  // for the call below.
  if (version != seen_version || !builtin_clock) {
    fn = PyDict_GetItemWithError(time_dict, shared().k.time.get().ptr());
    if (!fn) {
      if (PyErr_Occurred()) throw nb::python_error();
      raise(PyExc_AttributeError, "module 'time' has no attribute 'time'");
    }
    builtin_clock = fn == shared().time_time.get().ptr();
    seen_version = version;
  }
  if (builtin_clock) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
      // Whole seconds are divided as integers, which avoids rounding a nanosecond count too large
      // for a double. 2000000000 ns gives 2.0 by this path, and 1500000000 ns gives 1.5 by the
      // division below.
      std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
      if (ns % 1000000000LL == 0) return static_cast<double>(ns / 1000000000LL);
      return static_cast<double>(ns) / 1e9;
    }
    // Reached when the system clock could not be read. fn may still be null if the look-up was
    // skipped, so it is set to the interpreter's own function.
    fn = shared().time_time.get().ptr();
  }
  PyObject* r = PyObject_CallNoArgs(fn);
  if (!r) throw nb::python_error();
  double d = PyFloat_AsDouble(r);
  Py_DECREF(r);
  // -1.0 is also a valid reading, so it counts as a failure only with an error set.
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

// ---------------------------------------------------------------- arrays ----

namespace {

// The array takes ownership of data: the capsule frees it with delete[] when the last reference
// goes. The buffer must therefore come from new T[] and must not be freed by the caller.
template <class T>
nb::object owned_array(T* data, std::size_t ndim, const std::size_t* shape) {
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
  return nb::cast(nb::ndarray<nb::numpy, T>(data, ndim, shape, owner));
}

template <class T>
nb::object typed_array_of(const vl::TypedRun& run) {
  std::size_t n = run.count();
  // An empty run still gets one element, so that the array has a valid pointer; its shape keeps
  // the zero extent.
  T* data = new T[n ? n : 1];
  if (n) std::memcpy(static_cast<void*>(data), run.bytes.data(), n * sizeof(T));
  std::vector<std::size_t> shape(run.shape.begin(), run.shape.end());
  return owned_array<T>(data, shape.size(), shape.data());
}

}  // namespace

nb::object f32_vector(const float* values, std::size_t n) {
  float* data = new float[n ? n : 1];
  if (n) std::memcpy(data, values, n * sizeof(float));
  std::size_t shape[1] = {n};
  return owned_array<float>(data, 1, shape);
}

// Moves the vector to the heap without copying its values, and the array's capsule deletes it
// later. The values must be laid out row by row, and there must be rows * width of them.
nb::object f32_matrix(std::vector<float>&& values, std::size_t rows, std::size_t width) {
  auto* holder = new std::vector<float>(std::move(values));
  if (holder->empty()) holder->resize(1);  // a valid pointer for an empty matrix
  nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
  std::size_t shape[2] = {rows, width};
  return nb::cast(nb::ndarray<nb::numpy, float>(holder->data(), 2, shape, owner));
}

// Picks the C++ type whose size matches the run's element type, since typed_array_of copies count
// * sizeof(T) bytes. The two 16-bit float types leave the switch and raise TypeError.
nb::object typed_array(const vl::TypedRun& run) {
  switch (run.dtype) {
    case vexor::DType::Bool:
      return typed_array_of<bool>(run);
    case vexor::DType::Int8:
      return typed_array_of<std::int8_t>(run);
    case vexor::DType::Int16:
      return typed_array_of<std::int16_t>(run);
    case vexor::DType::Int32:
      return typed_array_of<std::int32_t>(run);
    case vexor::DType::Int64:
      return typed_array_of<std::int64_t>(run);
    case vexor::DType::UInt8:
      return typed_array_of<std::uint8_t>(run);
    case vexor::DType::UInt16:
      return typed_array_of<std::uint16_t>(run);
    case vexor::DType::UInt32:
      return typed_array_of<std::uint32_t>(run);
    case vexor::DType::UInt64:
      return typed_array_of<std::uint64_t>(run);
    case vexor::DType::Float32:
      return typed_array_of<float>(run);
    case vexor::DType::Float64:
      return typed_array_of<double>(run);
    case vexor::DType::Float16:
    case vexor::DType::BFloat16:
      break;
  }
  // 16-bit float runs are never built here.
  raise_type_error("unsupported element type");
}

// Asks for a C-contiguous buffer, writable if wanted. A refusal or an unsupported element format
// raises nothing: ok stays false, and the caller must test it before using the view.
ArrayView::ArrayView(nb::handle array, bool writable) {
  int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
  if (PyObject_GetBuffer(array.ptr(), &buf, flags) != 0) {
    PyErr_Clear();
    return;
  }
  std::optional<vexor::DType> t =
      vexor::dtype_of_buffer_format(buf.format, static_cast<std::size_t>(buf.itemsize));
  if (!t) {
    // Released here because the destructor releases only when ok is true.
    PyBuffer_Release(&buf);
    return;
  }
  dtype = *t;
  shape.assign(buf.shape, buf.shape + buf.ndim);
  ok = true;
}

// The buffer stays acquired for the life of the view. Copying is deleted in the declaration, as
// two copies would release it twice.
ArrayView::~ArrayView() {
  if (ok) PyBuffer_Release(&buf);
}

// buf.len counts bytes: 24 bytes of Float64 make 3 elements.
std::size_t ArrayView::count() const { return static_cast<std::size_t>(buf.len) / vexor::dtype_size(dtype); }

// Copies the bytes, so the run no longer depends on the array once the view is gone. An array that
// ArrayView does not accept gives nothing.
std::optional<vl::TypedRun> run_of_array(nb::handle array) {
  ArrayView v(array);
  if (!v.ok) return std::nullopt;
  vl::TypedRun r;
  r.dtype = v.dtype;
  r.shape = v.shape;
  r.bytes.resize(static_cast<std::size_t>(v.buf.len));
  if (v.buf.len) std::memcpy(r.bytes.data(), v.data(), r.bytes.size());
  return r;
}

// ------------------------------------------------------------- dispatch ----

namespace {

// Indexed by Op, so the names must stay in the order of that enum; a new operation goes at the
// same place in both.
const char* const kOpNames[op_count] = {
    "_skill_result",
    "_sim_result",
    "_reward_to_float",
    "_extract_observation",
    "_extract_action_mask",
    "_flatten_action_mask",
    "_ensure_mask_permits_action",
    "_count_mask_slots",
    "_patch_mask_recursive",
    "_coerce_action_to_space",
    "_flatten_action_for_rllib",
    "_extract_action",
    "_extract_termination",
};

// The class's own descriptor of each operation, against which Dispatch::of compares what a
// subclass provides.
Pinned g_original[op_count];
Pinned g_op_names[op_count];

}  // namespace

const char* op_name(Op op) { return kOpNames[op]; }

// Fills both tables for one operation. It must have run for every operation before Dispatch::of
// examines a subclass, which reads all the entries.
void remember_original(Op op, nb::handle descriptor) {
  g_original[op] = descriptor;
  g_op_names[op] = vexor::bind::interned(kOpNames[op]);
}

// The ledger class itself returns at once with every operation native. For another class, each
// name is looked up along its base classes and compared by identity with the remembered
// descriptor. The handle to cls owns no reference, so the class must outlive the Dispatch.
Dispatch Dispatch::of(nb::handle cls) {
  Dispatch d;
  d.cls = cls;
  if (cls.ptr() == shared().ledger_type.get().ptr()) return d;
  for (int i = 0; i < op_count; ++i) {
    // This look-up returns the raw descriptor without binding it. An ordinary attribute access
    // could create a new bound object each time, which would never be identical to the stored one.
    PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), g_op_names[i].get().ptr());
    d.replaced[i] = found != g_original[i].get().ptr();
    d.any = d.any || d.replaced[i];
  }
  return d;
}

// ---------------------------------------------------------------- kinds ----

Kinds Kinds::current() {
  Kinds k;
  // The bindings are read from the module at each call, so a library rebound there is seen by the
  // next conversion.
  nb::object mod = shared().module.obj();
  nb::object outside = mod.attr("zantrel_spaces");
  nb::object gym = mod.attr("gym_spaces");
  // Both libraries are needed: if either is None, loaded stays false and kind answers other for
  // every space.
  if (outside.is_none() || gym.is_none()) return k;
  // The positions matter: kind maps them through its own order table, and outside_composite uses 4
  // and 5 for Tuple and Dict.
  static const char* names[6] = {"Discrete", "Box", "MultiDiscrete", "MultiBinary", "Tuple", "Dict"};
  for (int i = 0; i < 6; ++i) {
    k.outside[i] = nb::steal(PyObject_GetAttrString(outside.ptr(), names[i]));
    if (!k.outside[i].is_valid()) {
      PyErr_Clear();
      k.outside[i] = nb::none();
    }
    k.gym[i] = nb::steal(PyObject_GetAttrString(gym.ptr(), names[i]));
    if (!k.gym[i].is_valid()) {
      PyErr_Clear();
      k.gym[i] = nb::none();
    }
  }
  k.loaded = true;
  return k;
}

vl::SpaceKind Kinds::kind(nb::handle space) const {
  if (!loaded || space.is_none()) return vl::SpaceKind::other;
  static const vl::SpaceKind order[6] = {vl::SpaceKind::discrete,       vl::SpaceKind::box,
                                         vl::SpaceKind::multi_discrete, vl::SpaceKind::multi_binary,
                                         vl::SpaceKind::tuple,          vl::SpaceKind::dict};
  // A kind missing from a library is None here: nothing is of that kind.
  auto of = [&](nb::handle kind) { return !kind.is_none() && isinstance(space, kind); };
  // The first match wins, and both libraries are tried at each position. A Box of the gym library
  // matches at index 1 and gives box.
  for (int i = 0; i < 6; ++i) {
    if (of(outside[i]) || of(gym[i])) return order[i];
  }
  return vl::SpaceKind::other;
}

// Looks at the outside library only, so a gym Tuple or Dict gives false unless it is also an
// instance of the outside class.
bool Kinds::outside_composite(nb::handle space) const {
  if (!loaded) return false;
  auto of = [&](nb::handle kind) { return !kind.is_none() && isinstance(space, kind); };
  return of(outside[4]) || of(outside[5]);
}

}  // namespace episode_ledger
