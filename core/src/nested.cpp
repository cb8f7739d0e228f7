#include "vexor/nested.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace vexor {

// ------------------------------------------------------------ element types ---

std::optional<DType> promote_tensor(DType a, DType b) {
  if (!is_computable(a) || !is_computable(b)) return std::nullopt;
  if (a == b) return a;
  auto wide_unsigned = [](DType t) { return t == DType::UInt16 || t == DType::UInt32 || t == DType::UInt64; };
  if (wide_unsigned(a) || wide_unsigned(b)) return std::nullopt;
  if (a == DType::Bool) return b;
  if (b == DType::Bool) return a;
  if (is_floating(a) || is_floating(b)) {
    if (is_floating(a) && is_floating(b)) return dtype_size(a) >= dtype_size(b) ? a : b;
    return is_floating(a) ? a : b;
  }
  // Integers: uint8 is the only unsigned type left.
  if (a == DType::UInt8 || b == DType::UInt8) {
    DType other = a == DType::UInt8 ? b : a;
    return other == DType::Int8 ? DType::Int16 : other;
  }
  return dtype_size(a) >= dtype_size(b) ? a : b;
}

// ---------------------------------------------------------------- views ---

std::int64_t ArrayView::numel() const {
  std::int64_t n = 1;
  for (int i = 0; i < ndim; ++i) n *= shape[i];
  return n;
}

bool ArrayView::contiguous() const {
  std::int64_t expected = static_cast<std::int64_t>(dtype_size(dtype));
  for (int i = ndim - 1; i >= 0; --i) {
    if (shape[i] == 0) return true;
    if (shape[i] != 1 && strides[i] != expected) return false;
    expected *= shape[i];
  }
  return true;
}

ArrayView ArrayView::dense(const void* data, DType dtype, std::span<const std::int64_t> shape) {
  ArrayView v;
  v.data = static_cast<const std::byte*>(data);
  v.dtype = dtype;
  v.ndim = static_cast<int>(shape.size());
  std::int64_t stride = static_cast<std::int64_t>(dtype_size(dtype));
  for (int i = v.ndim - 1; i >= 0; --i) {
    v.shape[i] = shape[static_cast<std::size_t>(i)];
    v.strides[i] = stride;
    stride *= shape[static_cast<std::size_t>(i)];
  }
  return v;
}

