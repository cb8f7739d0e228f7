// Numeric element types of array buffers and training columns: their sizes,
// names, parsing from the array libraries' texts, and NumPy's promotion of
// two element types to their common type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexor {

// Float16 and BFloat16 are recognised (so that callers can tell them apart);
// the copy and arithmetic routines compute on neither. BFloat16 is a tensor
// type with no NumPy counterpart.
enum class DType : std::uint8_t {
  Bool,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Float16,
  BFloat16,
  Float32,
  Float64,
};

// Bytes per element.
std::size_t dtype_size(DType t);
bool is_floating(DType t);
bool is_signed_int(DType t);
bool is_unsigned_int(DType t);
// The NumPy name ("int64", "float32", "bool"); "bfloat16" for BFloat16.
std::string_view dtype_name(DType t);

// Parses a NumPy type name or array-protocol type text ("float32", "<f4",
// "|b1", "int64", "<i8", "uint8", "bool"); nothing for any other text.
std::optional<DType> parse_dtype(std::string_view text);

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
