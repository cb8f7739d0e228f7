/*
 * Checks array operations on small hand-built views: type promotion, contiguity, joining leaves
 * into one buffer, widening, zero tests and the log-mask term. An ArrayView describes memory by
 * pointer, type, shape and byte strides, so one buffer can be read dense, transposed, reversed or
 * repeated. Joining takes two steps: plan_concat settles rows, columns and result type or names an
 * issue, and the caller sizes the output from that plan before concat_into writes it. The mask
 * functions work with log(mask), which turns a logit under a zero into minus infinity and leaves
 * one under a 1 at its value.
 */
#include "vexor/nested.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

using vexor::ArrayView;
using vexor::ConcatIssue;
using vexor::DType;
using vexor::FlattenMode;

namespace {

// The view borrows v's storage, so v must outlive it and not reallocate. The dtype is passed
// separately because T does not settle it: Bool is held in uint8 and Float16 in uint16.
template <class T>
ArrayView dense(const std::vector<T>& v, DType t, std::vector<std::int64_t> shape) {
  return ArrayView::dense(v.data(), t, shape);
}

// A view with explicit element strides (converted to bytes).
template <class T>
ArrayView strided(const T* base, DType t, std::vector<std::int64_t> shape,
                  std::vector<std::int64_t> elem_strides) {
  // Strides given in elements are scaled by sizeof(T): {1, 3} over doubles becomes 8 and 24 bytes.
  // The base may point at any element, which lets a negative stride walk backwards from the end.
  ArrayView a;
  a.data = reinterpret_cast<const std::byte*>(base);
  a.dtype = t;
  a.ndim = static_cast<int>(shape.size());
  for (int i = 0; i < a.ndim; ++i) {
    a.shape[i] = shape[i];
    a.strides[i] = elem_strides[i] * static_cast<std::int64_t>(sizeof(T));
  }
  return a;
}

}  // namespace

TEST(NestedDTypes, TensorPromotion) {
  // Neither 8-bit type covers the whole range from -128 to 255, so the mix goes up to Int16.
  EXPECT_EQ(vexor::promote_tensor(DType::UInt8, DType::Int8), DType::Int16);
  EXPECT_EQ(vexor::promote_tensor(DType::Bool, DType::UInt8), DType::UInt8);
  EXPECT_EQ(vexor::promote_tensor(DType::UInt8, DType::Int32), DType::Int32);
  // Int64 with Float32 stays Float32 under the tensor rule; NumPy's rule would give Float64 for
  // the same pair.
  EXPECT_EQ(vexor::promote_tensor(DType::Int64, DType::Float32), DType::Float32);
  EXPECT_EQ(vexor::promote_tensor(DType::Float32, DType::Float64), DType::Float64);
  EXPECT_EQ(vexor::promote_tensor(DType::Int16, DType::Int8), DType::Int16);
  EXPECT_EQ(vexor::promote_tensor(DType::UInt16, DType::UInt16), DType::UInt16);
  // UInt16 pairs with itself above but has no common type with Int32, and Float16 has none with
  // Float32. plan_concat reports that last pair as UnsupportedType.
  EXPECT_FALSE(vexor::promote_tensor(DType::UInt16, DType::Int32));
  EXPECT_FALSE(vexor::promote_tensor(DType::Float16, DType::Float32));
}

TEST(Views, Contiguity) {
  std::vector<float> v(24);
  std::iota(v.begin(), v.end(), 0.0f);
  ArrayView a = dense(v, DType::Float32, {2, 3, 4});
  EXPECT_TRUE(a.contiguous());
  EXPECT_EQ(a.numel(), 24);
  // A transposed view is not contiguous; extent-1 dimensions don't matter.
  EXPECT_FALSE(strided(v.data(), DType::Float32, {4, 6}, {1, 4}).contiguous());
  // The stride of 99 is never stepped, since that dimension has a single entry. The {4, 6} view
  // above fails because packed rows would need element strides {6, 1}.
  EXPECT_TRUE(strided(v.data(), DType::Float32, {1, 6}, {99, 1}).contiguous());
}

