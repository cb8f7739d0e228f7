/*
 * Converts typed arrays between element types and joins several of them into one block of bytes.
 * concat_runs and stack_runs both work in two passes: the first settles the common element type
 * and the output size, the second converts each run straight into its place. Conversion enters at
 * cast_values, which fixes the target type, goes on to cast_from, which fixes the source type, and
 * ends in the loop of cast_typed. FloatRows::next_rows stands apart and builds a copy of float
 * rows shifted by one.
 */
#include "vexor/ledger/columns.hpp"

namespace vexor::ledger {

// Row i of the result is row i + 1 of the data; the last row has no successor and is repeated, so
// the size stays the same. With width_ 2, {1,2,3,4,5,6} gives {3,4,5,6,5,6}.
std::vector<float> FloatRows::next_rows() const {
  std::vector<float> out;
  if (rows_ == 0) return out;
  out.reserve(data_.size());
  out.insert(out.end(), data_.begin() + static_cast<std::ptrdiff_t>(width_), data_.end());
  out.insert(out.end(), data_.end() - static_cast<std::ptrdiff_t>(width_), data_.end());
  return out;
}

namespace {

template <class To, class From>
void cast_typed(const From* src, To* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // NaN differs from 0 and so becomes true. The other branch drops the fraction when a float
    // goes to an integer type: 2.7 gives 2.
    if constexpr (std::is_same_v<To, bool>) {
      dst[i] = src[i] != From(0);
    } else {
      dst[i] = static_cast<To>(src[i]);
    }
  }
}

template <class To>
void cast_from(DType from, const void* src, To* dst, std::size_t n) {
  switch (from) {
    case DType::Bool:
      return cast_typed(static_cast<const bool*>(src), dst, n);
    case DType::Int8:
      return cast_typed(static_cast<const std::int8_t*>(src), dst, n);
    case DType::Int16:
      return cast_typed(static_cast<const std::int16_t*>(src), dst, n);
    case DType::Int32:
      return cast_typed(static_cast<const std::int32_t*>(src), dst, n);
    case DType::Int64:
      return cast_typed(static_cast<const std::int64_t*>(src), dst, n);
    case DType::UInt8:
      return cast_typed(static_cast<const std::uint8_t*>(src), dst, n);
    case DType::UInt16:
      return cast_typed(static_cast<const std::uint16_t*>(src), dst, n);
    case DType::UInt32:
      return cast_typed(static_cast<const std::uint32_t*>(src), dst, n);
    case DType::UInt64:
      return cast_typed(static_cast<const std::uint64_t*>(src), dst, n);
    case DType::Float32:
      return cast_typed(static_cast<const float*>(src), dst, n);
    case DType::Float64:
      return cast_typed(static_cast<const double*>(src), dst, n);
    case DType::Float16:
    case DType::BFloat16:
      break;
  }
  throw std::invalid_argument("16-bit float values are not converted here");
}

// NumPy's common type of two runs' element types.
DType common_type(DType a, DType b) {
  std::optional<DType> t = promote_array(a, b);
  if (!t) throw std::invalid_argument("16-bit float values are not converted here");
  return *t;
}

// An empty shape gives 1, the element count of a scalar; an extent of 0 gives 0.
std::int64_t product(const std::vector<std::int64_t>& shape) {
  std::int64_t p = 1;
  for (std::int64_t d : shape) p *= d;
  return p;
}

}  // namespace

void cast_values(DType from, const void* src, DType to, void* dst, std::size_t n) {
  // Equal types are copied as raw bytes, the one path here that accepts 16-bit floats. The check
  // on n keeps memcpy from getting the null pointer that an empty vector's data() may return.
  if (from == to) {
    if (n) std::memcpy(dst, src, n * dtype_size(from));
    return;
  }
  switch (to) {
    case DType::Bool:
      return cast_from(from, src, static_cast<bool*>(dst), n);
    case DType::Int8:
      return cast_from(from, src, static_cast<std::int8_t*>(dst), n);
    case DType::Int16:
      return cast_from(from, src, static_cast<std::int16_t*>(dst), n);
    case DType::Int32:
      return cast_from(from, src, static_cast<std::int32_t*>(dst), n);
    case DType::Int64:
      return cast_from(from, src, static_cast<std::int64_t*>(dst), n);
    case DType::UInt8:
      return cast_from(from, src, static_cast<std::uint8_t*>(dst), n);
    case DType::UInt16:
      return cast_from(from, src, static_cast<std::uint16_t*>(dst), n);
    case DType::UInt32:
      return cast_from(from, src, static_cast<std::uint32_t*>(dst), n);
    case DType::UInt64:
      return cast_from(from, src, static_cast<std::uint64_t*>(dst), n);
    case DType::Float32:
      return cast_from(from, src, static_cast<float*>(dst), n);
    case DType::Float64:
      return cast_from(from, src, static_cast<double*>(dst), n);
    case DType::Float16:
    case DType::BFloat16:
      break;
  }
  throw std::invalid_argument("16-bit float values are not converted here");
}

// Flattens as it joins: the result has one dimension whatever the inputs' shapes were. An Int16
// run of 3 and an Int32 run of 2 give 5 Int32 values in 20 bytes, the second run starting at byte
// 12.
TypedRun concat_runs(const std::vector<TypedRun>& runs) {
  if (runs.empty()) throw std::invalid_argument("need at least one array to concatenate");
  DType t = runs.front().dtype;
  std::size_t total = 0;
  for (const TypedRun& r : runs) {
    t = common_type(t, r.dtype);
    total += r.count();
  }
  TypedRun out;
  out.dtype = t;
  out.shape = {static_cast<std::int64_t>(total)};
  out.bytes.resize(total * dtype_size(t));
  std::size_t at = 0;
  for (const TypedRun& r : runs) {
    cast_values(r.dtype, r.bytes.data(), t, out.bytes.data() + at * dtype_size(t), r.count());
    at += r.count();
  }
  return out;
}

// Puts the run count in front of the shared shape. Three Float32 runs of shape {2} give shape {3,
// 2} in 24 bytes, and run 2 starts at byte 16.
TypedRun stack_runs(const std::vector<TypedRun>& runs) {
  if (runs.empty()) throw std::invalid_argument("need at least one array to stack");
  const std::vector<std::int64_t>& shape = runs.front().shape;
  DType t = runs.front().dtype;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Equal shapes give every run the same element count, which the fixed step of per elements in
    // the copy loop relies on.
    if (runs[i].shape != shape) {
      throw ShapeError(
          "setting an array element with a sequence. The requested array has an inhomogeneous "
          "shape after 1 dimensions: action " +
          std::to_string(i) + " differs in shape from action 0");
    }
    t = common_type(t, runs[i].dtype);
  }
  std::size_t per = static_cast<std::size_t>(product(shape));
  TypedRun out;
  out.dtype = t;
  out.shape.reserve(shape.size() + 1);
  out.shape.push_back(static_cast<std::int64_t>(runs.size()));
  out.shape.insert(out.shape.end(), shape.begin(), shape.end());
  out.bytes.resize(runs.size() * per * dtype_size(t));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    cast_values(runs[i].dtype, runs[i].bytes.data(), t, out.bytes.data() + i * per * dtype_size(t), per);
  }
  return out;
}

}  // namespace vexor::ledger
