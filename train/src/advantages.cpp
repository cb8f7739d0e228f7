/*
 * Lends the columns of a Python batch to the C++ advantage estimation as spans and stores the
 * results back in the batch as float32 arrays. Both entry points read episode ends through
 * read_separators, so they agree on where episodes stop. One then computes advantages and targets;
 * the other only asks which rows need a bootstrap value.
 */
#include "vexor/train/advantages.hpp"

#include <nanobind/ndarray.h>

#include <cstdint>
#include <span>

#include "vexor/bind/py.hpp"

namespace vexor::train {

namespace {

namespace va = vexor::advantages;

template <class T>
using Column = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

nb::module_ numpy() { return import("numpy"); }

bool has_column(nb::handle batch, const char* key) { return contains(batch, key); }

nb::object item(nb::handle batch, const char* key) { return getitem(batch, key); }

// The column as a flat, contiguous array of `dtype` (no copy when it is one
// already), kept alive by `keep`.
template <class T>
std::span<const T> flat(nb::handle value, const char* dtype, std::vector<nb::object>& keep) {
  nb::module_ np = numpy();
  // The reshape also turns a column of shape (n, 1) into n entries, which the one-dimensional cast
  // below requires.
  nb::object arr = np.attr("ascontiguousarray")(value, nb::arg("dtype") = np.attr(dtype)).attr("reshape")(-1);
  keep.push_back(arr);
  Column<T> view = nb::cast<Column<T>>(arr);
  return {view.data(), view.shape(0)};
}

// The spans in `batch` own nothing: they point into the arrays held by `keep`, so a Read must
// outlive each use of its batch.
struct Read {
  va::GaeBatch batch;
  std::vector<nb::object> keep;
};

void read_separators(nb::handle b, const GaeColumns& c, Read& r) {
  std::span<const bool> term = flat<bool>(item(b, "terminateds"), "bool_", r.keep);
  r.batch.terminateds = {reinterpret_cast<const std::uint8_t*>(term.data()), term.size()};
  // A separator that is switched off or missing from the batch leaves its span as
  // default-constructed; only "terminateds" is required.
  if (c.truncateds && has_column(b, "truncateds")) {
    std::span<const bool> trunc = flat<bool>(item(b, "truncateds"), "bool_", r.keep);
    r.batch.truncateds = {reinterpret_cast<const std::uint8_t*>(trunc.data()), trunc.size()};
  }
  if (c.episode_ids && has_column(b, "eps_id"))
    r.batch.episode_ids = flat<std::int64_t>(item(b, "eps_id"), "int64", r.keep);
}

nb::object float_array(std::vector<float>&& values) {
  nb::module_ np = numpy();
  nb::object arr = np.attr("empty")(values.size(), nb::arg("dtype") = np.attr("float32"));
  auto view = nb::cast<nb::ndarray<float, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(arr);
  std::copy(values.begin(), values.end(), view.data());
  return arr;
}

// Has to be entered with the GIL held, since the handler raises a Python exception.
template <class F>
auto core_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const vexor::Error& e) {
    raise_core_error(e);
  }
}

}  // namespace

void write_gae_columns(nb::handle b, const va::GaeSettings& settings, const GaeColumns& c) {
  Read r;
  r.batch.rewards = flat<float>(item(b, "rewards"), "float32", r.keep);
  r.batch.values = flat<float>(item(b, "vf_preds"), "float32", r.keep);
  read_separators(b, c, r);
  if (c.bootstrap && has_column(b, c.bootstrap))
    r.batch.bootstrap_values = flat<float>(item(b, c.bootstrap), "float32", r.keep);

  const std::size_t n = r.batch.rows();
  std::vector<float> advantages(n), targets(n);
  core_call([&] {
    va::check_batch(r.batch);
    // Released only for the arithmetic, which touches no Python object. The guard ends with the
    // lambda, also on a throw, so the GIL is held again when core_call translates an error.
    nb::gil_scoped_release unlocked;
    va::compute_gae(r.batch, settings, advantages, targets);
  });
  nb::object adv = float_array(std::move(advantages));
  nb::object tgt = float_array(std::move(targets));
  if (PyObject_SetItem(b.ptr(), nb::str("advantages").ptr(), adv.ptr()) < 0) throw nb::python_error();
  if (PyObject_SetItem(b.ptr(), nb::str("value_targets").ptr(), tgt.ptr()) < 0) throw nb::python_error();
}

std::vector<std::size_t> gae_bootstrap_rows(nb::handle b, const GaeColumns& c) {
  Read r;
  read_separators(b, c, r);
  // Only the separators are read here; the other columns take their length.
  std::vector<float> zeros(r.batch.terminateds.size());
  // Zeros stand in for rewards and values, one per row.
  r.batch.rewards = zeros;
  r.batch.values = zeros;
  return core_call([&] { return va::bootstrap_rows(r.batch); });
}

}  // namespace vexor::train
