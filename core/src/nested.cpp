#include "vexor/nested.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace vexor {

// ------------------------------------------------------------ element types ---

std::size_t dtype_size(DType t) {
  switch (t) {
    case DType::Bool:
    case DType::Int8:
    case DType::UInt8:
      return 1;
    case DType::Int16:
    case DType::UInt16:
    case DType::Float16:
    case DType::BFloat16:
      return 2;
    case DType::Int32:
    case DType::UInt32:
    case DType::Float32:
      return 4;
    case DType::Int64:
    case DType::UInt64:
    case DType::Float64:
      return 8;
  }
  return 0;
}

bool is_floating(DType t) {
  return t == DType::Float16 || t == DType::BFloat16 || t == DType::Float32 || t == DType::Float64;
}

bool is_computable(DType t) { return t != DType::Float16 && t != DType::BFloat16; }

std::string_view dtype_name(DType t) {
  switch (t) {
    case DType::Bool: return "bool";
    case DType::Int8: return "int8";
    case DType::UInt8: return "uint8";
    case DType::Int16: return "int16";
    case DType::UInt16: return "uint16";
    case DType::Int32: return "int32";
    case DType::UInt32: return "uint32";
    case DType::Int64: return "int64";
    case DType::UInt64: return "uint64";
    case DType::Float16: return "float16";
    case DType::BFloat16: return "bfloat16";
    case DType::Float32: return "float32";
    case DType::Float64: return "float64";
  }
  return "?";
}

std::optional<DType> dtype_from_format(std::string_view format, std::size_t itemsize) {
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<' || format[0] == '>' ||
                          format[0] == '!')) {
    char order = format[0];
    format.remove_prefix(1);
    // Only native (little-endian on the supported platforms) byte order.
    if (order == '>' || order == '!') return std::nullopt;
  }
  if (format.size() != 1) return std::nullopt;
  auto sized_int = [&](bool is_signed) -> std::optional<DType> {
    switch (itemsize) {
      case 1: return is_signed ? DType::Int8 : DType::UInt8;
      case 2: return is_signed ? DType::Int16 : DType::UInt16;
      case 4: return is_signed ? DType::Int32 : DType::UInt32;
      case 8: return is_signed ? DType::Int64 : DType::UInt64;
      default: return std::nullopt;
    }
  };
  switch (format[0]) {
    case '?':
      return itemsize == 1 ? std::optional<DType>(DType::Bool) : std::nullopt;
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
      return sized_int(true);
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
      return sized_int(false);
    case 'e':
      return itemsize == 2 ? std::optional<DType>(DType::Float16) : std::nullopt;
    case 'f':
      return itemsize == 4 ? std::optional<DType>(DType::Float32) : std::nullopt;
    case 'd':
      return itemsize == 8 ? std::optional<DType>(DType::Float64) : std::nullopt;
    default:
      return std::nullopt;
  }
}

namespace {

bool is_signed_int(DType t) {
  return t == DType::Int8 || t == DType::Int16 || t == DType::Int32 || t == DType::Int64;
}
bool is_unsigned_int(DType t) {
  return t == DType::UInt8 || t == DType::UInt16 || t == DType::UInt32 || t == DType::UInt64;
}
DType signed_of_size(std::size_t bytes) {
  switch (bytes) {
    case 1: return DType::Int8;
    case 2: return DType::Int16;
    case 4: return DType::Int32;
    default: return DType::Int64;
  }
}

}  // namespace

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

