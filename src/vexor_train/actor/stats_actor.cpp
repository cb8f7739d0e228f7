// The step-statistics actor: one named Ray actor, "StatsActor", that counts
// the environment steps the rollout workers report, restarts the count when
// the target is reached, times the reports and logs a progress line that
// begins "Gathering Experience: " every `log_every_x_steps` steps. The values
// live in the platform's metrics store; the actor adds the target test, the
// timing and the progress line.
#include <string>

#include "vexor/bind/args.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

// Bound to the module at the start of NB_MODULE. The functions below look up `ray`, `time`,
// `Metrics` and the rest through it by name, so the attributes set there must keep the same
// spelling.
Globals G;
constexpr const char* kModule = "vexor_train.actor.stats_actor";

// The nearest multiple of 0.001, ties to the even one, as a double.
double nearest_milli(nb::handle value) { return py_round(as_float(value), 3); }

// Widths count bytes, and longer text is returned uncut. The size test also keeps the unsigned
// subtraction from wrapping around. For example, "50" at width 4 gets two leading blanks.
std::string pad_left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// This is wall-clock time, not a monotonic clock, so a system clock change shows up in the
// measured intervals.
nb::object now() { return G("time").attr("time")(); }

// All state lives in attributes of the Python object. `log_previous_steps` is the count at the
// last progress line, and add_steps_collected subtracts it to decide when the next one is due.
void construct(nb::handle self, nb::handle config) {
  self.attr("logger") = G("get_logger")(kModule);
  self.attr("config") = G("MetricsConfig").attr("create")(config);
  self.attr("metrics") = G("Metrics")(config);
  self.attr("log_previous_steps") = 0;
}

// With `get_if_exists`, Ray returns the running actor of this name if there is one; the config
// passed here then has no effect, because the constructor does not run again.
nb::object get_or_create(nb::handle config) {
  nb::object given = config.is_none() ? G("MetricsConfig")() : nb::borrow(config);
  return G("ray")
      .attr("remote")(G("StatsActor"))
      .attr("options")(nb::arg("name") = "StatsActor", nb::arg("get_if_exists") = true)
      .attr("remote")(given);
}

void reset(nb::handle self, nb::handle metric) {
  // The argument is checked before anything changes, so a rejected one leaves the count and the
  // log position as they were.
  text_arg(metric, "metric", or_none);
  self.attr("log_previous_steps") = 0;
  nb::object metrics = self.attr("metrics");
  if (metric.is_none()) {
    metrics.attr("reset")();
  } else {
    metrics.attr("reset")(metric);
  }
  // Timing is kept under separate keys, so a reset that names the step count also restarts the
  // clock and clears both durations. A reset without a name, or of another metric, skips this
  // block.
  if (!metric.is_none() && eq(metric, nb::str("steps_collected"))) {
    metrics.attr("set_value")("steps_collected_t", now());
    metrics.attr("set_value")("steps_collected_Δt", 0);
    metrics.attr("set_value")("steps_collected_Σt", 0);
  }
}

// Handles one report in a fixed order: add to the count, test the target, update the timing, then
// decide on a progress line. It reads and writes shared values in several steps and takes no lock,
// so it relies on Ray running an actor's ordinary methods one at a time.
void add_steps_collected(nb::handle self, nb::handle value) {
  nb::object metrics = self.attr("metrics");
  nb::object steps_collected = py_int(metrics.attr("add_value")("steps_collected", py_int(value)));
  // The default of 0 stands for no target: the test below needs a value above zero, so without one
  // the count keeps growing.
  nb::object steps_to_collect = py_int(metrics.attr("get_metric")("steps_to_collect", 0));
  // Steps beyond the target are dropped; the reached total is still logged.
  if (gt(steps_to_collect, nb::int_(0)) && ge(steps_collected, steps_to_collect)) {
    // With a target of 1000, a report that lifts the count from 990 to 1015 stores 0, not 15,
    // while the local `steps_collected` keeps 1015 for the log.
    metrics.attr("set_value")("steps_collected", 0);
    self.attr("log_previous_steps") = 0;
  }
  nb::object ts = now();
  nb::float_ t_delta(nearest_milli(metrics.attr("diff_value")("steps_collected_t", ts, 0)));
  metrics.attr("set_value")("steps_collected_Δt", t_delta);
  // Adding rounded doubles can bring back a binary tail, as 0.1 + 0.2 gives 0.30000000000000004,
  // so the sum is rounded again to 0.3. Only this local copy is rounded; it is not written back to
  // the store.
  nb::float_ t_sigma(nearest_milli(metrics.attr("add_value")("steps_collected_Σt", t_delta)));
  nb::object since = steps_collected - self.attr("log_previous_steps");
  // The interval is read at each report, so a change by divide_log_frequency applies from the next
  // one. With an interval of 100 and the last line at 100, a count of 180 stays silent and 230
  // logs.
  if (ge(since, self.attr("config").attr("log_every_x_steps"))) {
    // Called through the Python attribute, so a subclass that overrides `print` receives the
    // progress values.
    self.attr("print")(steps_to_collect, steps_collected, t_delta, t_sigma);
    self.attr("log_previous_steps") = steps_collected;
  }
}

