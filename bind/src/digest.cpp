#include "vexor/bind/digest.hpp"

namespace vexor::bind {

Digest::Digest(const char* algorithm) : state_(late("hashlib", algorithm)()) {}

void Digest::update(const void* data, std::size_t size) {
  // A read-only view over the caller's memory: hashlib reads it in place
  // (and hashes large inputs with the GIL released) while the call lasts.
  PyObject* view = PyMemoryView_FromMemory(static_cast<char*>(const_cast<void*>(data)),
                                           static_cast<Py_ssize_t>(size), PyBUF_READ);
  if (!view) throw nb::python_error();
  nb::object memory = nb::steal(view);
  state_.attr("update")(memory);
  // The view must not outlive the memory it points at.
  memory.attr("release")();
}

void Digest::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Digest::hexdigest() const { return nb::cast<std::string>(state_.attr("hexdigest")()); }

std::string hex_digest(const char* algorithm, std::string_view bytes) {
  Digest d(algorithm);
  d.update(bytes);
  return d.hexdigest();
}

}  // namespace vexor::bind