TEST(Concat, KeepBatchJoinsRowsSideBySide) {
  // a: [2, 2, 3] float32, b: [2, 4] int64 -> [2, 10] float32, a's 6 columns first.
  std::vector<float> a(12);
  std::iota(a.begin(), a.end(), 0.0f);
  std::vector<std::int64_t> b = {100, 101, 102, 103, 200, 201, 202, 203};
  std::vector<ArrayView> leaves = {dense(a, DType::Float32, {2, 2, 3}), dense(b, DType::Int64, {2, 4})};
  auto res = vexor::plan_concat(leaves, FlattenMode::KeepBatch);
  ASSERT_EQ(res.issue, ConcatIssue::None);
  EXPECT_EQ(res.plan.rows, 2);
  // Dimensions after the first are flattened within each row: 2 * 3 + 4 = 10 columns.
  EXPECT_EQ(res.plan.cols, 10);
  EXPECT_EQ(res.plan.dtype, DType::Float32);
  // The filler -1 occurs in neither input, so a cell that concat_into left unwritten would show up
  // in the comparison.
  std::vector<float> out(20, -1.0f);
  vexor::concat_into(leaves, res.plan, out.data());
  std::vector<float> want = {0, 1, 2, 3, 4, 5, 100, 101, 102, 103, 6, 7, 8, 9, 10, 11, 200, 201, 202, 203};
  EXPECT_EQ(out, want);
}

TEST(Concat, WholeModeReadsStridedLeavesInRowMajorOrder) {
  // The transpose of [[0,1,2],[3,4,5]] read row-major is 0,3,1,4,2,5.
  std::vector<double> base = {0, 1, 2, 3, 4, 5};
  std::vector<std::uint8_t> flags = {1, 0};
  // Element (i, j) of the {3, 2} view is base[i + 3 * j], so (0, 1) reads 3. Whole mode flattens
  // each leaf completely and needs no common first dimension: 6 + 2 = 8 values, with the flags
  // converted to 1.0 and 0.0.
  std::vector<ArrayView> leaves = {strided(base.data(), DType::Float64, {3, 2}, {1, 3}),
                                   dense(flags, DType::Bool, {2})};
  auto res = vexor::plan_concat(leaves, FlattenMode::Whole);
  ASSERT_EQ(res.issue, ConcatIssue::None);
  EXPECT_EQ(res.plan.cols, 8);
  EXPECT_EQ(res.plan.dtype, DType::Float64);
  std::vector<double> out(8);
  vexor::concat_into(leaves, res.plan, out.data());
  EXPECT_EQ(out, (std::vector<double>{0, 3, 1, 4, 2, 5, 1, 0}));
}

TEST(Concat, NegativeAndZeroStrides) {
  std::vector<std::int32_t> base = {1, 2, 3, 4};
  // Reversed [4] and a broadcast row [2, 3] (stride 0 along both dims).
  std::vector<ArrayView> leaves = {strided(base.data() + 3, DType::Int32, {2, 2}, {-2, -1}),
                                   strided(base.data() + 1, DType::Int32, {2, 3}, {0, 0})};
  auto res = vexor::plan_concat(leaves, FlattenMode::KeepBatch);
  ASSERT_EQ(res.issue, ConcatIssue::None);
  std::vector<std::int32_t> out(10);
  vexor::concat_into(leaves, res.plan, out.data());
  // From base + 3 the strides {-2, -1} read 4, 3 and then 2, 1, while zero strides keep reading
  // base[1] = 2. An output row is two values of the first leaf followed by three of the second.
  EXPECT_EQ(out, (std::vector<std::int32_t>{4, 3, 2, 2, 2, 2, 1, 2, 2, 2}));
}

