// Telemetry records of training one skill: its start, each training cycle and
// its end. The skill tutor core sends their dictionary form to the historian.
#include "vexor/bind/common.hpp"
#include "vexor/bind/records.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

// Builds three Pydantic record classes when the module is imported and does nothing else. Each one
// is described field by field through a builder, and finish() closes the description. A field
// given a third argument, nothing, defaults to None, while a field without it has to be supplied
// by whoever creates the record.
NB_MODULE(training_signals, m) {
  m.doc() = "Pydantic models for training cycle telemetry (V1 and V2).";
  nb::object str_t = py_type::builtin("str"), int_t = py_type::builtin("int"),
             float_t = py_type::builtin("float"), bool_t = py_type::builtin("bool");
  // These types only admit None as a value. Whether a field may be left out is settled by its
  // default, which is why each optional field below is also passed nothing.
  nb::object opt_str = py_type::optional(str_t), opt_int = py_type::optional(int_t),
             opt_float = py_type::optional(float_t), opt_bool = py_type::optional(bool_t);
  nb::none nothing;

  // Forbidding extras makes Pydantic reject an unknown key, so a new value in the start telemetry
  // needs a field here first. The other two records accept unknown keys.
  Record start(m, "TrainingStartData");
  start.doc("Telemetry emitted at start of skill training.")
      .setting("extra", nb::str("forbid"))
      .field("skill_name", str_t)
      .field("skill_type", str_t)
      .field("training_cycles", int_t)
      .field("scenario_count", opt_int, nothing)
      .field("scenario_idx", opt_int, nothing)
      .field("architecture", opt_str, nothing);
  start.finish();

  Record cycle(m, "SkillTrainingCycleData");
  cycle.doc("Telemetry emitted each training cycle.")
      .setting("extra", nb::str("allow"))
      .field("name", str_t)
      .field("is_done", bool_t)
      .field("cycle", int_t)
      .field("cycle_total", int_t)
      .field("result", py_type::optional(py_type::dict_of(str_t, py_type::any())), nothing)
      .field("scenario_idx", opt_int, nothing)
      .field("architecture", opt_str, nothing);
  cycle.finish();

  // The first six fields are required; the rest may be None, so a reader must tell a missing
  // reward from a reward of 0.0.
  Record summary(m, "TrainingSummaryData");
  summary.doc("Telemetry emitted at end of skill training.")
      .setting("extra", nb::str("allow"))
      .field("skill_name", str_t)
      .field("skill_type", str_t)
      .field("cycles_completed", int_t)
      .field("cycles_total", int_t)
      .field("total_time_s", float_t)
      .field("stopped_early", bool_t)
      .field("mastered_all_scenarios", opt_bool, nothing)
      .field("architecture", opt_str, nothing)
      .field("reward_first", opt_float, nothing)
      .field("reward_last", opt_float, nothing)
      .field("reward_best", opt_float, nothing)
      .field("reward_worst", opt_float, nothing)
      .field("reward_first_quarter_mean", opt_float, nothing)
      .field("reward_last_quarter_mean", opt_float, nothing)
      .field("reward_trend", opt_float, nothing)
      .field("reward_improved", opt_bool, nothing)
      .field("reward_change_pct", opt_float, nothing);
  summary.finish();
}
