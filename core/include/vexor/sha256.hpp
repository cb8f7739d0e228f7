// SHA-256 (FIPS 180-4), incremental.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexor {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  std::array<std::uint8_t, 32> digest();
  // Lowercase hexadecimal of the digest.
  std::string hexdigest();

 private:
  void block(const std::uint8_t* p);
  // Eight 32-bit words make up the 32 digest bytes; SHA-256 carries them from each 64-byte block
  // to the next, so blocks must be processed in input order.
  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t buf_len_ = 0;
  // SHA-256 padding ends with the message length, which buf_len_ alone cannot give.
  std::uint64_t total_ = 0;
};

std::string sha256_hex(std::string_view data);
std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace vexor