std::optional<DType> promote_array(DType a, DType b) {
  if (!is_computable(a) || !is_computable(b)) return std::nullopt;
  if (a == b) return a;
  if (a == DType::Bool) return b;
  if (b == DType::Bool) return a;
  if (is_floating(a) || is_floating(b)) {
    if (is_floating(a) && is_floating(b)) return dtype_size(a) >= dtype_size(b) ? a : b;
    DType f = is_floating(a) ? a : b;
    DType i = is_floating(a) ? b : a;
    if (f == DType::Float64) return DType::Float64;
    // A 32-bit float holds 8- and 16-bit integers exactly, wider ones not.
    return dtype_size(i) <= 2 ? DType::Float32 : DType::Float64;
  }
  if (is_signed_int(a) == is_signed_int(b)) return dtype_size(a) >= dtype_size(b) ? a : b;
  DType s = is_signed_int(a) ? a : b;
  DType u = is_unsigned_int(a) ? a : b;
  if (dtype_size(s) > dtype_size(u)) return s;
  if (dtype_size(u) == 8) return DType::Float64;
  return signed_of_size(dtype_size(u) * 2);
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

ArrayView ArrayView::row(std::int64_t i) const {
  ArrayView r;
  r.data = data + i * strides[0];
  r.dtype = dtype;
  r.ndim = ndim - 1;
  for (int d = 1; d < ndim; ++d) {
    r.shape[d - 1] = shape[d];
    r.strides[d - 1] = strides[d];
  }
  return r;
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

Collapsed collapse(const ArrayView& a) {
  Collapsed c;
  c.empty = a.numel() == 0;
  for (int i = 0; i < a.ndim; ++i) {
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

// Calls run(ptr, count, stride) for each innermost run of elements of `a`, in
// row-major order. Nothing is called for an empty view.
// Like for_each_run, but `test` returns true to stop the walk; the result
// tells whether some run did.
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

template <class Run>
void for_each_run(const Collapsed& c, const std::byte* data, Run&& run) {
  if (c.empty) return;
  if (c.ndim == 0) {
    run(data, std::int64_t{1}, std::int64_t{0});
    return;
  }
  const int outer = c.ndim - 1;
  const std::int64_t inner_n = c.shape[outer];
  const std::int64_t inner_s = c.strides[outer];
  std::int64_t index[kMaxDims] = {};
  const std::byte* p = data;
  while (true) {
    run(p, inner_n, inner_s);
    int d = outer - 1;
    for (; d >= 0; --d) {
      p += c.strides[d];
      if (++index[d] < c.shape[d]) break;
      p -= c.strides[d] * c.shape[d];
      index[d] = 0;
    }
    if (d < 0) return;
  }
}

template <class Run>
void for_each_run(const ArrayView& a, Run&& run) {
  for_each_run(collapse(a), a.data, std::forward<Run>(run));
}

template <DType T> struct Ctype;
template <> struct Ctype<DType::Bool> { using type = std::uint8_t; };
template <> struct Ctype<DType::Int8> { using type = std::int8_t; };
template <> struct Ctype<DType::UInt8> { using type = std::uint8_t; };
template <> struct Ctype<DType::Int16> { using type = std::int16_t; };
template <> struct Ctype<DType::UInt16> { using type = std::uint16_t; };
template <> struct Ctype<DType::Int32> { using type = std::int32_t; };
template <> struct Ctype<DType::UInt32> { using type = std::uint32_t; };
template <> struct Ctype<DType::Int64> { using type = std::int64_t; };
template <> struct Ctype<DType::UInt64> { using type = std::uint64_t; };
template <> struct Ctype<DType::Float32> { using type = float; };
template <> struct Ctype<DType::Float64> { using type = double; };

// Value conversion between element types, as the array libraries do it for
// widening casts. A boolean source reads as 0/1; a boolean target is "not zero".
template <DType From, DType To>
inline typename Ctype<To>::type convert_value(typename Ctype<From>::type v) {
  using Out = typename Ctype<To>::type;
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
  using In = typename Ctype<From>::type;
  using Out = typename Ctype<To>::type;
  Out* o = reinterpret_cast<Out*>(out);
  if (stride == static_cast<std::int64_t>(sizeof(In))) {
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

constexpr std::array<DType, 11> kComputable = {DType::Bool,   DType::Int8,   DType::UInt8,  DType::Int16,
                                               DType::UInt16, DType::Int32,  DType::UInt32, DType::Int64,
                                               DType::UInt64, DType::Float32, DType::Float64};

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

  // Per leaf: the layout of one row (or of the whole leaf), and how to copy it.
  struct Part {
    Collapsed layout;
    const std::byte* first;   // row 0
    std::int64_t row_stride;  // bytes between rows of the source
    std::size_t bytes;        // bytes of one row when it can be copied verbatim, else 0
    ConvertFn fn;
    std::size_t offset;       // bytes from the start of an output row
  };
  std::vector<Part> parts;
  parts.reserve(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (plan.widths[i] == 0) continue;
    const ArrayView& leaf = leaves[i];
    ArrayView row = plan.mode == FlattenMode::KeepBatch ? leaf.row(0) : leaf;
    Part part;
    part.layout = collapse(row);
    part.first = row.data;
    part.row_stride = plan.mode == FlattenMode::KeepBatch ? leaf.strides[0] : 0;
    part.bytes = (leaf.dtype == plan.dtype && row.contiguous())
                     ? static_cast<std::size_t>(plan.widths[i]) * osize : 0;
    part.fn = converter(leaf.dtype, plan.dtype);
    part.offset = static_cast<std::size_t>(plan.offsets[i]) * osize;
    parts.push_back(part);
  }
  const std::size_t row_bytes = static_cast<std::size_t>(plan.cols) * osize;
  auto* orow = static_cast<std::byte*>(out);
  for (std::int64_t r = 0; r < plan.rows; ++r, orow += row_bytes) {
    for (const Part& part : parts) {
      const std::byte* src = part.first + r * part.row_stride;
      std::byte* dst = orow + part.offset;
      if (part.bytes) {
        std::memcpy(dst, src, part.bytes);
        continue;
      }
      for_each_run(part.layout, src, [&](const std::byte* p, std::int64_t n, std::int64_t stride) {
        part.fn(p, n, stride, dst);
        dst += n * static_cast<std::int64_t>(osize);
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
    case DType::UInt8: return any_nonzero_typed<std::uint8_t>(a);
    case DType::Int16:
    case DType::UInt16: return any_nonzero_typed<std::uint16_t>(a);
    case DType::Int32:
    case DType::UInt32: return any_nonzero_typed<std::uint32_t>(a);
    case DType::Int64:
    case DType::UInt64: return any_nonzero_typed<std::uint64_t>(a);
    case DType::Float32: return any_nonzero_typed<float>(a);
    case DType::Float64: return any_nonzero_typed<double>(a);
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
template <DType M, class T, class R>
void add_term_run(const std::byte* p, std::int64_t n, std::int64_t stride, R* out) {
  using Mv = typename Ctype<M>::type;
  constexpr T kNegInf = -std::numeric_limits<T>::infinity();
  for (std::int64_t i = 0; i < n; ++i) {
    Mv raw;
    std::memcpy(&raw, p + i * stride, sizeof(Mv));
    T m = M == DType::Bool ? T(raw != 0 ? 1 : 0) : static_cast<T>(raw);
    T term = m == T(0) ? kNegInf : (m == T(1) ? T(0) : std::log(m));
    out[i] = out[i] + static_cast<R>(term);
  }
}

template <class T, class R>
using TermFn = void (*)(const std::byte*, std::int64_t, std::int64_t, R*);

template <class T, class R>
TermFn<T, R> term_fn(DType mask) {
  switch (mask) {
    case DType::Bool: return &add_term_run<DType::Bool, T, R>;
    case DType::Int8: return &add_term_run<DType::Int8, T, R>;
    case DType::UInt8: return &add_term_run<DType::UInt8, T, R>;
    case DType::Int16: return &add_term_run<DType::Int16, T, R>;
    case DType::UInt16: return &add_term_run<DType::UInt16, T, R>;
    case DType::Int32: return &add_term_run<DType::Int32, T, R>;
    case DType::UInt32: return &add_term_run<DType::UInt32, T, R>;
    case DType::Int64: return &add_term_run<DType::Int64, T, R>;
    case DType::UInt64: return &add_term_run<DType::UInt64, T, R>;
    case DType::Float32: return &add_term_run<DType::Float32, T, R>;
    case DType::Float64: return &add_term_run<DType::Float64, T, R>;
    default: return nullptr;
  }
}

template <class T, class R>
void add_terms(const ArrayView& mask, R* out) {
  TermFn<T, R> fn = term_fn<T, R>(mask.dtype);
  for_each_run(mask, [&](const std::byte* p, std::int64_t n, std::int64_t stride) {
    fn(p, n, stride, out);
    out += n;
  });
}

}  // namespace

bool add_log_mask(const ArrayView& logits, const ArrayView& mask, DType term, DType result, void* out) {
  if (logits.ndim != mask.ndim) return false;
  for (int d = 0; d < logits.ndim; ++d)
    if (logits.shape[d] != mask.shape[d]) return false;
  auto real = [](DType t) { return t == DType::Float32 || t == DType::Float64; };
  if (!real(term) || !real(result) || !is_computable(logits.dtype) || !is_computable(mask.dtype)) return false;
  convert_into(logits, result, out);
  if (term == DType::Float32 && result == DType::Float32) {
    add_terms<float, float>(mask, static_cast<float*>(out));
  } else if (term == DType::Float32) {
    add_terms<float, double>(mask, static_cast<double*>(out));
  } else if (result == DType::Float64) {
    add_terms<double, double>(mask, static_cast<double*>(out));
  } else {
    add_terms<double, float>(mask, static_cast<float*>(out));
  }
  return true;
}

bool log_mask_into(const ArrayView& mask, DType term, void* out) {
  if ((term != DType::Float32 && term != DType::Float64) || !is_computable(mask.dtype)) return false;
  const std::int64_t n = mask.numel();
  if (term == DType::Float32) {
    std::fill_n(static_cast<float*>(out), n, 0.0f);
    add_terms<float, float>(mask, static_cast<float*>(out));
  } else {
    std::fill_n(static_cast<double*>(out), n, 0.0);
    add_terms<double, double>(mask, static_cast<double*>(out));
  }
  return true;
}

}  // namespace vexor
