/*
 * Pins down the DType helpers: which type two array types promote to, each type's byte size, name
 * and category, and which buffer format strings map to a type. Promotion is compared with a full
 * table of NumPy's answers and again with a few telling pairs. Both promote_array and
 * dtype_of_buffer_format return an optional, and the tests check the refusals as well as the
 * results.
 */
#include "vexor/dtype.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

using vexor::DType;
using vexor::dtype_name;
using vexor::dtype_of_buffer_format;
using vexor::promote_array;

// Rows and columns of the table follow the order of all, so a type added to one must be added at
// the same place in the other. Both orders of each pair are tested; int8 with uint8, for instance,
// is int16 in either direction.
TEST(DTypes, PromotionMatchesNumPy) {
  const std::array<DType, 12> all = {DType::Bool,   DType::Int8,    DType::Int16,   DType::Int32,
                                     DType::Int64,  DType::UInt8,   DType::UInt16,  DType::UInt32,
                                     DType::UInt64, DType::Float16, DType::Float32, DType::Float64};
  // numpy.promote_types over the same list, row by row.
  const char* expected[12][12] = {
      {"bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16", "float32",
       "float64"},
      {"int8", "int8", "int16", "int32", "int64", "int16", "int32", "int64", "float64", "float16", "float32",
       "float64"},
      {"int16", "int16", "int16", "int32", "int64", "int16", "int32", "int64", "float64", "float32",
       "float32", "float64"},
      {"int32", "int32", "int32", "int32", "int64", "int32", "int32", "int64", "float64", "float64",
       "float64", "float64"},
      {"int64", "int64", "int64", "int64", "int64", "int64", "int64", "int64", "float64", "float64",
       "float64", "float64"},
      {"uint8", "int16", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16",
       "float32", "float64"},
      {"uint16", "int32", "int32", "int32", "int64", "uint16", "uint16", "uint32", "uint64", "float32",
       "float32", "float64"},
      {"uint32", "int64", "int64", "int64", "int64", "uint32", "uint32", "uint32", "uint64", "float64",
       "float64", "float64"},
      {"uint64", "float64", "float64", "float64", "float64", "uint64", "uint64", "uint64", "uint64",
       "float64", "float64", "float64"},
      {"float16", "float16", "float32", "float64", "float64", "float16", "float32", "float64", "float64",
       "float16", "float32", "float64"},
      {"float32", "float32", "float32", "float64", "float64", "float32", "float32", "float64", "float64",
       "float32", "float32", "float64"},
      {"float64", "float64", "float64", "float64", "float64", "float64", "float64", "float64", "float64",
       "float64", "float64", "float64"},
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < all.size(); ++j) {
      std::optional<DType> t = promote_array(all[i], all[j]);
      // An assertion rather than an expectation, because the next line dereferences the optional.
      ASSERT_TRUE(t.has_value()) << dtype_name(all[i]) << " + " << dtype_name(all[j]);
      EXPECT_EQ(dtype_name(*t), expected[i][j]) << dtype_name(all[i]) << " + " << dtype_name(all[j]);
    }
  }
  // The tensor-only 16-bit float has no NumPy promotion.
  EXPECT_FALSE(promote_array(DType::BFloat16, DType::Float32).has_value());
  // The refusal must hold with BFloat16 on either side.
  EXPECT_FALSE(promote_array(DType::Int8, DType::BFloat16).has_value());
}