namespace {

// The view's dimensions with extent-1 dimensions dropped and neighbours that
// are laid out as one merged, so that the innermost run is as long as the
// memory layout allows. Element order (row-major) is unchanged.
struct Collapsed {
  bool empty = false;
  int ndim = 0;
  std::int64_t shape[kMaxDims];
  std::int64_t strides[kMaxDims];
};

Collapsed collapse(const ArrayView& a, int first_dim = 0) {
  Collapsed c;
  c.empty = false;
  for (int i = first_dim; i < a.ndim; ++i) c.empty = c.empty || a.shape[i] == 0;
  for (int i = first_dim; i < a.ndim; ++i) {
    if (a.shape[i] == 1) continue;
    if (c.ndim > 0 && c.strides[c.ndim - 1] == a.strides[i] * a.shape[i]) {
      c.shape[c.ndim - 1] *= a.shape[i];
      c.strides[c.ndim - 1] = a.strides[i];
      continue;
    }
    c.shape[c.ndim] = a.shape[i];
    c.strides[c.ndim] = a.strides[i];
    ++c.ndim;
  }
  return c;
}

// True when the dimensions from `first_dim` on are row-major without gaps.
bool contiguous_from(const ArrayView& a, int first_dim) {
  std::int64_t expected = static_cast<std::int64_t>(dtype_size(a.dtype));
  for (int i = a.ndim - 1; i >= first_dim; --i) {
    if (a.shape[i] == 0) return true;
    if (a.shape[i] != 1 && a.strides[i] != expected) return false;
    expected *= a.shape[i];
  }
  return true;
}

// Walks the innermost runs of elements of a view in row-major order, calling
// test(ptr, count, stride) for each until it returns true; the result tells
// whether some run did. Nothing is called for an empty view.
template <class Test>
bool any_run(const Collapsed& c, const std::byte* data, Test&& test) {
  if (c.empty) return false;
  if (c.ndim == 0) return test(data, std::int64_t{1}, std::int64_t{0});
  const int outer = c.ndim - 1;
  const std::int64_t inner_n = c.shape[outer];
  const std::int64_t inner_s = c.strides[outer];
  std::int64_t index[kMaxDims] = {};
  const std::byte* p = data;
  while (true) {
    if (test(p, inner_n, inner_s)) return true;
    int d = outer - 1;
    for (; d >= 0; --d) {
      p += c.strides[d];
      if (++index[d] < c.shape[d]) break;
      p -= c.strides[d] * c.shape[d];
      index[d] = 0;
    }
    if (d < 0) return false;
  }
}

// Calls run(ptr, count, stride) for every innermost run.
template <class Run>
void for_each_run(const Collapsed& c, const std::byte* data, Run&& run) {
  any_run(c, data, [&](const std::byte* p, std::int64_t n, std::int64_t stride) {
    run(p, n, stride);
    return false;
  });
}

template <class Run>
void for_each_run(const ArrayView& a, Run&& run) {
  for_each_run(collapse(a), a.data, std::forward<Run>(run));
}

// Value conversion between element types, as the array libraries do it for
// widening casts. A boolean source reads as 0/1; a boolean target is "not zero".
template <DType From, DType To>
inline element_of<To> convert_value(element_of<From> v) {
  using Out = element_of<To>;
  if constexpr (To == DType::Bool) {
    return static_cast<Out>(v != 0);
  } else if constexpr (From == DType::Bool) {
    return static_cast<Out>(v != 0 ? 1 : 0);
  } else {
    return static_cast<Out>(v);
  }
}

template <DType From, DType To>
void convert_run(const std::byte* p, std::int64_t n, std::int64_t stride, std::byte* out) {
  using In = element_of<From>;
  using Out = element_of<To>;
  Out* o = reinterpret_cast<Out*>(out);
  if (stride == static_cast<std::int64_t>(sizeof(In)) &&
      reinterpret_cast<std::uintptr_t>(p) % alignof(In) == 0) {
    const In* in = reinterpret_cast<const In*>(p);
    for (std::int64_t i = 0; i < n; ++i) o[i] = convert_value<From, To>(in[i]);
  } else {
    for (std::int64_t i = 0; i < n; ++i) {
      In v;
      std::memcpy(&v, p + i * stride, sizeof(In));
      o[i] = convert_value<From, To>(v);
    }
  }
}

using ConvertFn = void (*)(const std::byte*, std::int64_t, std::int64_t, std::byte*);

// The computed types, in the order of the enumeration.
constexpr std::size_t kComputableCount = [] {
  std::size_t n = 0;
  for (const DTypeInfo& i : kDTypes) n += i.computed ? 1 : 0;
  return n;
}();
constexpr std::array<DType, kComputableCount> kComputable = [] {
  std::array<DType, kComputableCount> out{};
  std::size_t n = 0;
  for (const DTypeInfo& i : kDTypes) {
    if (i.computed) out[n++] = i.type;
  }
  return out;
}();

template <DType From, std::size_t... J>
constexpr std::array<ConvertFn, kComputable.size()> convert_row(std::index_sequence<J...>) {
  return {&convert_run<From, kComputable[J]>...};
}

template <std::size_t... I>
constexpr auto convert_table(std::index_sequence<I...>) {
  return std::array<std::array<ConvertFn, kComputable.size()>, kComputable.size()>{
      convert_row<kComputable[I]>(std::make_index_sequence<kComputable.size()>{})...};
}

constexpr auto kConvert = convert_table(std::make_index_sequence<kComputable.size()>{});

std::size_t slot(DType t) {
  for (std::size_t i = 0; i < kComputable.size(); ++i)
    if (kComputable[i] == t) return i;
  return kComputable.size();
}

ConvertFn converter(DType from, DType to) { return kConvert[slot(from)][slot(to)]; }

void convert_with(ConvertFn fn, std::size_t out_size, const ArrayView& src, std::byte* out) {
  for_each_run(src, [&](const std::byte* p, std::int64_t n, std::int64_t stride) {
    fn(p, n, stride, out);
    out += n * static_cast<std::int64_t>(out_size);
  });
}

// Copies `rows` rows of a fixed byte width between two strided layouts. The
// width is a compile-time constant for the short rows typical of observation
// parts, so each row is a few register moves instead of a library call.
using RowCopyFn = void (*)(std::byte* dst, std::int64_t dst_stride, const std::byte* src,
                           std::int64_t src_stride, std::int64_t rows, std::size_t bytes);

template <std::size_t N>
void copy_rows_fixed(std::byte* dst, std::int64_t dst_stride, const std::byte* src, std::int64_t src_stride,
                     std::int64_t rows, std::size_t) {
  for (std::int64_t r = 0; r < rows; ++r) std::memcpy(dst + r * dst_stride, src + r * src_stride, N);
}

void copy_rows_any(std::byte* dst, std::int64_t dst_stride, const std::byte* src, std::int64_t src_stride,
                   std::int64_t rows, std::size_t bytes) {
  for (std::int64_t r = 0; r < rows; ++r) std::memcpy(dst + r * dst_stride, src + r * src_stride, bytes);
}

template <std::size_t... N>
RowCopyFn row_copier_of(std::size_t bytes, std::index_sequence<N...>) {
  RowCopyFn fn = &copy_rows_any;
  ((bytes == (N + 1) * 4 ? (fn = &copy_rows_fixed<(N + 1) * 4>, true) : false) || ...);
  return fn;
}

RowCopyFn row_copier(std::size_t bytes) {
  switch (bytes) {
    case 1:
      return &copy_rows_fixed<1>;
    case 2:
      return &copy_rows_fixed<2>;
    default:
      return row_copier_of(bytes, std::make_index_sequence<32>{});  // 4, 8, ..., 128 bytes
  }
}

}  // namespace

