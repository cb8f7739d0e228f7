// Numeric element types of array buffers and training columns: their sizes,
// names, reading from buffer-protocol formats, and NumPy's promotion of two
// element types to their common type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vexor {

// The element types, one line each (adding a type is adding its line):
//   X(enumerator, NumPy name, array-protocol code without byte order,
//     bytes, kind, buffer-protocol format letters, C++ type computed on)
// The code is empty where NumPy has no such type; kind is 'b' (bool), 'i'
// (signed), 'u' (unsigned) or 'f' (floating); the format letters are the
// buffer formats read as the type (their size checked against the bytes),
// none for a type the copy and arithmetic routines do not compute on, whose
// C++ type is void. Float16 and BFloat16 are recognised (so that callers can
// tell them apart) but computed on by neither; BFloat16 is a tensor type with
// no NumPy counterpart.
#define VEXOR_DTYPES(X)                                  \
  X(Bool, "bool", "b1", 1, 'b', "?", std::uint8_t)       \
  X(Int8, "int8", "i1", 1, 'i', "b", std::int8_t)        \
  X(UInt8, "uint8", "u1", 1, 'u', "B", std::uint8_t)     \
  X(Int16, "int16", "i2", 2, 'i', "h", std::int16_t)     \
  X(UInt16, "uint16", "u2", 2, 'u', "H", std::uint16_t)  \
  X(Int32, "int32", "i4", 4, 'i', "i", std::int32_t)     \
  X(UInt32, "uint32", "u4", 4, 'u', "I", std::uint32_t)  \
  X(Int64, "int64", "i8", 8, 'i', "lq", std::int64_t)    \
  X(UInt64, "uint64", "u8", 8, 'u', "LQ", std::uint64_t) \
  X(Float16, "float16", "f2", 2, 'f', "", void)          \
  X(BFloat16, "bfloat16", "", 2, 'f', "", void)          \
  X(Float32, "float32", "f4", 4, 'f', "f", float)        \
  X(Float64, "float64", "f8", 8, 'f', "d", double)

enum class DType : std::uint8_t {
#define VEXOR_DTYPE_ENUMERATOR(e, ...) e,
  VEXOR_DTYPES(VEXOR_DTYPE_ENUMERATOR)
#undef VEXOR_DTYPE_ENUMERATOR
};

// One line of the list.
struct DTypeInfo {
  DType type;
  std::string_view name;
  std::string_view code;
  std::size_t size;
  char kind;
  std::string_view formats;
  bool computed;
};

// Every element type, in the order of the enumeration.
inline constexpr DTypeInfo kDTypes[] = {
#define VEXOR_DTYPE_INFO(e, name, code, size, kind, formats, ctype) \
  {DType::e, name, code, size, kind, formats, !std::is_void_v<ctype>},
    VEXOR_DTYPES(VEXOR_DTYPE_INFO)
#undef VEXOR_DTYPE_INFO
};
inline constexpr std::size_t kDTypeCount = std::size(kDTypes);

constexpr const DTypeInfo& dtype_info(DType t) { return kDTypes[static_cast<std::size_t>(t)]; }

// The C++ type an element type is computed on (void for the 16-bit floats).
template <DType T>
struct ElementOf;
#define VEXOR_DTYPE_ELEMENT(e, name, code, size, kind, formats, ctype) \
  template <>                                                          \
  struct ElementOf<DType::e> {                                         \
    using type = ctype;                                                \
  };
VEXOR_DTYPES(VEXOR_DTYPE_ELEMENT)
#undef VEXOR_DTYPE_ELEMENT
template <DType T>
using element_of = typename ElementOf<T>::type;

// Bytes per element.
constexpr std::size_t dtype_size(DType t) { return dtype_info(t).size; }
constexpr bool is_floating(DType t) { return dtype_info(t).kind == 'f'; }
constexpr bool is_signed_int(DType t) { return dtype_info(t).kind == 'i'; }
// True for the element types the copy and arithmetic routines compute on
// (all but the 16-bit floats).
constexpr bool is_computable(DType t) { return dtype_info(t).computed; }
// The NumPy name ("int64", "float32", "bool"), which is also PyTorch's;
// "bfloat16" for BFloat16.
constexpr std::string_view dtype_name(DType t) { return dtype_info(t).name; }
// Whether NumPy has the type (all but BFloat16).
constexpr bool has_numpy_type(DType t) { return !dtype_info(t).code.empty(); }

// The element type of a buffer-protocol format ("f", "<d", "?", "q" ...)
// whose items are `itemsize` bytes (no format: bytes); nothing for formats
// that are not one plain numeric element computed on here (half floats,
// complex, text, objects, structs).
std::optional<DType> dtype_of_buffer_format(const char* format, std::size_t itemsize);

// The common type of two element types as NumPy promotes arrays of them
// (numpy.promote_types): integers of several widths give the widest; a signed
// and an unsigned one the signed type that holds both (float64 beside
// uint64); integers with floats the narrowest float that holds both (int32
// meets float32 at float64). Nothing when either is BFloat16.
std::optional<DType> promote_array(DType a, DType b);

}  // namespace vexor
