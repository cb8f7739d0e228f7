#include "vexor/dtype.hpp"

#include <algorithm>

namespace vexor {

namespace {

// The first type of a kind ('i', 'f') with elements of `size` bytes (the
// 16-bit IEEE float before BFloat16).
DType of_kind_and_size(char kind, std::size_t size) {
  for (const DTypeInfo& i : kDTypes) {
    if (i.kind == kind && i.size == size) return i.type;
  }
  return kind == 'f' ? DType::Float64 : DType::Int64;
}

DType float_of_size(std::size_t size) { return of_kind_and_size('f', size); }

// The narrowest float that holds every value of an integer type exactly
// (a 16-bit float holds 8-bit integers, a 32-bit one 16-bit integers).
DType float_for_int(DType t) { return float_of_size(std::min<std::size_t>(dtype_size(t) * 2, 8)); }

}  // namespace

std::optional<DType> dtype_of_buffer_format(const char* fmt, std::size_t itemsize) {
  std::optional<DType> t;
  if (!fmt) {
    t = DType::UInt8;
  } else {
    if (*fmt == '<' || *fmt == '=' || *fmt == '@' || *fmt == '|') ++fmt;
    if (fmt[0] == 0 || fmt[1] != 0) return std::nullopt;
    for (const DTypeInfo& i : kDTypes) {
      if (i.formats.find(fmt[0]) != std::string_view::npos) t = i.type;
    }
    if (!t) return std::nullopt;
  }
  if (dtype_size(*t) != itemsize) return std::nullopt;
  return t;
}

std::optional<DType> promote_array(DType a, DType b) {
  if (a == DType::BFloat16 || b == DType::BFloat16) return std::nullopt;
  if (a == b) return a;
  if (a == DType::Bool) return b;
  if (b == DType::Bool) return a;
  if (is_floating(a) || is_floating(b)) {
    DType fa = is_floating(a) ? a : float_for_int(a);
    DType fb = is_floating(b) ? b : float_for_int(b);
    return float_of_size(std::max(dtype_size(fa), dtype_size(fb)));
  }
  if (is_signed_int(a) == is_signed_int(b)) return dtype_size(a) >= dtype_size(b) ? a : b;
  DType s = is_signed_int(a) ? a : b;
  DType u = is_signed_int(a) ? b : a;
  if (dtype_size(s) > dtype_size(u)) return s;
  if (dtype_size(u) == 8) return DType::Float64;
  return of_kind_and_size('i', dtype_size(u) * 2);
}

}  // namespace vexor
