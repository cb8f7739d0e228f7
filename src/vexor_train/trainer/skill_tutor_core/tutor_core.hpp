// What the sources of vexor_train.trainer.skill_tutor_core share: the
// module's names (read at each use), the skill prefix of its log lines, and
// the registration of each concern's methods on SkillTutorCore.
#pragma once

#include <initializer_list>
#include <string>

#include "../skill_prefix.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"

namespace tutor_core {

namespace nb = nanobind;
using namespace vexor::bind;

inline constexpr const char* kModuleName = "vexor_train.trainer.skill_tutor_core";
inline constexpr int kMaxRetries = 3;

inline Globals G;
inline ModuleLogger g_log(kModuleName);

using vexor_trainer::class_name;
using vexor_trainer::prefix;
using vexor_trainer::skill_name_of;
inline nb::str text(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// obj[start:stop]; None for an open end.
inline nb::object cut(nb::handle obj, nb::handle start, nb::handle stop) {
  return getitem(obj, nb::slice(start, stop, nb::none()));
}

inline nb::object py_id(nb::handle obj) {
  return nb::steal(nb::detail::raise_if_null(PyLong_FromVoidPtr(obj.ptr())));
}
inline nb::object getpid() { return G("os").attr("getpid")(); }
inline double now() { return as_float(G("time").attr("time")()); }
inline nb::object builtin(const char* name) { return import("builtins").attr(name); }
inline nb::object round_to(nb::handle value, int digits) { return builtin("round")(value, digits); }

// A tutor telemetry event, sent to the module's `telemetry_historian`.
void sink(const char* category, const char* sub, nb::handle data);

// The tutor's reward series, read as list(self.episode_reward_means).
inline nb::list reward_series(nb::handle self) { return as_list(self.attr("episode_reward_means")); }

// Each concern adds its module functions and SkillTutorCore methods.
void add_worker_functions(nb::module_& m);
void add_worker_methods(PyClass& cls);
void add_telemetry_methods(PyClass& cls);
void add_training_functions(nb::module_& m);
void add_training_methods(PyClass& cls);
void document_training(nb::handle tutor);

}  // namespace tutor_core
