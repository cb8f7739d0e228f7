// Message digests through Python's hashlib (OpenSSL): the same digests a
// Python caller computes with hashlib, fed from C++ memory without copying.
//   Digest h("sha256");  h.update(bytes);  h.hexdigest()
//   hex_digest("md5", text)   hashlib.md5(text).hexdigest()
#pragma once

#include <string>
#include <string_view>

#include "vexor/bind/common.hpp"

namespace vexor::bind {

namespace nb = nanobind;

class Digest {
 public:
  // hashlib.<algorithm>(): "md5", "sha256", ...
  explicit Digest(const char* algorithm);
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  std::string hexdigest() const;

 private:
  nb::object state_;
};

std::string hex_digest(const char* algorithm, std::string_view bytes);

}  // namespace vexor::bind