TEST(Concat, EmptyPartsAndEmptyBatch) {
  std::vector<float> a(6, 1.0f);
  std::vector<float> none;
  // [3, 0] contributes no column; [0, k] leaves give a [0, F] result.
  std::vector<ArrayView> leaves = {dense(a, DType::Float32, {3, 2}), dense(none, DType::Float64, {3, 0})};
  auto res = vexor::plan_concat(leaves, FlattenMode::KeepBatch);
  ASSERT_EQ(res.issue, ConcatIssue::None);
  EXPECT_EQ(res.plan.cols, 2);
  EXPECT_EQ(res.plan.dtype, DType::Float64);  // the empty leaf still takes part in promotion
  std::vector<double> out(6);
  vexor::concat_into(leaves, res.plan, out.data());
  EXPECT_EQ(out, std::vector<double>(6, 1.0));

  std::vector<ArrayView> empty_batch = {dense(none, DType::Float32, {0, 4}),
                                        dense(none, DType::Float32, {0, 1})};
  res = vexor::plan_concat(empty_batch, FlattenMode::KeepBatch);
  ASSERT_EQ(res.issue, ConcatIssue::None);
  EXPECT_EQ(res.plan.rows, 0);
  EXPECT_EQ(res.plan.cols, 5);
  // With zero rows there is nothing to write, so a null output is accepted, although the plan
  // still has 4 + 1 = 5 columns.
  vexor::concat_into(empty_batch, res.plan, nullptr);
}

TEST(Concat, RefusedLayouts) {
  std::vector<float> a(6);
  std::vector<ArrayView> none;
  EXPECT_EQ(vexor::plan_concat(none, FlattenMode::Whole).issue, ConcatIssue::NoLeaves);
  std::vector<ArrayView> flat = {dense(a, DType::Float32, {6})};
  auto res = vexor::plan_concat(flat, FlattenMode::KeepBatch);
  // KeepBatch needs a further dimension besides the batch, so a plain [6] leaf is refused, while
  // Whole mode accepts it.
  EXPECT_EQ(res.issue, ConcatIssue::NeedsBatchDim);
  EXPECT_EQ(vexor::plan_concat(flat, FlattenMode::Whole).issue, ConcatIssue::None);
  std::vector<ArrayView> mismatch = {dense(a, DType::Float32, {2, 3}), dense(a, DType::Float32, {3, 2})};
  res = vexor::plan_concat(mismatch, FlattenMode::KeepBatch);
  EXPECT_EQ(res.issue, ConcatIssue::BatchMismatch);
  // leaf is the zero-based index of the offender: the second leaf has 3 rows where the first has
  // 2.
  EXPECT_EQ(res.leaf, 1u);
  std::vector<ArrayView> half = {dense(a, DType::Float32, {2, 3}), dense(a, DType::Float16, {2, 3})};
  EXPECT_EQ(vexor::plan_concat(half, FlattenMode::KeepBatch).issue, ConcatIssue::UnsupportedType);
}

TEST(Convert, WideningConversions) {
  std::vector<std::int8_t> a = {-128, -1, 0, 127};
  std::vector<std::int16_t> out(4);
  vexor::convert_into(dense(a, DType::Int8, {4}), DType::Int16, out.data());
  // The sign must survive the widening: the int8 byte for -128 has to arrive as -128, not as 128.
  EXPECT_EQ(out, (std::vector<std::int16_t>{-128, -1, 0, 127}));
  // 2^53 + 1 is the first positive integer a double cannot hold, so this conversion rounds, and
  // the result has to match the language's own cast.
  std::vector<std::int64_t> big = {(std::int64_t{1} << 53) + 1};
  std::vector<double> d(1);
  vexor::convert_into(dense(big, DType::Int64, {1}), DType::Float64, d.data());
  EXPECT_EQ(d[0], static_cast<double>((std::int64_t{1} << 53) + 1));
}