nb::object divide_log_frequency(nb::handle self, nb::handle value) {
  nb::object divisor = int_value(value, "value", Numbers::any);
  nb::object config = self.attr("config");
  // The quotient is cut to a whole number: 1000 divided by 3 gives 333. The result replaces the
  // interval, so repeated calls compound, and a zero divisor raises before the config is touched.
  nb::object interval = py_int(config.attr("log_every_x_steps") / divisor);
  config.attr("log_every_x_steps") = interval;
  return interval;
}

void print_progress(nb::handle self, nb::handle steps_to_collect_arg, nb::handle steps_collected_arg,
                    nb::handle t_delta_arg, nb::handle t_sigma_arg) {
  // `print` is also exposed to Python callers, so it checks its arguments itself and does not
  // count on add_steps_collected having converted them.
  nb::object steps_to_collect = int_value(steps_to_collect_arg, "steps_to_collect", Numbers::any);
  nb::object steps_collected = int_value(steps_collected_arg, "steps_collected", Numbers::any);
  double t_delta = as_float(real_value(t_delta_arg, "t_delta", Numbers::any, "float"));
  double t_sigma = as_float(real_value(t_sigma_arg, "t_sigma", Numbers::any, "float"));
  std::string target = py_str(steps_to_collect);
  // The rate is an average over the accumulated time, not over the last report: 500 steps in 4.0 s
  // give 125.0. The fixed fallback avoids dividing by zero while no time has accumulated.
  double rate = t_sigma > 0 ? as_float(py_float(steps_collected)) / t_sigma : 0.0001;
  // The count is padded to the width of the target, so successive lines with the same target stay
  // aligned: 50 of 1000 prints as "  50 / 1000".
  std::string line = "Gathering Experience: " + pad_left(py_str(steps_collected), target.size()) + " / " +
                     target + " | Δt: " + pad_left(py_float_repr(t_delta) + "s", 8) +
                     " | Σt: " + pad_left(py_float_repr(t_sigma) + "s", 8) +
                     " | steps/s: " + pad_left(py_float_repr(py_round(rate, 3)), 8);
  self.attr("logger").attr("info")(line);
}

}  // namespace

NB_MODULE(stats_actor, m) {
  m.doc() = "The step-statistics actor \"StatsActor\": counts and times the steps rollout workers report.";
  G.bind(m);
  m.attr("ray") = import("ray");
  m.attr("time") = import("time");
  m.attr("get_logger") = late("vexor_core.utils.logger", "get_logger");
  m.attr("Metrics") = late("vexor_core.metrics.metrics", "Metrics");
  m.attr("MetricsConfig") = late("vexor_core.metrics.metrics_config", "MetricsConfig");

  PyClass cls(m, "StatsActor");
  cls.doc(
         "Counts the environment steps that rollout workers report, as the named\n"
         "Ray actor \"StatsActor\" (`get_or_create`). The count restarts when the\n"
         "target (`set_steps_to_collect`) is reached; a progress line beginning\n"
         "\"Gathering Experience: \" is logged every `log_every_x_steps` steps.")
      .def("__init__", &construct, nb::arg("config") = nb::none())
      .def_static("get_or_create", &get_or_create, nb::arg("config") = nb::none())
      .def("reset", &reset, nb::arg("metric") = nb::none())
      .def("add_steps_collected", &add_steps_collected, nb::arg("value"))
      .def(
          "set_steps_to_collect",
          [](nb::handle self, nb::handle value) {
            // Only stores the target. The current count is not compared with it until the next
            // add_steps_collected, and a value of zero or less switches the restart off.
            self.attr("metrics").attr("set_value")("steps_to_collect",
                                                   int_value(value, "value", Numbers::any));
          },
          nb::arg("value"))
      .def("divide_log_frequency", &divide_log_frequency, nb::arg("value"))
      .def("print", &print_progress, nb::arg("steps_to_collect"), nb::arg("steps_collected"),
           nb::arg("t_delta"), nb::arg("t_sigma"));
  cls.finish();
  vexor::bind::document(
      m.attr("StatsActor"),
      {{"get_or_create", "The handle of the named actor \"StatsActor\", started when it is not running."},
       {"reset", "Reset one metric, or every metric when none is named."},
       {"add_steps_collected",
        "Count collected steps; restart at the target and log progress every "
        "log_every_x_steps."},
       {"set_steps_to_collect", "Set the number of steps to collect before the count restarts."},
       {"divide_log_frequency", "Divide the logging interval (log_every_x_steps) by `value`."},
       {"print", "Log the \"Gathering Experience: \" progress line."}});
}
