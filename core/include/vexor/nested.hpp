// Numeric work behind the nested-value utilities: typed strided views over
// array buffers, the element-type promotion rule of the tensor library,
// joining flattened leaves side by side, all-zero tests and mask arithmetic.
//
// Nothing here knows how the leaves were found: the caller walks its nested
// containers, hands over one view per leaf in visiting order, and receives
// plain buffers back. Every function is safe to run without any interpreter
// lock held; none keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexor/dtype.hpp"

namespace vexor {

// Result type of joining two tensors of these types, as the tensor library
// promotes them (unsigned 8-bit meets signed 8-bit at signed 16-bit; integers
// meet floats at the float). Nothing for pairs the tensor library refuses or
// that are not computable here (wide unsigned types, 16-bit floats). Arrays
// promote by NumPy's rule, promote_array (vexor/dtype.hpp).
std::optional<DType> promote_tensor(DType a, DType b);

inline constexpr int kMaxDims = 32;

// A typed view of a strided array. Strides are in bytes and may be zero or
// negative; the view does not own its memory.
struct ArrayView {
  const std::byte* data = nullptr;
  DType dtype = DType::Float32;
  int ndim = 0;
  std::int64_t shape[kMaxDims];  // only the first ndim entries are meaningful
  std::int64_t strides[kMaxDims];

  std::int64_t numel() const;
  // Row-major with no gaps between elements (dimensions of extent 1 may have
  // any stride).
  bool contiguous() const;
  // A contiguous view of `shape` over `data`.
  static ArrayView dense(const void* data, DType dtype, std::span<const std::int64_t> shape);
};

// ----------------------------------------------------------- flattening ---

enum class FlattenMode {
  Whole,      // every leaf becomes one run of elements: result [total]
  KeepBatch,  // dimension 0 stays: result [B, F], F = sum of per-row widths
};

// Where each leaf lands in the joined result.
struct ConcatPlan {
  FlattenMode mode = FlattenMode::Whole;
  std::int64_t rows = 0;  // 1 in Whole mode
  std::int64_t cols = 0;
  DType dtype = DType::Float32;
  std::vector<std::int64_t> widths;   // per leaf: elements per row
  std::vector<std::int64_t> offsets;  // per leaf: first column
};

// Why a set of leaves cannot be joined here. The caller decides what the
// user sees; the tensor library gives its own messages for these cases.
enum class ConcatIssue {
  None,
  NoLeaves,         // nothing to join
  NeedsBatchDim,    // a leaf with fewer than 2 dimensions in KeepBatch mode
  BatchMismatch,    // leaves disagree on dimension 0
  UnsupportedType,  // an element type that is not computable, or a refused pair
};

struct ConcatResult {
  ConcatIssue issue = ConcatIssue::None;
  std::size_t leaf = 0;  // the leaf at fault
  ConcatPlan plan;
};

// Plans the join of the leaves, in order, with the tensor library's
// promotion of their element types.
ConcatResult plan_concat(std::span<const ArrayView> leaves, FlattenMode mode);

// Writes the joined leaves into `out`: plan.rows x plan.cols elements of
// plan.dtype, row-major. Leaves are read in row-major element order and
// converted to the result type.
void concat_into(std::span<const ArrayView> leaves, const ConcatPlan& plan, void* out);

// Converts the elements of `src` (row-major order) into the contiguous buffer
// `out` of type `to`. Both types must be computable.
void convert_into(const ArrayView& src, DType to, void* out);

// ------------------------------------------------------------ all-zero ---

// True when some element is not zero (not-a-number counts as non-zero; a
// negative zero is zero). Empty arrays hold no non-zero element. 16-bit
// floats are tested on their bit patterns.
bool any_nonzero(const ArrayView& a);

// --------------------------------------------------------- mask to logits ---

// The element type of the masking term log(mask): floating masks keep their
// type; boolean and integer masks give 32-bit floats. `default_float` lets a
// caller follow a library whose integer logarithm yields its default float.
DType mask_term_dtype(DType mask, DType default_float = DType::Float32);

// out = logits + log(mask), element-wise over equally shaped views, in
// row-major order into the contiguous buffer `out` of type `result`. The term
// is computed in `term` (Float32 or Float64): a mask entry 0 gives negative
// infinity, 1 gives zero, any other value its natural logarithm (a negative
// one gives not-a-number). The sum is taken in `result` (Float32 or Float64)
// after converting both operands to it. Returns false, writing nothing, when
// the shapes differ or a type is not computable.
bool add_log_mask(const ArrayView& logits, const ArrayView& mask, DType term, DType result, void* out);

// out = log(mask) alone, by the same rule, into a contiguous buffer of type
// `term` (Float32 or Float64). Returns false when a type is not computable.
bool log_mask_into(const ArrayView& mask, DType term, void* out);

}  // namespace vexor