TEST(AllZero, ByType) {
  // -0.0 equals zero although its sign bit is set, so testing raw bytes would give the wrong
  // answer. NaN compares unequal to zero and therefore counts as nonzero.
  std::vector<float> z = {0.0f, -0.0f, 0.0f};
  EXPECT_FALSE(vexor::any_nonzero(dense(z, DType::Float32, {3})));
  std::vector<float> nan = {0.0f, std::nanf(""), 0.0f};
  EXPECT_TRUE(vexor::any_nonzero(dense(nan, DType::Float32, {3})));
  std::vector<std::uint8_t> flags = {0, 0, 0, 1};
  EXPECT_TRUE(vexor::any_nonzero(dense(flags, DType::Bool, {2, 2})));
  // A strided view that skips the only 1.
  EXPECT_FALSE(vexor::any_nonzero(strided(flags.data(), DType::Bool, {2}, {1})));
  std::vector<std::int64_t> none;
  EXPECT_FALSE(vexor::any_nonzero(dense(none, DType::Int64, {0, 3})));
  std::vector<std::uint16_t> halves = {0x8000, 0x0000};  // -0.0, 0.0
  EXPECT_FALSE(vexor::any_nonzero(dense(halves, DType::Float16, {2})));
  halves[1] = 0x7e00;  // NaN
  EXPECT_TRUE(vexor::any_nonzero(dense(halves, DType::Float16, {2})));
}

TEST(MaskTerm, AddsLogarithmOfMask) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  std::vector<float> logits = {1.0f, 2.0f, 3.0f, -0.0f};
  std::vector<std::int8_t> mask = {1, 0, 1, 1};
  std::vector<float> out(4);
  // The first type argument is the one the logarithm is computed in, the second that of the
  // output. log(1) is 0 and log(0) is minus infinity, so only the second logit is masked out.
  ASSERT_TRUE(vexor::add_log_mask(dense(logits, DType::Float32, {2, 2}), dense(mask, DType::Int8, {2, 2}),
                                  DType::Float32, DType::Float32, out.data()));
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -inf);
  EXPECT_EQ(out[2], 3.0f);
  // The zero must really be added under a mask of 1: copying the logit across instead would keep
  // the sign of -0.0.
  EXPECT_FALSE(std::signbit(out[3]));  // -0.0 + 0.0 is +0.0, as the plain sum gives

  // Fractional, large and negative mask values: log(m) is added.
  std::vector<double> dl = {0.0, 0.0, 0.0, 5.0};
  std::vector<double> dm = {0.5, std::exp(2.0), -1.0, 0.0};
  std::vector<double> dout(4);
  ASSERT_TRUE(vexor::add_log_mask(dense(dl, DType::Float64, {4}), dense(dm, DType::Float64, {4}),
                                  DType::Float64, DType::Float64, dout.data()));
  EXPECT_DOUBLE_EQ(dout[0], std::log(0.5));
  EXPECT_DOUBLE_EQ(dout[1], 2.0);
  EXPECT_TRUE(std::isnan(dout[2]));
  EXPECT_EQ(dout[3], -std::numeric_limits<double>::infinity());
}

TEST(MaskTerm, StridedOperandsAndTypes) {
  // Transposed logits, boolean mask, float64 result.
  std::vector<std::int32_t> logits = {1, 2, 3, 4, 5, 6};
  std::vector<std::uint8_t> mask = {1, 1, 0, 1, 0, 1};
  std::vector<double> out(6);
  // The logits view reads 1, 4, 2, 5, 3, 6 while the mask is dense, so the zeros at positions 2
  // and 4 turn the values 2 and 3 into minus infinity.
  ASSERT_TRUE(vexor::add_log_mask(strided(logits.data(), DType::Int32, {3, 2}, {1, 3}),
                                  dense(mask, DType::Bool, {3, 2}), DType::Float32, DType::Float64,
                                  out.data()));
  const double ninf = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(out, (std::vector<double>{1, 4, ninf, 5, ninf, 6}));
  // Shapes must agree.
  EXPECT_FALSE(vexor::add_log_mask(dense(logits, DType::Int32, {2, 3}), dense(mask, DType::Bool, {3, 2}),
                                   DType::Float32, DType::Float64, out.data()));
  // An integer mask gets a Float32 logarithm by default; a Float64 second argument raises the
  // type, as the Bool case shows.
  EXPECT_EQ(vexor::mask_term_dtype(DType::Int64), DType::Float32);
  EXPECT_EQ(vexor::mask_term_dtype(DType::Float64), DType::Float64);
  EXPECT_EQ(vexor::mask_term_dtype(DType::Bool, DType::Float64), DType::Float64);
}

