// Arguments declared with a built-in kind, tested on entry before any effect.
//
// Text and dictionary arguments must be exactly of their kind (a value of a
// derived kind is refused too), or None where the declaration allows it.
// Integer and real arguments take any number and convert it: an exact int is
// used as it is, other numbers go through int() (floats truncate toward zero,
// a bool becomes 0 or 1) or float(); a number that int() or float() cannot
// convert (a complex, NaN or an infinity for int) fails with that
// conversion's own error. A refused argument is a TypeError naming the
// argument, the expected kind and the kind given:
//   Argument 'job_id' must be of type str, got int
//   Argument 'agent_config' must be of type dict or None, got list
//
//   nb::object id = text_arg(job_id, "job_id");
//   nb::object config = dict_arg(agent_config, "agent_config", or_none);
//   nb::object n = int_arg(cycles_total, "cycles_total");
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::bind {

enum class NoneOk : bool { no = false, yes = true };
inline constexpr NoneOk or_none = NoneOk::yes;

// The value itself when it is exactly a str (or None, when allowed).
nb::object text_arg(nb::handle value, const char* arg_name, NoneOk none_ok = NoneOk::no);
// The value itself when it is exactly a dict (or None, when allowed).
nb::object dict_arg(nb::handle value, const char* arg_name, NoneOk none_ok = NoneOk::no);
// Any number, as a plain int.
nb::object int_arg(nb::handle value, const char* arg_name);
// Any number, as a plain float.
nb::object real_arg(nb::handle value, const char* arg_name);

// True when `value` is a number (an instance of numbers.Number: the built-in
// numbers, bool, Fraction, Decimal, NumPy scalars).
bool is_number(nb::handle value);

}  // namespace vexor::bind