TEST(DTypes, ArrayPromotion) {
  EXPECT_EQ(promote_array(DType::Int16, DType::Float32), DType::Float32);
  // A float32 has 24 significant bits and cannot hold every int32, such as 16777217, so the result
  // widens to float64. An int16 always fits, which is why the pair above stays at float32.
  EXPECT_EQ(promote_array(DType::Int32, DType::Float32), DType::Float64);
  // No integer type in the list covers both ranges, so NumPy falls back to float64 even though it
  // cannot hold every 64-bit integer exactly.
  EXPECT_EQ(promote_array(DType::UInt64, DType::Int64), DType::Float64);
  EXPECT_EQ(promote_array(DType::UInt8, DType::Int8), DType::Int16);
  // int32 is too small for the largest uint32 and uint32 has no negatives, so the smallest integer
  // type covering both is int64.
  EXPECT_EQ(promote_array(DType::UInt32, DType::Int16), DType::Int64);
  EXPECT_EQ(promote_array(DType::Int32, DType::UInt8), DType::Int32);
  EXPECT_EQ(promote_array(DType::Bool, DType::Float32), DType::Float32);
  EXPECT_EQ(promote_array(DType::Float64, DType::Float32), DType::Float64);
}

TEST(DTypes, SizesAndNames) {
  EXPECT_EQ(vexor::dtype_size(DType::Bool), 1u);
  EXPECT_EQ(vexor::dtype_size(DType::UInt16), 2u);
  EXPECT_EQ(vexor::dtype_size(DType::BFloat16), 2u);
  EXPECT_EQ(vexor::dtype_size(DType::Int64), 8u);
  EXPECT_EQ(dtype_name(DType::UInt32), "uint32");
  EXPECT_TRUE(vexor::is_floating(DType::BFloat16) && vexor::is_floating(DType::Float16));
  EXPECT_FALSE(vexor::is_floating(DType::UInt64));
  EXPECT_TRUE(vexor::is_signed_int(DType::Int8) && !vexor::is_signed_int(DType::UInt8));
}

// The item size is checked along with the letter because the native width of "l" depends on the
// platform: 8 bytes reads as Int64, while 4 bytes is refused here.
TEST(DTypes, BufferFormats) {
  EXPECT_EQ(dtype_of_buffer_format("f", 4), DType::Float32);
  EXPECT_EQ(dtype_of_buffer_format("<d", 8), DType::Float64);
  EXPECT_EQ(dtype_of_buffer_format("?", 1), DType::Bool);
  EXPECT_EQ(dtype_of_buffer_format("l", 8), DType::Int64);
  EXPECT_EQ(dtype_of_buffer_format(nullptr, 1), DType::UInt8);  // no format: bytes
  EXPECT_FALSE(dtype_of_buffer_format("l", 4).has_value());     // size disagrees with the type
  EXPECT_FALSE(dtype_of_buffer_format("e", 2).has_value());     // half floats are not computed on
  EXPECT_FALSE(dtype_of_buffer_format("Zf", 8).has_value());
}

// Covers each accepted letter with its item size, some behind a byte-order prefix. Each size must
// also equal dtype_size of the resulting type, so the two functions cannot drift apart.
TEST(DTypes, EveryBufferFormatLetterReadsAsItsType) {
  struct Case {
    const char* format;
    std::size_t itemsize;
    DType type;
  };
  const Case cases[] = {
      {"?", 1, DType::Bool},     {"b", 1, DType::Int8},   {"B", 1, DType::UInt8},   {"h", 2, DType::Int16},
      {"H", 2, DType::UInt16},   {"i", 4, DType::Int32},  {"I", 4, DType::UInt32},  {"q", 8, DType::Int64},
      {"<l", 8, DType::Int64},   {"Q", 8, DType::UInt64}, {"=L", 8, DType::UInt64}, {"f", 4, DType::Float32},
      {"|d", 8, DType::Float64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dtype_of_buffer_format(c.format, c.itemsize), c.type) << c.format;
    EXPECT_EQ(vexor::dtype_size(c.type), c.itemsize) << c.format;
  }
  // Two bytes is the true size of a half float, so "e" is refused for its letter and not for a
  // size mismatch. "ii" shows that a format of two items is not read as its first letter.
  for (const char* unread : {"e", "Zd", "c", "s", "O", "", "ii"}) {
    EXPECT_FALSE(dtype_of_buffer_format(unread, 2).has_value()) << unread;
  }
}
