/*
 * Moves array data between Python and the C++ buffer routines, and holds the shared module state
 * and the small Python helpers this needs. On the way in, a LeafSet turns NumPy arrays and host
 * tensors into views over their existing memory and keeps the owners alive until it is destroyed;
 * a leaf it turns down gives false, so the caller can go another way. On the way out, new_tensor
 * and new_ndarray return a fresh Python object with a raw pointer to fill. Both directions go
 * through the global L, which must be bound before they run.
 */
#include "state.hpp"

#include "dlpack.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>

#include <cstdlib>
#include <cstring>

namespace space_kit {

// Starts with null type pointers and unset pins, so nothing that reads it, not even the kind
// checks in the header, may run before the module has bound it.
Library L;

// The handle returned is borrowed from the module's dictionary. A caller that runs other Python
// code while using it should take its own reference, as unpack_logits does, since that code may
// rebind the name.
nb::handle global(Name name) {
  const Pinned& key = L.names[static_cast<int>(name)];
  PyObject* value = PyDict_GetItemWithError(L.module_dict.get().ptr(), key.get().ptr());
  if (!value) {
    // A null result has two meanings: with an error pending the lookup itself failed, without one
    // the name is simply absent.
    if (PyErr_Occurred()) throw nb::python_error();
    vexor::bind::raise(PyExc_NameError, "name '" + nb::cast<std::string>(key.get()) + "' is not defined");
  }
  return value;
}

nb::object call_method(nb::handle obj, const Pinned& name) {
  PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name.get().ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::list mapping_keys(nb::handle mapping) {
  if (exact(mapping, &PyDict_Type)) return as_list(mapping);
  return as_list(call_method(mapping, L.s_keys));
}

nb::object import_from(const char* module, const char* name) {
  nb::module_ mod = vexor::bind::import(module);
  nb::str attr(name);
  PyObject* value = PyObject_GetAttr(mod.ptr(), attr.ptr());
  if (value) return nb::steal(value);
  // Only a missing attribute leads to the fallback; an error of another type raised by the lookup
  // reaches the caller unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  // As the import statement does: a submodule of that name already loaded
  // stands in for the attribute; otherwise the ImportError names the module
  // and its file.
  nb::object pkgname = nb::steal(PyObject_GetAttrString(mod.ptr(), "__name__"));
  // Without a usable __name__ no submodule can be looked up, so that step is skipped and the
  // message shows a placeholder. The failed lookup's error is cleared because more Python calls
  // follow.
  if (!pkgname.is_valid() || !PyUnicode_Check(pkgname.ptr())) {
    PyErr_Clear();
    pkgname = nb::object();
  } else {
    // For module "a.b" and name "c" this looks up "a.b.c" among the loaded modules; it does not
    // import anything.
    nb::object full = nb::steal(PyUnicode_FromFormat("%U.%U", pkgname.ptr(), attr.ptr()));
    if (!full.is_valid()) throw nb::python_error();
    PyObject* sub = PyImport_GetModule(full.ptr());
    if (sub) return nb::steal(sub);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  nb::object shown = pkgname.is_valid() ? pkgname : nb::str("<unknown module name>");
  nb::object path = nb::steal(PyModule_GetFilenameObject(mod.ptr()));
  nb::object message;
  // Built-in modules and namespace packages have no file name, hence the wording without a path.
  if (!path.is_valid() || !PyUnicode_Check(path.ptr())) {
    PyErr_Clear();
    path = nb::object();
    message = nb::steal(
        PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", attr.ptr(), shown.ptr()));
  } else {
    bool initializing = false;
    if (PyObject* spec = PyObject_GetAttrString(mod.ptr(), "__spec__")) {
      nb::object hold = nb::steal(spec);
      if (PyObject* flag = PyObject_GetAttrString(spec, "_initializing")) {
        initializing = PyObject_IsTrue(flag) == 1;
        Py_DECREF(flag);
      }
    }
    // A missing __spec__ or _initializing, or a failed truth test, just counts as not
    // initializing. Its error must be gone before the message is formatted.
    PyErr_Clear();
    const char* fmt = initializing ? "cannot import name %R from partially initialized module %R "
                                     "(most likely due to a circular import) (%S)"
                                   : "cannot import name %R from %R (%S)";
    message = nb::steal(PyUnicode_FromFormat(fmt, attr.ptr(), shown.ptr(), path.ptr()));
  }
  if (!message.is_valid()) throw nb::python_error();
  PyErr_SetImportError(message.ptr(), pkgname.is_valid() ? pkgname.ptr() : nullptr,
                       path.is_valid() ? path.ptr() : nullptr);
  throw nb::python_error();
}

// An invalid cause handle gives a plain ValueError. The final throw picks up the error set just
// before it, so that order matters.
void raise_value_error_from(const std::string& message, nb::handle cause) {
  nb::object exc = nb::steal(PyObject_CallOneArg(PyExc_ValueError, nb::str(message.c_str()).ptr()));
  if (!exc.is_valid()) throw nb::python_error();
  if (cause.is_valid()) {
    // Both setters steal a reference, so each one is handed a new reference of its own.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
  }
  PyErr_SetObject(PyExc_ValueError, exc.ptr());
  throw nb::python_error();
}

// ---------------------------------------------------------------- leaves ---

LeafSet::~LeafSet() {
  for (void* m : managed_) {
    auto* mt = static_cast<dlpack::ManagedTensor*>(m);
    // Covers exports that add_tensor took over and then turned down as well. DLPack allows a null
    // deleter, meaning there is nothing to release. The views point into this memory and must not
    // be used afterwards; the interpreter lock must be held here, since held_ drops Python
    // references next.
    if (mt->deleter) mt->deleter(mt);
  }
}

namespace {

// Integers are classified by signedness and item size rather than by type number, because the
// width of a C long depends on the platform: NPY_LONG with 8-byte items gives Int64, with 4-byte
// items Int32. Kinds without a counterpart, such as complex, strings or objects, give nullopt.
std::optional<vexor::DType> dtype_of_descr(const PyArray_Descr* d) {
  using vexor::DType;
  if (d->byteorder == '>') return std::nullopt;  // foreign byte order
  auto sized = [&](bool is_signed) -> std::optional<DType> {
    switch (d->elsize) {
      case 1:
        return is_signed ? DType::Int8 : DType::UInt8;
      case 2:
        return is_signed ? DType::Int16 : DType::UInt16;
      case 4:
        return is_signed ? DType::Int32 : DType::UInt32;
      case 8:
        return is_signed ? DType::Int64 : DType::UInt64;
      default:
        return std::nullopt;
    }
  };
  switch (d->type_num) {
    case NPY_BOOL:
      return DType::Bool;
    case NPY_BYTE:
    case NPY_SHORT:
    case NPY_INT:
    case NPY_LONG:
    case NPY_LONGLONG:
      return sized(true);
    case NPY_UBYTE:
    case NPY_USHORT:
    case NPY_UINT:
    case NPY_ULONG:
    case NPY_ULONGLONG:
      return sized(false);
    case NPY_HALF:
      return DType::Float16;
    case NPY_FLOAT:
      return DType::Float32;
    case NPY_DOUBLE:
      return DType::Float64;
    default:
      return std::nullopt;
  }
}

}  // namespace

bool LeafSet::add_ndarray(nb::handle arr) {
  if (!exact(arr, L.ndarray)) return false;
  // Read in place from the array's own fields; the caller holds the array.
  auto* a = reinterpret_cast<PyArrayObject*>(arr.ptr());
  auto dtype = dtype_of_descr(PyArray_DESCR(a));
  int ndim = PyArray_NDIM(a);
  // Checked before anything is stored, so a rejected array leaves the set as it was. The dimension
  // limit also guards the fixed-size shape and stride arrays filled below.
  if (!dtype || ndim > vexor::kMaxDims) return false;
  held_.push_back(nb::borrow(arr));
  vexor::ArrayView& v = views_.emplace_back();
  v.data = static_cast<const std::byte*>(PyArray_DATA(a));
  v.dtype = *dtype;
  v.ndim = ndim;
  const npy_intp* dims = PyArray_DIMS(a);
  const npy_intp* strides = PyArray_STRIDES(a);
  for (int i = 0; i < ndim; ++i) {
    v.shape[i] = dims[i];
    // NumPy strides are already in bytes, as ArrayView wants them, and may be negative for a
    // reversed view.
    v.strides[i] = strides[i];
  }
  return true;
}

namespace {

std::optional<vexor::DType> dtype_of_dlpack(const dlpack::DataType& t) {
  // More than one lane means each element is a short vector, which has no scalar DType.
  if (t.lanes != 1) return std::nullopt;
  using vexor::DType;
  switch (t.code) {
    case dlpack::kBool:
      if (t.bits == 8) return DType::Bool;
      break;
    case dlpack::kInt:
      switch (t.bits) {
        case 8:
          return DType::Int8;
        case 16:
          return DType::Int16;
        case 32:
          return DType::Int32;
        case 64:
          return DType::Int64;
      }
      break;
    case dlpack::kUInt:
      switch (t.bits) {
        case 8:
          return DType::UInt8;
        case 16:
          return DType::UInt16;
        case 32:
          return DType::UInt32;
        case 64:
          return DType::UInt64;
      }
      break;
    case dlpack::kFloat:
      switch (t.bits) {
        case 16:
          return DType::Float16;
        case 32:
          return DType::Float32;
        case 64:
          return DType::Float64;
      }
      break;
    case dlpack::kBfloat:
      if (t.bits == 16) return DType::BFloat16;
      break;
  }
  return std::nullopt;
}

dlpack::DataType dlpack_of(vexor::DType t) {
  using vexor::DType;
  // The width follows from the item size: Float16 takes 2 bytes, so 2 * 8 = 16 bits. The default
  // branch below relies on this for the floating types not listed by name.
  auto bits = static_cast<std::uint8_t>(vexor::dtype_size(t) * 8);
  switch (t) {
    case DType::Bool:
      return {dlpack::kBool, 8, 1};
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
      return {dlpack::kInt, bits, 1};
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64:
      return {dlpack::kUInt, bits, 1};
    case DType::BFloat16:
      return {dlpack::kBfloat, 16, 1};
    default:
      return {dlpack::kFloat, bits, 1};
  }
}

// Reads a flag as an attribute, or as a method's result when `call` is set. Only the True object
// itself counts as yes. A failed read also answers true, which makes add_tensor decline the
// tensor.
bool attr_is_true(nb::handle obj, const Pinned& name, bool call) {
  PyObject* r = call ? PyObject_CallMethodNoArgs(obj.ptr(), name.get().ptr())
                     : PyObject_GetAttr(obj.ptr(), name.get().ptr());
  if (!r) {
    PyErr_Clear();
    return true;  // unknown: treat as the unusual case
  }
  bool yes = r == Py_True;
  Py_DECREF(r);
  return yes;
}

bool tracing() {
  PyObject* r = PyObject_CallNoArgs(L.torch_is_tracing.get().ptr());
  if (!r) {
    PyErr_Clear();
    return true;  // unknown: treat as the unusual case
  }
  // Stricter than attr_is_true: anything but the False object counts as tracing.
  bool yes = r != Py_False;
  Py_DECREF(r);
  return yes;
}

}  // namespace

bool LeafSet::add_tensor(nb::handle t) {
  if (!exact(t, L.tensor)) return false;
  // A tracer records operations, not memory read behind its back.
  if (tracing()) return false;
  // Tensors in the autograd graph must stay there, and a lazily negated view
  // would export its memory without the negation.
  if (attr_is_true(t, L.s_requires_grad, false) || attr_is_true(t, L.s_is_neg, true)) return false;
  // An export the library refuses is not an error here: the exception is dropped and the caller
  // sees only false.
  PyObject* cap = PyObject_CallOneArg(L.torch_to_dlpack.get().ptr(), t.ptr());
  if (!cap) {
    PyErr_Clear();
    return false;
  }
  nb::object capsule = nb::steal(cap);
  auto* mt = static_cast<dlpack::ManagedTensor*>(PyCapsule_GetPointer(cap, dlpack::kCapsuleName));
  if (!mt) {
    PyErr_Clear();
    return false;
  }
  // From here the export is ours to release.
  PyCapsule_SetName(cap, dlpack::kUsedCapsuleName);
  // Recorded before the checks below, so that each early return still leaves the export to the
  // destructor. managed_ can therefore hold more entries than views_, and their indices need not
  // match.
  managed_.push_back(mt);
  const dlpack::Tensor& dl = mt->dl_tensor;
  auto dtype = dtype_of_dlpack(dl.dtype);
  if (dl.device.device_type != dlpack::kCPU || !dtype || dl.ndim > vexor::kMaxDims) return false;
  const std::byte* data = static_cast<const std::byte*>(dl.data) + dl.byte_offset;
  std::span<const std::int64_t> shape(dl.shape, static_cast<std::size_t>(dl.ndim));
  vexor::ArrayView v = vexor::ArrayView::dense(data, *dtype, shape);
  // A tensor without memory of its own (the library's lazy all-zero tensor)
  // exports no data: only the library can read it.
  if (!dl.data && v.numel() != 0) return false;
  // DLPack counts strides in elements and ArrayView in bytes: a float32 tensor of shape (2, 3)
  // with strides (3, 1) becomes (12, 4). Null strides mean compact row-major order, which the
  // dense view already describes.
  if (dl.strides) {
    auto item = static_cast<std::int64_t>(vexor::dtype_size(*dtype));
    for (int i = 0; i < dl.ndim; ++i) v.strides[i] = dl.strides[i] * item;
  }
  views_.push_back(v);
  return true;
}

// ---------------------------------------------------------------- outputs ---

namespace {

nb::object shape_tuple(std::span<const std::int64_t> shape) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(shape.size()));
  if (!t) throw nb::python_error();
  // Owns the tuple before it is filled, so a throw in the loop frees it together with the items
  // set so far. PyTuple_SET_ITEM steals each number.
  nb::object out = nb::steal(t);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyObject* n = PyLong_FromLongLong(shape[i]);
    if (!n) throw nb::python_error();
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), n);
  }
  return out;
}

}  // namespace

