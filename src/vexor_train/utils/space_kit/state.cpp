#include "state.hpp"

namespace space_kit {

Library L;

nb::handle global(Name name) {
  const Pinned& key = L.names[static_cast<int>(name)];
  PyObject* value = PyDict_GetItemWithError(L.module_dict.get().ptr(), key.get().ptr());
  if (!value) {
    if (PyErr_Occurred()) throw nb::python_error();
    vexor::bind::raise(PyExc_NameError,
                       "name '" + nb::cast<std::string>(key.get()) + "' is not defined");
  }
  return value;
}

nb::object call_method(nb::handle obj, const Pinned& name) {
  PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name.get().ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::list mapping_keys(nb::handle mapping) {
  if (exact(mapping, &PyDict_Type)) return nb::steal<nb::list>(PyDict_Keys(mapping.ptr()));
  nb::object keys = call_method(mapping, L.s_keys);
  PyObject* list = PySequence_List(keys.ptr());
  if (!list) throw nb::python_error();
  return nb::steal<nb::list>(list);
}

void raise_value_error_from(const std::string& message, nb::handle cause) {
  nb::object exc = nb::steal(PyObject_CallOneArg(PyExc_ValueError, nb::str(message.c_str()).ptr()));
  if (!exc.is_valid()) throw nb::python_error();
  if (cause.is_valid()) {
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
  }
  PyErr_SetObject(PyExc_ValueError, exc.ptr());
  throw nb::python_error();
}

// ---------------------------------------------------------------- leaves ---

LeafSet::~LeafSet() {
  for (Py_buffer& b : buffers_) PyBuffer_Release(&b);
}

bool LeafSet::add_buffer(nb::handle obj) {
  Py_buffer& b = buffers_.emplace_back();
  if (PyObject_GetBuffer(obj.ptr(), &b, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    buffers_.pop_back();
    return false;
  }
  auto dtype = vexor::dtype_from_format(b.format ? b.format : "B", static_cast<std::size_t>(b.itemsize));
  if (!dtype || b.ndim > vexor::kMaxDims) {
    PyBuffer_Release(&b);
    buffers_.pop_back();
    return false;
  }
  vexor::ArrayView& v = views_.emplace_back();
  v.data = static_cast<const std::byte*>(b.buf);
  v.dtype = *dtype;
  v.ndim = b.ndim;
  for (int i = 0; i < b.ndim; ++i) {
    v.shape[i] = b.shape[i];
    v.strides[i] = b.strides ? b.strides[i] : 0;
  }
  if (!b.strides && b.ndim > 0) v = vexor::ArrayView::dense(b.buf, *dtype, std::span(v.shape, b.ndim));
  return true;
}

bool LeafSet::add_ndarray(nb::handle arr) { return exact(arr, L.ndarray) && add_buffer(arr); }

bool LeafSet::add_tensor(nb::handle t) {
  if (!exact(t, L.tensor)) return false;
  PyObject* grad = PyObject_GetAttr(t.ptr(), L.s_requires_grad.get().ptr());
  if (!grad) {
    PyErr_Clear();
    return false;
  }
  bool tracked = grad == Py_True;
  Py_DECREF(grad);
  if (tracked) return false;
  // The host-memory NumPy view of the tensor; refused (with an error we drop)
  // for other devices, types NumPy lacks, and conjugate or negative views.
  PyObject* view = PyObject_CallMethodNoArgs(t.ptr(), L.s_numpy.get().ptr());
  if (!view) {
    PyErr_Clear();
    return false;
  }
  nb::object owned = nb::steal(view);
  if (!add_buffer(owned)) return false;
  keep_.push_back(std::move(owned));
  return true;
}

bool LeafSet::add_leaf(nb::handle h) { return add_ndarray(h) || add_tensor(h); }

// ---------------------------------------------------------------- outputs ---

namespace {

nb::object shape_tuple(std::span<const std::int64_t> shape) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(shape.size()));
  if (!t) throw nb::python_error();
  nb::object out = nb::steal(t);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyObject* n = PyLong_FromLongLong(shape[i]);
    if (!n) throw nb::python_error();
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), n);
  }
  return out;
}

}  // namespace

Output new_tensor(std::span<const std::int64_t> shape, vexor::DType dtype) {
  Output out;
  out.obj = L.torch_empty.obj()(shape_tuple(shape), nb::arg("dtype") = L.torch_dtypes[static_cast<int>(dtype)].obj());
  nb::object ptr = call_method(out.obj, L.s_data_ptr);
  out.data = PyLong_AsVoidPtr(ptr.ptr());
  if (!out.data && PyErr_Occurred()) throw nb::python_error();
  return out;
}

Output new_ndarray(std::span<const std::int64_t> shape, vexor::DType dtype) {
  Output out;
  out.obj = L.np_empty.obj()(shape_tuple(shape), L.np_dtypes[static_cast<int>(dtype)].obj());
  Py_buffer b;
  if (PyObject_GetBuffer(out.obj.ptr(), &b, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
  out.data = b.buf;
  // The array owns its memory; the view is only needed for the address.
  PyBuffer_Release(&b);
  return out;
}

std::optional<vexor::DType> dtype_of_torch(nb::handle torch_dtype) {
  for (int i = 0; i < 13; ++i) {
    if (L.torch_dtypes[i] && L.torch_dtypes[i].get().ptr() == torch_dtype.ptr()) return static_cast<vexor::DType>(i);
  }
  return std::nullopt;
}

}  // namespace space_kit