void convert_into(const ArrayView& src, DType to, void* out) {
  auto* o = static_cast<std::byte*>(out);
  if (src.dtype == to && src.contiguous()) {
    std::memcpy(o, src.data, static_cast<std::size_t>(src.numel()) * dtype_size(to));
    return;
  }
  convert_with(converter(src.dtype, to), dtype_size(to), src, o);
}

// ----------------------------------------------------------- flattening ---

ConcatResult plan_concat(std::span<const ArrayView> leaves, FlattenMode mode) {
  ConcatResult res;
  if (leaves.empty()) {
    res.issue = ConcatIssue::NoLeaves;
    return res;
  }
  ConcatPlan& plan = res.plan;
  plan.mode = mode;
  plan.widths.reserve(leaves.size());
  plan.offsets.reserve(leaves.size());
  std::optional<DType> dtype = leaves[0].dtype;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const ArrayView& leaf = leaves[i];
    res.leaf = i;
    if (!is_computable(leaf.dtype)) {
      res.issue = ConcatIssue::UnsupportedType;
      return res;
    }
    std::int64_t width;
    if (mode == FlattenMode::KeepBatch) {
      if (leaf.ndim < 2) {
        res.issue = ConcatIssue::NeedsBatchDim;
        return res;
      }
      if (i == 0) {
        plan.rows = leaf.shape[0];
      } else if (leaf.shape[0] != plan.rows) {
        res.issue = ConcatIssue::BatchMismatch;
        return res;
      }
      width = 1;
      for (int d = 1; d < leaf.ndim; ++d) width *= leaf.shape[d];
    } else {
      plan.rows = 1;
      width = leaf.numel();
    }
    dtype = promote_tensor(*dtype, leaf.dtype);
    if (!dtype) {
      res.issue = ConcatIssue::UnsupportedType;
      return res;
    }
    plan.offsets.push_back(plan.cols);
    plan.widths.push_back(width);
    plan.cols += width;
  }
  plan.dtype = *dtype;
  res.leaf = 0;
  return res;
}

void concat_into(std::span<const ArrayView> leaves, const ConcatPlan& plan, void* out) {
  const std::size_t osize = dtype_size(plan.dtype);
  if (plan.rows == 0 || plan.cols == 0) return;
  const bool batch = plan.mode == FlattenMode::KeepBatch;
  const auto row_bytes = static_cast<std::int64_t>(plan.cols * static_cast<std::int64_t>(osize));
  auto* base = static_cast<std::byte*>(out);
  // Leaf by leaf: each leaf's rows go to their column block of every output row.
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (plan.widths[i] == 0) continue;
    const ArrayView& leaf = leaves[i];
    const int first_dim = batch ? 1 : 0;
    const std::int64_t row_stride = batch ? leaf.strides[0] : 0;
    std::byte* dst = base + static_cast<std::size_t>(plan.offsets[i]) * osize;
    if (leaf.dtype == plan.dtype && contiguous_from(leaf, first_dim)) {
      auto bytes = static_cast<std::size_t>(plan.widths[i]) * osize;
      row_copier(bytes)(dst, row_bytes, leaf.data, row_stride, plan.rows, bytes);
      continue;
    }
    const Collapsed layout = collapse(leaf, first_dim);
    const ConvertFn fn = converter(leaf.dtype, plan.dtype);
    for (std::int64_t r = 0; r < plan.rows; ++r) {
      std::byte* o = dst + r * row_bytes;
      for_each_run(layout, leaf.data + r * row_stride,
                   [&](const std::byte* p, std::int64_t n, std::int64_t stride) {
                     fn(p, n, stride, o);
                     o += n * static_cast<std::int64_t>(osize);
                   });
    }
  }
}

// ------------------------------------------------------------ all-zero ---

