/*
 * Checks SHA-256 digests against published vectors, then checks that input fed in pieces hashes
 * like the whole.
 */
#include "vexor/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(vexor::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(vexor::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in a 64-byte block for the padding byte and 8-byte length,
  // forcing a second block.
  EXPECT_EQ(vexor::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, IncrementalMatchesOneShot) {
  std::string data(1000, 'a');
  vexor::Sha256 h;
  // Seven does not divide 64, so pieces straddle block boundaries; the last holds 6 bytes.
  for (std::size_t i = 0; i < data.size(); i += 7) h.update(data.data() + i, std::min<std::size_t>(7, data.size() - i));
  EXPECT_EQ(h.hexdigest(), vexor::sha256_hex(data));
  // One million 'a' (FIPS test vector) fed in uneven pieces.
  vexor::Sha256 m;
  std::string chunk(999, 'a');
  std::size_t left = 1000000;
  while (left) {
    // After 1001 chunks of 999 bytes, one byte remains.
    std::size_t n = std::min(left, chunk.size());
    m.update(chunk.data(), n);
    left -= n;
  }
  EXPECT_EQ(m.hexdigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}