namespace {

// A host buffer handed to the tensor library through a DLPack capsule; the
// library frees it (from any thread) when the tensor dies.
struct OwnedBuffer {
  // The DLPack tensor only points to its shape and strides, so both arrays live beside it and last
  // exactly as long as it does.
  dlpack::ManagedTensor managed;
  std::int64_t shape[vexor::kMaxDims];
  std::int64_t strides[vexor::kMaxDims];
  void* memory;
};

// Makes no Python calls, so it needs no interpreter lock. The delete also destroys `self`, which
// is a member of the buffer, and so has to come last.
void free_owned(dlpack::ManagedTensor* self) {
  auto* owned = static_cast<OwnedBuffer*>(self->manager_ctx);
  std::free(owned->memory);
  delete owned;
}

void capsule_destructor(PyObject* capsule) {
  // Only a capsule nobody consumed still owns its tensor.
  if (!PyCapsule_IsValid(capsule, dlpack::kCapsuleName)) return;
  auto* mt = static_cast<dlpack::ManagedTensor*>(PyCapsule_GetPointer(capsule, dlpack::kCapsuleName));
  if (mt && mt->deleter) mt->deleter(mt);
}

}  // namespace

// The elements are uninitialized until the caller writes them. The shape may have at most kMaxDims
// entries, the room OwnedBuffer has for them.
Output new_tensor(std::span<const std::int64_t> shape, vexor::DType dtype) {
  // Starting from 1 gives an empty shape, a scalar, one element; an extent of 0 makes the count 0.
  std::size_t count = 1;
  for (std::int64_t extent : shape) count *= static_cast<std::size_t>(extent);
  std::size_t bytes = count * vexor::dtype_size(dtype);
  // 64-byte alignment, as the tensor library's own allocator gives.
  std::size_t rounded = ((bytes == 0 ? 1 : bytes) + 63) / 64 * 64;
  void* memory = std::aligned_alloc(64, rounded);
  if (!memory) throw std::bad_alloc();
  auto* owned = new OwnedBuffer;
  owned->memory = memory;
  std::int64_t stride = 1;
  // Builds row-major strides from the last dimension back, in elements: shape (2, 3, 4) gives (12,
  // 4, 1).
  for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
    owned->shape[i] = shape[static_cast<std::size_t>(i)];
    owned->strides[i] = stride;
    stride *= shape[static_cast<std::size_t>(i)];
  }
  dlpack::ManagedTensor& mt = owned->managed;
  mt.dl_tensor = {memory,
                  {dlpack::kCPU, 0},
                  static_cast<std::int32_t>(shape.size()),
                  dlpack_of(dtype),
                  owned->shape,
                  owned->strides,
                  0};
  mt.manager_ctx = owned;
  mt.deleter = &free_owned;
  PyObject* cap = PyCapsule_New(&mt, dlpack::kCapsuleName, &capsule_destructor);
  if (!cap) {
    // With no capsule there is no destructor to run, so the buffer is freed by hand.
    free_owned(&mt);
    throw nb::python_error();
  }
  nb::object capsule = nb::steal(cap);
  Output out;
  out.obj = nb::steal(PyObject_CallOneArg(L.torch_from_dlpack.get().ptr(), cap));
  // If the library failed before taking the capsule over, dropping the capsule here frees the
  // buffer through capsule_destructor.
  if (!out.obj.is_valid()) throw nb::python_error();
  out.data = memory;
  return out;
}

Output new_ndarray(std::span<const std::int64_t> shape, vexor::DType dtype) {
  Output out;
  out.obj = L.np_empty.obj()(shape_tuple(shape), L.np_dtypes[static_cast<int>(dtype)].obj());
  // Read straight from the array's C struct, so the object must be a real ndarray. The pointer is
  // good only while out.obj lives.
  out.data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.obj.ptr()));  // a new C-ordered array
  return out;
}

// Compares by identity, which works because torch dtypes are singletons. The index found is cast
// to the enum, so L.torch_dtypes must be in the order of vexor::DType; unset slots are skipped.
std::optional<vexor::DType> dtype_of_torch(nb::handle torch_dtype) {
  for (int i = 0; i < 13; ++i) {
    if (L.torch_dtypes[i] && L.torch_dtypes[i].get().ptr() == torch_dtype.ptr())
      return static_cast<vexor::DType>(i);
  }
  return std::nullopt;
}

}  // namespace space_kit