namespace {

template <class T>
bool run_has_nonzero(const std::byte* p, std::int64_t n, std::int64_t stride) {
  for (std::int64_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, p + i * stride, sizeof(T));
    if constexpr (std::is_floating_point_v<T>) {
      if (!(v == T(0))) return true;  // not-a-number is not zero
    } else {
      if (v != 0) return true;
    }
  }
  return false;
}

// 16-bit floats: any bit besides the sign makes the value non-zero (or NaN).
bool run_has_nonzero_half(const std::byte* p, std::int64_t n, std::int64_t stride) {
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint16_t v;
    std::memcpy(&v, p + i * stride, 2);
    if (v & 0x7fffu) return true;
  }
  return false;
}

template <class T>
bool any_nonzero_typed(const ArrayView& a) {
  return any_run(collapse(a), a.data, [](const std::byte* p, std::int64_t n, std::int64_t stride) {
    return run_has_nonzero<T>(p, n, stride);
  });
}

}  // namespace

bool any_nonzero(const ArrayView& a) {
  switch (a.dtype) {
    case DType::Bool:
    case DType::Int8:
    case DType::UInt8:
      return any_nonzero_typed<std::uint8_t>(a);
    case DType::Int16:
    case DType::UInt16:
      return any_nonzero_typed<std::uint16_t>(a);
    case DType::Int32:
    case DType::UInt32:
      return any_nonzero_typed<std::uint32_t>(a);
    case DType::Int64:
    case DType::UInt64:
      return any_nonzero_typed<std::uint64_t>(a);
    case DType::Float32:
      return any_nonzero_typed<float>(a);
    case DType::Float64:
      return any_nonzero_typed<double>(a);
    case DType::Float16:
    case DType::BFloat16:
      return any_run(collapse(a), a.data, &run_has_nonzero_half);
  }
  return false;
}

// --------------------------------------------------------- mask to logits ---

DType mask_term_dtype(DType mask, DType default_float) { return is_floating(mask) ? mask : default_float; }

namespace {

// out[k] = out[k] + R(log(T(mask[k]))) over one run of mask elements.
// Masks hold 0 and 1 almost always: those are handled by a branch-free
// select (which the compiler vectorises); any other value is finished in a
// second pass over the run with the real logarithm.
// The masking term for an entry that is 0 or 1: -inf or +0, chosen with
// integer operations on the bit pattern so that no branch depends on the data.
template <class T>
inline T zero_one_term(bool is_zero) {
  if constexpr (sizeof(T) == 4) {
    std::uint32_t bits = (0u - static_cast<std::uint32_t>(is_zero)) & 0xff800000u;
    return std::bit_cast<T>(bits);
  } else {
    std::uint64_t bits = (std::uint64_t{0} - static_cast<std::uint64_t>(is_zero)) & 0xfff0000000000000ull;
    return std::bit_cast<T>(bits);
  }
}

// First pass over a contiguous, aligned run: entries 0 and 1 (nearly all of
// any mask) get their term added to the base value (`src[i]`, or `out[i]`
// when there is no separate source); the result tells whether other values
// were seen. Written so that the compiler vectorises it.
template <class Mv, class R, bool kFromSrc>
unsigned add_zero_one_terms(const Mv* __restrict in, const R* __restrict src, R* __restrict out,
                            std::int64_t n) {
  unsigned other = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    Mv raw = in[i];
    R base;
    if constexpr (kFromSrc) {
      base = src[i];
    } else {
      base = out[i];
    }
    out[i] = base + zero_one_term<R>(raw == Mv(0));
    other |= static_cast<unsigned>(raw != Mv(0)) & static_cast<unsigned>(raw != Mv(1));
  }
  return other;
}

template <DType M, class T, class R>
void add_term_run(const std::byte* p, std::int64_t n, std::int64_t stride, const R* src, R* out) {
  using Mv = element_of<M>;
  auto load = [&](std::int64_t i) -> T {
    Mv raw;
    std::memcpy(&raw, p + i * stride, sizeof(Mv));
    if constexpr (M == DType::Bool) {
      return raw != 0 ? T(1) : T(0);
    } else {
      return static_cast<T>(raw);
    }
  };
  unsigned other = 0;
  if (stride == static_cast<std::int64_t>(sizeof(Mv)) &&
      reinterpret_cast<std::uintptr_t>(p) % alignof(Mv) == 0) {
    const Mv* in = reinterpret_cast<const Mv*>(p);
    other = src ? add_zero_one_terms<Mv, R, true>(in, src, out, n)
                : add_zero_one_terms<Mv, R, false>(in, src, out, n);
  } else {
    for (std::int64_t i = 0; i < n; ++i) {
      Mv raw;
      std::memcpy(&raw, p + i * stride, sizeof(Mv));
      out[i] = (src ? src[i] : out[i]) + zero_one_term<R>(raw == Mv(0));
      other |= static_cast<unsigned>(raw != Mv(0)) & static_cast<unsigned>(raw != Mv(1));
    }
  }
  if (!other) return;
  // The remaining entries hold base + 0, which differs from the base at most
  // in the sign of a zero; adding a logarithm other than 0 gives the same sum.
  // A boolean entry is always 0 or 1, whatever byte holds it.
  for (std::int64_t i = 0; i < n; ++i) {
    T m = load(i);
    if (m == T(0) || m == T(1)) continue;
    out[i] = out[i] + static_cast<R>(std::log(m));
  }
}

