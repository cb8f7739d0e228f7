/*
 * Compares md5_hex with the known RFC 1321 digests, then feeds data to Md5 in pieces, which must
 * give the one-shot digest.
 */
#include "vexor/md5.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Md5, Rfc1321Vectors) {
  EXPECT_EQ(vexor::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(vexor::md5_hex("a"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(vexor::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(vexor::md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(vexor::md5_hex("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
  EXPECT_EQ(vexor::md5_hex("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            "d174ab98d277d9f5a5611c2c9f419d9f");
  EXPECT_EQ(vexor::md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5, IncrementalMatchesOneShotAcrossBlockBoundaries) {
  // Padding takes at least 9 bytes, so 55 bytes fill one 64-byte block exactly and 56 need a
  // second; 119 and 120 repeat this one block later. As 5 does not divide 64, the 13th update
  // straddles the first boundary.
  for (std::size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string data(len, 'x');
    for (std::size_t i = 0; i < len; ++i) data[i] = char('a' + i % 26);
    vexor::Md5 h;
    for (std::size_t i = 0; i < len; i += 5) h.update(data.data() + i, std::min<std::size_t>(5, len - i));
    EXPECT_EQ(h.hexdigest(), vexor::md5_hex(data)) << len;
  }
}
