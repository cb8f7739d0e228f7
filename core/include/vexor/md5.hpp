// MD5 (RFC 1321), incremental. Used for short, non-cryptographic identities.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexor {

class Md5 {
 public:
  Md5();
  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  std::array<std::uint8_t, 16> digest();
  // Lowercase hexadecimal of the digest.
  std::string hexdigest();

 private:
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 4> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t buf_len_ = 0;
  std::uint64_t total_ = 0;
};

std::string md5_hex(std::string_view data);

}  // namespace vexor
