/*
 * Describes the ledger's element types: their sizes and names, how they are read from text or a
 * buffer format, and which type can hold a mix of two. One constant table supplies sizes, names
 * and codes, and the parsing and promotion code builds on it. The order of the DType enumeration
 * matters throughout, because the table is indexed by it and the kind tests are range comparisons.
 */
#include "vexor/ledger/dtype.hpp"

#include <algorithm>
#include <array>

namespace vexor::ledger {

namespace {

struct Info {
  DType type;
  std::string_view name;
  // The digit counts bytes, not bits: the code "i8" means DType::i64, while DType::i8 has the code
  // "i1".
  std::string_view code;  // array-protocol kind and size, without byte order
  std::size_t size;
};

constexpr std::array<Info, 12> kInfo = {{
    {DType::bool_, "bool", "b1", 1},
    {DType::i8, "int8", "i1", 1},
    {DType::i16, "int16", "i2", 2},
    {DType::i32, "int32", "i4", 4},
    {DType::i64, "int64", "i8", 8},
    {DType::u8, "uint8", "u1", 1},
    {DType::u16, "uint16", "u2", 2},
    {DType::u32, "uint32", "u4", 4},
    {DType::u64, "uint64", "u8", 8},
    {DType::f16, "float16", "f2", 2},
    {DType::f32, "float32", "f4", 4},
    {DType::f64, "float64", "f8", 8},
}};

// Rows of kInfo must stand in the order of the enumeration, since the enum value is used as the
// index without a check.
const Info& info(DType t) { return kInfo[static_cast<std::size_t>(t)]; }

DType signed_of_size(std::size_t size) {
  switch (size) {
    case 1: return DType::i8;
    case 2: return DType::i16;
    case 4: return DType::i32;
    default: return DType::i64;
  }
}

DType float_of_size(std::size_t size) {
  switch (size) {
    case 2: return DType::f16;
    case 4: return DType::f32;
    default: return DType::f64;
  }
}

// The smallest floating type that holds every value of an integer type.
DType float_for_int(DType t) {
  // Integers of 8, 16 and 32 bits fit the 11, 24 and 53 significant bits of these types. 64-bit
  // integers share the default, as the table has no wider float.
  switch (item_size(t)) {
    case 1: return DType::f16;
    case 2: return DType::f32;
    default: return DType::f64;
  }
}

}  // namespace

std::size_t item_size(DType t) { return info(t).size; }

std::optional<DType> dtype_of_buffer_format(const char* fmt, std::size_t itemsize) {
  std::optional<DType> t;
  // A missing format means unsigned bytes in Python's buffer protocol.
  if (!fmt) {
    t = DType::u8;
  } else {
    if (*fmt == '<' || *fmt == '=' || *fmt == '@' || *fmt == '|') ++fmt;
    // Just one type character may remain, so ">f" and struct formats are turned down. Testing
    // fmt[0] first keeps the read of fmt[1] inside the string.
    if (fmt[0] == 0 || fmt[1] != 0) return std::nullopt;
    switch (fmt[0]) {
      case '?': t = DType::bool_; break;
      case 'b': t = DType::i8; break;
      case 'h': t = DType::i16; break;
      case 'i': t = DType::i32; break;
      case 'l':
      case 'q': t = DType::i64; break;
      case 'B': t = DType::u8; break;
      case 'H': t = DType::u16; break;
      case 'I': t = DType::u32; break;
      case 'L':
      case 'Q': t = DType::u64; break;
      case 'f': t = DType::f32; break;
      case 'd': t = DType::f64; break;
      default: return std::nullopt;
    }
  }
  // The width of 'l' and 'L' depends on platform and prefix; a 4-byte 'l' fails here instead of
  // being read as 64-bit.
  if (item_size(*t) != itemsize) return std::nullopt;
  return t;
}
bool is_signed_int(DType t) { return t >= DType::i8 && t <= DType::i64; }
bool is_unsigned_int(DType t) { return t >= DType::u8 && t <= DType::u64; }
bool is_float(DType t) { return t >= DType::f16; }
std::string_view name(DType t) { return info(t).name; }

std::optional<DType> parse_dtype(std::string_view text) {
  if (text == "bool" || text == "bool_" || text == "?") return DType::bool_;
  if (!text.empty() && (text[0] == '<' || text[0] == '>' || text[0] == '|' || text[0] == '=')) {
    text.remove_prefix(1);
  }
  for (const Info& i : kInfo) {
    if (text == i.name || text == i.code) return i.type;
  }
  return std::nullopt;
}

DType promote(DType a, DType b) {
  if (a == b) return a;
  // Bool must leave before the signedness tests, where it would count as unsigned: bool with i8
  // would give i16.
  if (a == DType::bool_) return b;
  if (b == DType::bool_) return a;
  if (is_float(a) || is_float(b)) {
    DType fa = is_float(a) ? a : float_for_int(a);
    DType fb = is_float(b) ? b : float_for_int(b);
    return float_of_size(std::max(item_size(fa), item_size(fb)));
  }
  if (is_signed_int(a) == is_signed_int(b)) return item_size(a) >= item_size(b) ? a : b;
  // One signed, one unsigned.
  DType s = is_signed_int(a) ? a : b;
  // The result must hold both ranges: i16 with u8 stays i16, i8 with u16 gives i32, and i64 with
  // u64 falls back to f64 because no wider integer exists.
  DType u = is_signed_int(a) ? b : a;
  if (item_size(s) > item_size(u)) return s;
  if (item_size(u) == 8) return DType::f64;
  return signed_of_size(item_size(u) * 2);
}

}  // namespace vexor::ledger
