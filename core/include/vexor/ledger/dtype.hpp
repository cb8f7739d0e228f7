// Numeric element types of training columns, and the promotion of two element
// types to their common type when parts are joined (the rule NumPy applies to
// arrays of at least one dimension: integers of several widths give the widest,
// integers with floating values give a floating type wide enough for both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexor::ledger {

enum class DType : std::uint8_t { bool_, i8, i16, i32, i64, u8, u16, u32, u64, f16, f32, f64 };

// Bytes per element.
std::size_t item_size(DType t);
bool is_signed_int(DType t);
bool is_unsigned_int(DType t);
bool is_float(DType t);
// The NumPy name ("int64", "float32", "bool").
std::string_view name(DType t);
// Parses a NumPy type name or array-protocol type text ("float32", "<f4", "|b1",
// "int64", "<i8", "uint8", "bool"); nothing for any other text.
std::optional<DType> parse_dtype(std::string_view text);

// The element type of a buffer-protocol format ("f", "<d", "?", "q" ...)
// whose items are `itemsize` bytes; nothing for formats that are not one
// plain numeric element (half floats, complex, text, objects, structs).
std::optional<DType> dtype_of_buffer_format(const char* format, std::size_t itemsize);

// The common type of two element types.
DType promote(DType a, DType b);

}  // namespace vexor::ledger
