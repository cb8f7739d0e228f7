// Stacking of per-row values into training columns.
//
// FloatRows      rows of float32 values that must all have one length
//                (observations, action masks), stacked row-major.
// TypedRun       a run of numbers of one element type with a shape (one
//                action, or one part of a flat action).
// concat_runs    joins runs end to end in their common type (flat actions).
// stack_runs     stacks runs of one shape into a matrix in their common type
//                (the actions column).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexor/dtype.hpp"

namespace vexor::ledger {

// Thrown when rows that must be stacked differ in shape.
struct ShapeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

class FloatRows {
 public:
  // Appends one finished row of `n` values.
  void append(const float* values, std::size_t n) {
    check_width(n);
    data_.insert(data_.end(), values, values + n);
    ++rows_;
  }
  // Appends a row written in place: reserve(n) gives room for n values.
  float* reserve(std::size_t n) {
    check_width(n);
    std::size_t at = data_.size();
    data_.resize(at + n);
    ++rows_;
    return data_.data() + at;
  }

  std::size_t rows() const { return rows_; }
  std::size_t width() const { return width_; }
  const std::vector<float>& data() const { return data_; }
  std::vector<float>& data() { return data_; }

  // The rows shifted up by one, the last row repeated: row i of the result is
  // row i + 1 of this matrix, and the last row is a copy of the last row.
  std::vector<float> next_rows() const;

 private:
  void check_width(std::size_t n) {
    if (rows_ == 0) {
      width_ = n;
    } else if (n != width_) {
      throw ShapeError("all input arrays must have the same shape: row " + std::to_string(rows_) + " has " +
                       std::to_string(n) + " values where the rows before have " + std::to_string(width_));
    }
  }
  std::vector<float> data_;
  std::size_t rows_ = 0;
  std::size_t width_ = 0;
};

struct TypedRun {
  DType dtype = DType::Float64;
  std::vector<std::int64_t> shape;  // empty: a single value
  std::vector<unsigned char> bytes;

  std::size_t count() const { return bytes.size() / dtype_size(dtype); }

  template <class T>
  static TypedRun of(DType t, const T* values, std::size_t n, std::vector<std::int64_t> shape) {
    TypedRun r;
    r.dtype = t;
    r.shape = std::move(shape);
    r.bytes.resize(n * sizeof(T));
    if (n) std::memcpy(r.bytes.data(), values, n * sizeof(T));
    return r;
  }
};

// Converts n values between element types as a C cast does (the conversion
// NumPy applies when it joins arrays). float16 is not handled here:
// std::invalid_argument.
void cast_values(DType from, const void* src, DType to, void* dst, std::size_t n);

// Joins runs end to end into one vector of their common type. No runs:
// std::invalid_argument ("need at least one array to concatenate").
TypedRun concat_runs(const std::vector<TypedRun>& runs);

// Stacks runs that share one shape into an array of shape (runs, *shape) in
// their common type. Differing shapes: ShapeError.
TypedRun stack_runs(const std::vector<TypedRun>& runs);

}  // namespace vexor::ledger
