#include "vexor/dtype.hpp"

#include <algorithm>
#include <array>

namespace vexor {

namespace {

struct Info {
  DType type;
  std::string_view name;
  std::string_view code;  // array-protocol kind and size without byte order; empty: no NumPy type
  std::size_t size;
};

// In the order of the enumeration.
constexpr std::array<Info, 13> kInfo = {{
    {DType::Bool, "bool", "b1", 1},
    {DType::Int8, "int8", "i1", 1},
    {DType::UInt8, "uint8", "u1", 1},
    {DType::Int16, "int16", "i2", 2},
    {DType::UInt16, "uint16", "u2", 2},
    {DType::Int32, "int32", "i4", 4},
    {DType::UInt32, "uint32", "u4", 4},
    {DType::Int64, "int64", "i8", 8},
    {DType::UInt64, "uint64", "u8", 8},
    {DType::Float16, "float16", "f2", 2},
    {DType::BFloat16, "bfloat16", "", 2},
    {DType::Float32, "float32", "f4", 4},
    {DType::Float64, "float64", "f8", 8},
}};

const Info& info(DType t) { return kInfo[static_cast<std::size_t>(t)]; }

DType signed_of_size(std::size_t size) {
  switch (size) {
    case 1:
      return DType::Int8;
    case 2:
      return DType::Int16;
    case 4:
      return DType::Int32;
    default:
      return DType::Int64;
  }
}

DType float_of_size(std::size_t size) {
  switch (size) {
    case 2:
      return DType::Float16;
    case 4:
      return DType::Float32;
    default:
      return DType::Float64;
  }
}

// The narrowest float that holds every value of an integer type exactly
// (a 16-bit float holds 8-bit integers, a 32-bit one 16-bit integers).
DType float_for_int(DType t) { return float_of_size(std::min<std::size_t>(dtype_size(t) * 2, 8)); }

}  // namespace

std::size_t dtype_size(DType t) { return info(t).size; }

bool is_floating(DType t) {
  return t == DType::Float16 || t == DType::BFloat16 || t == DType::Float32 || t == DType::Float64;
}
bool is_signed_int(DType t) {
  return t == DType::Int8 || t == DType::Int16 || t == DType::Int32 || t == DType::Int64;
}
bool is_unsigned_int(DType t) {
  return t == DType::UInt8 || t == DType::UInt16 || t == DType::UInt32 || t == DType::UInt64;
}

std::string_view dtype_name(DType t) { return info(t).name; }

std::optional<DType> parse_dtype(std::string_view text) {
  if (text == "bool" || text == "bool_" || text == "?") return DType::Bool;
  if (!text.empty() && (text[0] == '<' || text[0] == '>' || text[0] == '|' || text[0] == '=')) {
    text.remove_prefix(1);
  }
  for (const Info& i : kInfo) {
    if (!i.code.empty() && (text == i.name || text == i.code)) return i.type;
  }
  return std::nullopt;
}

std::optional<DType> dtype_of_buffer_format(const char* fmt, std::size_t itemsize) {
  std::optional<DType> t;
  if (!fmt) {
    t = DType::UInt8;
  } else {
    if (*fmt == '<' || *fmt == '=' || *fmt == '@' || *fmt == '|') ++fmt;
    if (fmt[0] == 0 || fmt[1] != 0) return std::nullopt;
    switch (fmt[0]) {
      case '?':
        t = DType::Bool;
        break;
      case 'b':
        t = DType::Int8;
        break;
      case 'h':
        t = DType::Int16;
        break;
      case 'i':
        t = DType::Int32;
        break;
      case 'l':
      case 'q':
        t = DType::Int64;
        break;
      case 'B':
        t = DType::UInt8;
        break;
      case 'H':
        t = DType::UInt16;
        break;
      case 'I':
        t = DType::UInt32;
        break;
      case 'L':
      case 'Q':
        t = DType::UInt64;
        break;
      case 'f':
        t = DType::Float32;
        break;
      case 'd':
        t = DType::Float64;
        break;
      default:
        return std::nullopt;
    }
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
  return signed_of_size(dtype_size(u) * 2);
}

}  // namespace vexor