TEST(MaskTerm, RareValuesInsideLongRunsAndUnalignedMasks) {
  // Mostly 0/1 with a few other values at scattered places, read from an
  // unaligned int64 buffer: the 0/1 entries take the fast pass, the others
  // the logarithm.
  constexpr int n = 1000;
  // The spare byte lets the mask start at raw + 1, an address not aligned for int64. The values go
  // in by memcpy because storing through an int64 pointer there would be undefined.
  std::vector<std::byte> raw(n * 8 + 1);
  std::vector<std::int64_t> values(n);
  for (int i = 0; i < n; ++i) values[i] = i % 3 == 0 ? 0 : 1;
  // Neither 17 nor 901 is a multiple of 3, so each of these values replaces a 1 in the regular
  // pattern.
  values[17] = 4;
  values[901] = -3;
  std::memcpy(raw.data() + 1, values.data(), n * 8);
  ArrayView mask;
  mask.data = raw.data() + 1;
  mask.dtype = DType::Int64;
  mask.ndim = 1;
  mask.shape[0] = n;
  mask.strides[0] = 8;
  std::vector<double> logits(n, 2.0), out(n);
  ASSERT_TRUE(vexor::add_log_mask(dense(logits, DType::Float64, {n}), mask, DType::Float32, DType::Float64,
                                  out.data()));
  for (int i = 0; i < n; ++i) {
    if (i == 17) {
      // The term type is Float32, so the logarithm is taken in float and then widened; a logarithm
      // computed in double would differ by more than the comparison tolerates.
      EXPECT_DOUBLE_EQ(out[i], 2.0 + static_cast<double>(std::log(4.0f)));
    } else if (i == 901) {
      EXPECT_TRUE(std::isnan(out[i]));
    } else if (i % 3 == 0) {
      EXPECT_EQ(out[i], -std::numeric_limits<double>::infinity()) << i;
    } else {
      EXPECT_EQ(out[i], 2.0) << i;
    }
  }
  // A NaN entry gives NaN; the term alone is log(mask).
  std::vector<float> fm = {1.0f, std::nanf(""), 0.0f};
  std::vector<float> term(3);
  ASSERT_TRUE(vexor::log_mask_into(dense(fm, DType::Float32, {3}), DType::Float32, term.data()));
  EXPECT_EQ(term[0], 0.0f);
  EXPECT_TRUE(std::isnan(term[1]));
  EXPECT_EQ(term[2], -std::numeric_limits<float>::infinity());
}

TEST(Concat, ManyRowsOfMixedWidths) {
  // Widths from 1 to 40 bytes and more, as observation parts have them.
  const std::int64_t rows = 257;
  std::vector<std::int64_t> widths = {1, 3, 7, 32, 2, 65};
  std::vector<std::vector<std::int32_t>> data;
  std::vector<ArrayView> leaves;
  std::int32_t next = 0;
  for (std::int64_t w : widths) {
    std::vector<std::int32_t> d(static_cast<std::size_t>(rows * w));
    // The numbering runs on across the leaves, so all 257 * 110 values differ and a block copied
    // to the wrong place cannot match by chance.
    for (auto& x : d) x = next++;
    data.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < widths.size(); ++i)
    leaves.push_back(dense(data[i], DType::Int32, {rows, widths[i]}));
  auto res = vexor::plan_concat(leaves, FlattenMode::KeepBatch);
  ASSERT_EQ(res.issue, ConcatIssue::None);
  std::vector<std::int32_t> out(static_cast<std::size_t>(rows * res.plan.cols));
  vexor::concat_into(leaves, res.plan, out.data());
  for (std::int64_t r = 0; r < rows; ++r) {
    // col runs on across the leaves within a row: the widths 1 and 3 put the first value of the
    // 7-wide leaf at column 4.
    std::int64_t col = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      for (std::int64_t c = 0; c < widths[i]; ++c, ++col) {
        ASSERT_EQ(out[static_cast<std::size_t>(r * res.plan.cols + col)],
                  data[i][static_cast<std::size_t>(r * widths[i] + c)]);
      }
    }
  }
}
