// The perceptor node: a program that turns simulator observations into the
// agent's sensors (perceptor outputs included) on the streams of the
// event-driven pipeline.
//
// Its one option is --torch-threads (other arguments are ignored): its
// stream settings come from the environment, the sensor and perceptor
// definitions from the perceptor configuration file (PERCEPTOR_CONFIG_PATH)
// or else from the agent file (AGENT_PATH). It hands them to the platform's
// perceptor event processor, which serves the input stream until its start()
// returns. Once connected it says on one line what it serves (the
// perceptors, the file they came from, the streams, the Redis address and
// where that came from); it catches no error: the first error ends the
// program, a failed connection with a note naming the address tried.
#include <string>

#include "node_settings.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/program.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace vexor::bind;
using vexor_nodes::env;
using vexor_nodes::RedisSetting;

namespace {

Globals G;  // this module's globals, looked up at call time
Late g_path_exists("os.path", "exists");
Late g_open("builtins", "open");
Late g_json_load("json", "load");

// A definition array of the configuration file ("sensors", "perceptors"):
// absent reads as empty; anything but an array is refused with the key named.
nb::object config_array(nb::handle doc, const char* key, nb::handle path) {
  if (!is_dict(doc)) {
    raise_type_error("perceptor configuration " + py_repr(path) + " must hold a JSON object, not " +
                     kind_name(doc));
  }
  nb::object value = get(doc, key, nb::list());
  if (!is_list(value)) {
    raise_type_error("perceptor configuration " + py_repr(path) + ": \"" + key + "\" must be an array, not " +
                     kind_name(value));
  }
  return value;
}

nb::tuple load_sensors_and_perceptors() {
  nb::object sensor_schema = late("vexor_core.agent.sensors.sensor", "SensorSchema");
  nb::object perceptor_schema = late("vexor_core.agent.perceptor", "PerceptorSchema");
  nb::object config_path = env("PERCEPTOR_CONFIG_PATH", nb::str(""));
  nb::object agent_path = env("AGENT_PATH", nb::str(""));
  nb::list sensors, perceptors;

  if (truthy(config_path) && truthy(g_path_exists(config_path))) {
    // The notes name the source of a failing value on the console line.
    nb::object doc = noting(
        "reading the perceptor configuration file " + py_repr(config_path) + " of PERCEPTOR_CONFIG_PATH",
        [&] {
          nb::object file = g_open(config_path, "encoding"_a = "utf-8");
          nb::object read;
          with_context(file, [&] { read = g_json_load(file); });
          return read;
        });
    for (nb::handle entry : config_array(doc, "sensors", config_path)) {
      sensors.append(is_dict(entry) ? nb::borrow(entry)
                                    : sensor_schema.attr("from_json")(entry).attr("model_dump")());
    }
    for (nb::handle entry : config_array(doc, "perceptors", config_path)) {
      perceptors.append(is_dict(entry) ? perceptor_schema.attr("model_validate")(entry) : nb::borrow(entry));
    }
    return nb::make_tuple(sensors, perceptors);
  }
  if (truthy(agent_path) && truthy(g_path_exists(agent_path))) {
    nb::object agent = noting("reading the agent file " + py_repr(agent_path) + " of AGENT_PATH", [&] {
      return late("vexor_core.agent.agent", "Agent").attr("load")(agent_path);
    });
    nb::object agent_sensors = agent.attr("get_sensors")();
    if (truthy(agent_sensors)) {
      for (nb::handle sensor : agent_sensors) {
        sensors.append(sensor_schema.attr("from_sensor")(sensor).attr("model_dump")());
      }
    }
    nb::object agent_perceptors = hasattr(agent, "perceptors") ? agent.attr("perceptors") : nb::none();
    if (truthy(agent_perceptors)) {
      for (nb::handle perceptor : agent_perceptors)
        perceptors.append(perceptor_schema.attr("from_perceptor")(perceptor));
    }
    return nb::make_tuple(sensors, perceptors);
  }
  std::string missing;
  for (auto [name, value] :
       {std::pair{"PERCEPTOR_CONFIG_PATH", config_path}, std::pair{"AGENT_PATH", agent_path}}) {
    if (!truthy(value)) continue;
    missing += (missing.empty() ? "" : "; ") + std::string(name) + " is " + py_repr(value) +
               ", which does not exist";
  }
  raise_noted(
      PyExc_ValueError,
      "PERCEPTOR_CONFIG_PATH or AGENT_PATH environment variable must point to a valid config/agent file "
      "with perceptors",
      missing);
}

struct Settings {
  RedisSetting redis;
  nb::object input_topic, output_topic, consumer_group, sensors, perceptors;
};

// The perceptors' names for the start-up line, with the file they came from.
std::string what_is_served(nb::handle perceptors) {
  std::string names;
  for (nb::handle entry : perceptors) {
    nb::object name = is_dict(entry) ? get(entry, "name") : attr_or_none(entry, "name");
    names += (names.empty() ? "" : ", ") + py_repr(name.is_none() ? nb::borrow(entry) : name);
  }
  nb::object config_path = env("PERCEPTOR_CONFIG_PATH", nb::str(""));
  std::string origin =
      truthy(config_path) && truthy(g_path_exists(config_path))
          ? "from " + py_repr(config_path) + " of PERCEPTOR_CONFIG_PATH"
          : "from the agent file " + py_repr(env("AGENT_PATH", nb::str(""))) + " of AGENT_PATH";
  return "perceptor" + std::string(nb::len(perceptors) == 1 ? " " : "s ") + names + " (" + origin + ")";
}

Task<void> run(Settings s) {
  nb::object processor_cls =
      late("vexor_core.networking.remote_perceptor.v2.event_perceptor_processor", "EventPerceptorProcessor");
  nb::object processor =
      processor_cls("sensors"_a = s.sensors, "perceptor_impls"_a = s.perceptors, "redis_url"_a = s.redis.url,
                    "input_topic"_a = s.input_topic, "output_topic"_a = s.output_topic,
                    "consumer_group"_a = add(s.consumer_group, nb::str("-perceptor")));
  co_await processor.attr("init")();
  try {
    co_await processor.attr("connect")();
  } catch (nb::python_error& e) {
    vexor_nodes::note_redis(e, s.redis);
    throw;
  }
  vexor_nodes::say("vexor-perceptor-node: serving " + what_is_served(s.perceptors) + ": reads " +
                   py_str(s.input_topic) + " in group " + py_str(s.consumer_group) + "-perceptor, writes " +
                   py_str(s.output_topic) + "; Redis " + vexor_nodes::describe(s.redis));
  co_await processor.attr("start")();
}

// The command line: --torch-threads, and --help; any other argument is
// ignored.
nb::object parse_command_line() {
  nb::object parser =
      import("argparse")
          .attr("ArgumentParser")(
              "description"_a =
                  "Run the perceptor node: settings from REDIS_URL, VEXOR_PERCEPTOR_INPUT_TOPIC (else "
                  "VEXOR_SIM_OBSERVATIONS_TOPIC), VEXOR_PERCEPTOR_OUTPUT_TOPIC and VEXOR_CONSUMER_GROUP, "
                  "definitions "
                  "from PERCEPTOR_CONFIG_PATH or AGENT_PATH");
  vexor_nodes::add_torch_threads_option(parser);
  return getitem(parser.attr("parse_known_args")(), nb::int_(0));
}

void main_program() {
  Settings s;
  nb::object args = parse_command_line();
  s.redis = vexor_nodes::redis_setting();
  s.input_topic = env("VEXOR_PERCEPTOR_INPUT_TOPIC",
                      env("VEXOR_SIM_OBSERVATIONS_TOPIC", nb::str("vexor.sim.observations")));
  s.output_topic = env("VEXOR_PERCEPTOR_OUTPUT_TOPIC", nb::str("vexor.perceptor.output"));
  s.consumer_group = env("VEXOR_CONSUMER_GROUP", nb::str("vexor-training-group"));
  nb::object loaded = G("_load_sensors_and_perceptors")();
  s.sensors = getitem(loaded, nb::int_(0));
  s.perceptors = getitem(loaded, nb::int_(1));
  if (!nb::len(s.perceptors)) {
    raise_value_error("No perceptors found in config. Perceptor node requires at least one perceptor.");
  }
  vexor_nodes::set_torch_threads(args.attr("torch_threads"));
  import("asyncio").attr("run")(run(std::move(s)));
}

}  // namespace

NB_MODULE(perceptor, m) {
  m.doc() = "The perceptor node: turns simulator observations into the agent's sensors on the streams.";
  G.bind(m);
  def_function(m, "main", &main_program);
  vexor::bind::document(m,
                        {{"main", "Run the perceptor node: settings and definitions from the environment."}});
  // The console command: main() with its errors as one line and an exit status.
  def_function(m, "_console_main", [] { return run_program(G("main")); });
  vexor::bind::document(m, {{"_console_main",
                             "Run the perceptor node as a console command: an error that ends it is one line "
                             "on stderr (exit status "
                             "1), Ctrl-C ends it with 130."}});
  def_function(m, "_load_sensors_and_perceptors", &load_sensors_and_perceptors);
  vexor::bind::document(m, {{"_load_sensors_and_perceptors",
                             "(sensors, perceptors): from the file at PERCEPTOR_CONFIG_PATH, else from the "
                             "agent at AGENT_PATH."}});
}