template <class T, class R>
using TermFn = void (*)(const std::byte*, std::int64_t, std::int64_t, const R*, R*);

template <class T, class R>
TermFn<T, R> term_fn(DType mask) {
  switch (mask) {
    case DType::Bool:
      return &add_term_run<DType::Bool, T, R>;
    case DType::Int8:
      return &add_term_run<DType::Int8, T, R>;
    case DType::UInt8:
      return &add_term_run<DType::UInt8, T, R>;
    case DType::Int16:
      return &add_term_run<DType::Int16, T, R>;
    case DType::UInt16:
      return &add_term_run<DType::UInt16, T, R>;
    case DType::Int32:
      return &add_term_run<DType::Int32, T, R>;
    case DType::UInt32:
      return &add_term_run<DType::UInt32, T, R>;
    case DType::Int64:
      return &add_term_run<DType::Int64, T, R>;
    case DType::UInt64:
      return &add_term_run<DType::UInt64, T, R>;
    case DType::Float32:
      return &add_term_run<DType::Float32, T, R>;
    case DType::Float64:
      return &add_term_run<DType::Float64, T, R>;
    default:
      return nullptr;
  }
}

// out = base + log(mask) in the mask's row-major order; the base is `src`
// (contiguous, of the result type) or, when null, what `out` already holds.
template <class T, class R>
void add_terms(const ArrayView& mask, const R* src, R* out) {
  TermFn<T, R> fn = term_fn<T, R>(mask.dtype);
  for_each_run(mask, [&](const std::byte* p, std::int64_t n, std::int64_t stride) {
    fn(p, n, stride, src, out);
    out += n;
    if (src) src += n;
  });
}

template <class T, class R>
void add_terms_to(const ArrayView& logits, const ArrayView& mask, DType result, void* out) {
  // Logits already laid out as the result: read them in place, one pass.
  if (logits.dtype == result && logits.contiguous() &&
      reinterpret_cast<std::uintptr_t>(logits.data) % alignof(R) == 0) {
    add_terms<T, R>(mask, reinterpret_cast<const R*>(logits.data), static_cast<R*>(out));
    return;
  }
  convert_into(logits, result, out);
  add_terms<T, R>(mask, nullptr, static_cast<R*>(out));
}

}  // namespace

bool add_log_mask(const ArrayView& logits, const ArrayView& mask, DType term, DType result, void* out) {
  if (logits.ndim != mask.ndim) return false;
  for (int d = 0; d < logits.ndim; ++d)
    if (logits.shape[d] != mask.shape[d]) return false;
  auto real = [](DType t) { return t == DType::Float32 || t == DType::Float64; };
  if (!real(term) || !real(result) || !is_computable(logits.dtype) || !is_computable(mask.dtype))
    return false;
  if (term == DType::Float32 && result == DType::Float32) {
    add_terms_to<float, float>(logits, mask, result, out);
  } else if (term == DType::Float32) {
    add_terms_to<float, double>(logits, mask, result, out);
  } else if (result == DType::Float64) {
    add_terms_to<double, double>(logits, mask, result, out);
  } else {
    add_terms_to<double, float>(logits, mask, result, out);
  }
  return true;
}

bool log_mask_into(const ArrayView& mask, DType term, void* out) {
  if ((term != DType::Float32 && term != DType::Float64) || !is_computable(mask.dtype)) return false;
  const std::int64_t n = mask.numel();
  if (term == DType::Float32) {
    std::fill_n(static_cast<float*>(out), n, 0.0f);
    add_terms<float, float>(mask, nullptr, static_cast<float*>(out));
  } else {
    std::fill_n(static_cast<double*>(out), n, 0.0);
    add_terms<double, double>(mask, nullptr, static_cast<double*>(out));
  }
  return true;
}

}  // namespace vexor
