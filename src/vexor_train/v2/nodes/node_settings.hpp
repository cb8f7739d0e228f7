// What the two worker node programs share: settings read from the
// environment, with the default Redis address; the thread count of the
// process; the start-up line; the note that names the Redis address a
// connection was tried on and where that address came from.
#pragma once

#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/program.hpp"

namespace vexor_nodes {

namespace nb = nanobind;
using namespace nb::literals;

// The URL of a Redis server on the local machine at the standard port.
inline constexpr const char* kDefaultRedisUrl = "redis://localhost:6379";

// os.environ.get(name, fallback), read now: an existing variable gives its
// value (the empty text included), a missing one `fallback`.
inline nb::object env(const char* name, nb::handle fallback = nb::none()) {
  static vexor::bind::Late environ_("os", "environ");
  return environ_.get().attr("get")(name, fallback);
}

// The Redis address (REDIS_URL, else the default) and where it came from,
// in words for the start-up line and the connection error.
struct RedisSetting {
  nb::object url;
  std::string origin;  // appended to the URL
};

inline RedisSetting redis_setting() {
  nb::object given = env("REDIS_URL");
  if (given.is_none()) return {nb::str(kDefaultRedisUrl), ", the default address as REDIS_URL is not set"};
  return {given, " from REDIS_URL"};
}

// "redis://host:6379 from REDIS_URL"
inline std::string describe(const RedisSetting& redis) {
  return vexor::bind::py_str(redis.url) + redis.origin;
}

// Adds to an error of connecting the note that names the address tried and
// where it came from, for the console line.
inline void note_redis(nb::python_error& e, const RedisSetting& redis) {
  if (!vexor::bind::is_exception(e)) return;
  std::string note = "connecting to Redis at " + describe(redis);
  e.value().attr("add_note")(nb::str(note.c_str(), note.size()));
}

// The argparse kind of --torch-threads: a whole number of at least 1,
// refused as a usage error otherwise.
inline nb::object thread_count_kind() {
  return nb::cpp_function(
      [](nb::handle text) -> nb::object {
        nb::object value =
            vexor::bind::guarded([&] { return vexor::bind::py_int(text); },
                                 [&](const std::string&) -> nb::object {
                                   vexor::bind::raise(vexor::bind::late("argparse", "ArgumentTypeError"),
                                                      "invalid int value: " + vexor::bind::py_repr(text));
                                 });
        if (nb::cast<long long>(value) < 1) {
          vexor::bind::raise(vexor::bind::late("argparse", "ArgumentTypeError"),
                             "must be at least 1, got " + vexor::bind::py_str(value));
        }
        return value;
      },
      nb::name("int"));
}

// Declares --torch-threads on `parser`.
inline void add_torch_threads_option(nb::handle parser) {
  parser.attr("add_argument")(
      "--torch-threads", "type"_a = thread_count_kind(), "default"_a = 1, "metavar"_a = "N",
      "help"_a = "PyTorch threads of this process (a whole number of at least 1) [default: 1]");
}

// torch.set_num_threads(n), before the process's first torch work.
inline void set_torch_threads(nb::handle count) {
  vexor::bind::import("torch").attr("set_num_threads")(count);
}

// One line on stderr, at once.
inline void say(const std::string& line) {
  nb::object err = vexor::bind::import("sys").attr("stderr");
  err.attr("write")(nb::str((line + "\n").c_str()));
  err.attr("flush")();
}

}  // namespace vexor_nodes
