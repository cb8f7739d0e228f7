// State shared by the parts of the space_kit module: the library objects
// bound at load, the module's own names (looked up at call time so callers
// can replace them) and the plumbing between Python values and the buffer
// routines of vexor/nested.hpp.
#pragma once

#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/nested.hpp"

namespace space_kit {

namespace nb = nanobind;
using vexor::bind::as_list;
using vexor::bind::is_dict;
using vexor::bind::is_seq;
using vexor::bind::Pinned;
using vexor::bind::RecursionGuard;

// ------------------------------------------------------------------ names ---

// The module-level names that functions read at call time.
enum class Name {
  OrderedDict,
  vexor_spaces,
  make_np_array_core,
  combine_masks_core,
  flatten_object_numpy_core,
  make_tensor,
  make_np_array,
  apply_mask,
  mask_all_zero,
  flatten_object_torch,
  flatten_object_batch,
  unpack_logits,
  kCount,
};

struct Library {
  // Kinds, bound at load.
  PyTypeObject* ndarray = nullptr;
  PyTypeObject* tensor = nullptr;
  PyTypeObject* nested_dict = nullptr;

  // Library callables and constants.
  Pinned torch_tensor, torch_to_dlpack, torch_from_dlpack, torch_from_numpy, torch_flatten, torch_cat,
      torch_log, torch_clamp, torch_mul, torch_any, torch_reshape, torch_get_default_dtype, torch_is_tracing;
  Pinned np_empty, np_ascontiguousarray, np_any, np_log, np_errstate, np_float32, np_int8;
  Pinned neg_inf, ellipsis, empty_tuple;
  Pinned torch_dtypes[vexor::kDTypeCount];  // by vexor::DType, unset where the library has none
  Pinned np_dtypes[vexor::kDTypeCount];

  // Interned attribute and keyword names.
  Pinned s_numpy, s_detach, s_astype, s_asdict, s_keys, s_items, s_shape, s_requires_grad, s_is_neg, s_data,
      s_spaces, s_size, s_nvec, s_dtype, s_start_dim, s_dim, s_min, s_divide, s_invalid, s_ignore, s_kind,
      s_enter, s_exit;

  // The module's namespace and its own functions, for late binding.
  Pinned module_dict;
  Pinned names[static_cast<int>(Name::kCount)];
  Pinned own[static_cast<int>(Name::kCount)];
};

extern Library L;

// The value the module currently binds to `name` (NameError when deleted).
nb::handle global(Name name);
// True while the module still binds `name` to its own function, so a
// recursive step may stay in C++ instead of calling through Python.
inline bool is_own(Name name) { return global(name).ptr() == L.own[static_cast<int>(name)].get().ptr(); }

// ------------------------------------------------------------------ kinds ---

inline bool is_ndarray(nb::handle h) { return PyObject_TypeCheck(h.ptr(), L.ndarray); }
inline bool is_tensor(nb::handle h) { return PyObject_TypeCheck(h.ptr(), L.tensor); }
inline bool is_nested_dict(nb::handle h) { return PyObject_TypeCheck(h.ptr(), L.nested_dict); }
inline bool exact(nb::handle h, PyTypeObject* t) { return Py_TYPE(h.ptr()) == t; }

// --------------------------------------------------------------- helpers ---

// obj.name(*args) without building bound methods.
nb::object call_method(nb::handle obj, const Pinned& name);
// The keys of a mapping in its own order: a plain dict's entries directly,
// anything else through its keys() method.
nb::list mapping_keys(nb::handle mapping);
// `from module import name`, with the errors that statement gives.
nb::object import_from(const char* module, const char* name);
// Raise ValueError(message) with `cause` as its __cause__ (raise ... from).
[[noreturn]] void raise_value_error_from(const std::string& message, nb::handle cause);

// ---------------------------------------------------------------- leaves ---

// Typed views of array leaves, with the buffers held until destruction.
class LeafSet {
 public:
  LeafSet() { views_.reserve(8); }
  ~LeafSet();
  LeafSet(const LeafSet&) = delete;
  LeafSet& operator=(const LeafSet&) = delete;

  // A NumPy array of exactly the base type, whose elements the buffer
  // routines can read; the array is held until destruction, as a value
  // handed out by a container's lookup may have no other owner. False
  // (nothing added, no error pending) otherwise.
  bool add_ndarray(nb::handle arr);
  // A tensor of exactly the base type, on the host, outside autograd and
  // without a lazy negation, read through the tensor library's DLPack
  // export (no copy). False otherwise, and always while the tensor library
  // is tracing (a traced graph must see the library's own operations).
  bool add_tensor(nb::handle t);

  std::vector<vexor::ArrayView>& views() { return views_; }
  const vexor::ArrayView& operator[](std::size_t i) const { return views_[i]; }
  std::size_t size() const { return views_.size(); }

 private:
  std::vector<vexor::ArrayView> views_;
  std::vector<void*> managed_;    // DLPack exports to release
  std::vector<nb::object> held_;  // arrays read in place
};

// A new C-contiguous output and a writable pointer to its elements.
struct Output {
  nb::object obj;
  void* data = nullptr;
};
Output new_tensor(std::span<const std::int64_t> shape, vexor::DType dtype);
Output new_ndarray(std::span<const std::int64_t> shape, vexor::DType dtype);

// The element type of a torch dtype object, if it is one the buffer routines know.
std::optional<vexor::DType> dtype_of_torch(nb::handle torch_dtype);

// Run `fn` with the interpreter lock released when `bytes` is large enough
// for the release to pay off.
template <class Fn>
void maybe_without_gil(std::size_t bytes, Fn&& fn) {
  if (bytes >= (std::size_t{1} << 18)) {
    nb::gil_scoped_release release;
    fn();
  } else {
    fn();
  }
}

// ------------------------------------------------------------- functions ---

nb::object make_tensor(nb::handle x, nb::handle dtype);
nb::object make_np_array(nb::handle x, nb::handle dtype);
nb::object combine_masks(nb::handle mask1, nb::handle mask2);
nb::object apply_mask(nb::handle logits, nb::handle action_mask);
bool mask_all_zero(nb::handle action_mask);
nb::object flatten_object_torch(nb::handle object);
nb::object flatten_object_batch(nb::handle object);
nb::object flatten_object_numpy(nb::handle obj);
nb::object unpack_logits(nb::handle logits, nb::handle space);
nb::object unsquash_action_batch(nb::handle action_batch, nb::handle action_space_struct);

}  // namespace space_kit
