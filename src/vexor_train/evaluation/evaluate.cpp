// Evaluation of a trained agent: record one inference episode into a video
// file, and benchmark the agent's top skill over its scenarios into the
// benchmark report (a JSON file of every step record plus per-scenario
// statistics of the recorded state).
//
// Every episode runs on a simulator of its own from the network manager and
// hands it back when the episode ends, however it ends. An episode ends on
// the simulator's terminated or truncated flag, or at its step or frame limit.
#include <exception>
#include <string>
#include <vector>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"
#include "vexor/bind/trace.hpp"
#include "vexor/bind/unpack.hpp"
#include "vexor/replay.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

// Each kind of episode has an outer coroutine that obtains a simulator, an inner one that drives
// the step loop, and a synchronous entry point that runs the pair to completion through
// `async_util`. Recording yields image frames for the OpenCV writer; benchmarking yields step
// records, which are dumped for the report and pooled into statistics. `postprocess` calls both
// entry points as two independent steps, so an ordinary failure in one is logged and does not stop
// the other. Python collaborators and the entry points themselves are looked up by name through
// `G`, so the module has to be bound and filled before a call is made.
constexpr const char* kModule = "vexor_train.evaluation.evaluate";

ModuleLogger g_log(kModule);
Globals G;

// Standard facilities, read at each use like the module's own names.
Late os_path_exists("os.path", "exists"), os_makedirs("os", "makedirs"), json_dump("json", "dump"),
    builtin_open("builtins", "open");

// ------------------------------------------------------------- frames ---

nb::object create_frame_from_obs(nb::object obs) {
  nb::object cv2 = G("cv2");
  if (is_text(obs)) {
    nb::object canvas =
        G("np").attr("zeros")(nb::make_tuple(480, 640, 3), nb::arg("dtype") = G("np").attr("uint8"));
    nb::object font = cv2.attr("FONT_HERSHEY_SIMPLEX");
    nb::tuple white = nb::make_tuple(255, 255, 255);
    long i = 0;
    for (nb::handle line : obs.attr("split")("\n")) {
      cv2.attr("putText")(canvas, line, nb::make_tuple(10, 50 + 20 * i), font, 0.5, white, 1);
      ++i;
    }
    return canvas;
  }
  // OpenCV's writer takes channels in blue, green, red order. The text canvas needs no such swap,
  // as black and white have equal channels.
  if (isinstance(obs, G("np").attr("ndarray"))) return cv2.attr("cvtColor")(obs, cv2.attr("COLOR_RGB2BGR"));
  return obs;
}

// --------------------------------------------------------- simulators ---

nb::object sim_manager(nb::handle network_mgr) { return network_mgr.attr("call_sim_mgr").attr("remote"); }

// Hands a simulator back to the network manager. When the episode itself
// failed, its error is the one the caller sees and a failing release is
// only logged; otherwise a failing release is the caller's error.
Task<void> release_sim(nb::object network_mgr, nb::object sim_id, std::exception_ptr failed) {
  std::exception_ptr release_failed;
  try {
    co_await sim_manager(network_mgr)("release", sim_id);
  } catch (nb::python_error& e) {
    // An error that `is_exception` rejects is passed on even after a failed episode, and then
    // takes the place of the episode's own error.
    if (!is_exception(e)) throw;
    if (!failed) throw;
    g_log.py().attr("warning")(
        nb::str(("Could not release simulator " + py_str(sim_id) + ": " + error_text(e)).c_str()));
  }
  // With `failed` set the coroutine ends by throwing, so the `co_return` after the release in both
  // callers runs only for an episode that succeeded.
  if (failed) std::rethrow_exception(failed);
}

nb::object terminated_or_truncated(const std::vector<nb::object>& step) {
  // Positions 2 and 3 of a step hold the end flags, and one of them is enough: False and True give
  // true. Both callers ask `unpack` for five values, so the indexes are in range.
  return nb::bool_(truthy(step[2]) || truthy(step[3]));
}

// ---------------------------------------------------------- recording ---

Task<nb::object> record_on_sim(nb::object context, nb::object record_config, nb::object scenario,
                               nb::object client) {
  nb::list frames;
  if (!scenario.is_none()) co_await client.attr("set_scenario")(scenario);
  nb::object runner = co_await G("make_skill_runner")(nb::arg("config") = context);
  nb::object obs = unpack<2>(co_await client.attr("reset")())[0];

  // A trial call whose result is dropped. An error accepted by `is_exception` only clears the
  // flag, and the AttributeError is raised after the handler, so the caller sees that type
  // whatever the simulator raised.
  bool renders = true;
  try {
    co_await client.attr("get_render")();
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
    renders = false;
  }
  if (!renders) {
    g_log.error(
        "The simulator does not support rendering, ensure the `get_render` method is implemented and "
        "returns either a numpy array or a string.");
    raise(PyExc_AttributeError, "The simulator does not support rendering");
  }

  // This frame serves only the checks below and is not added to `frames`: the video starts with
  // the image after the first step.
  nb::object frame = G("create_frame_from_obs")(co_await client.attr("get_render")());
  // A first frame that is no array ends the recording with None after logging, while a wrong
  // number of dimensions raises a ValueError.
  if (!isinstance(frame, G("np").attr("ndarray"))) {
    std::string line =
        "Frame is not a numpy array, got " + py_str(nb::handle((PyObject*)Py_TYPE(frame.ptr())));
    g_log.py().attr("error")(nb::str(line.c_str()));
    co_return nb::none();
  }
  nb::object shape = frame.attr("shape");
  nb::object height = shape[0], width = shape[1];
  if (nb::len(shape) != 3) {
    std::string line =
        "Frame shape is not valid, expected 3 dimensions, got " + std::to_string(nb::len(shape));
    g_log.py().attr("error")(nb::str(line.c_str()));
    raise_value_error(line);
  }
  g_log.py().attr("info")(nb::str(("- Frame Height: " + py_str(height)).c_str()));
  g_log.py().attr("info")(nb::str(("- Frame Width: " + py_str(width)).c_str()));

  nb::object max_frames = record_config.attr("max_frames");
  bool done = false;
  // Each pass makes one step and one frame: with `max_frames` at 3 and no end flag, three steps
  // give three frames, and a limit of 0 gives an empty list. `done` is tested only here, so the
  // image after the closing step is still recorded.
  while (!done && lt(nb::int_(nb::len(frames)), max_frames)) {
    nb::object action = co_await runner.attr("_execute")(obs, nb::arg("explore") = true);
    std::vector<nb::object> step = unpack(co_await client.attr("step")(action), 5);
    obs = step[0];
    done = truthy(terminated_or_truncated(step));
    frames.append(G("create_frame_from_obs")(co_await client.attr("get_render")()));
  }
  co_return frames;
}

Task<nb::object> inference_episode_record(nb::object skill_context, nb::object record_config,
                                          nb::object scenario, nb::object target_config) {
  if (record_config.is_none()) record_config = G("RecordConfig")();
  nb::object protocol = target_config.attr("protocol");
  nb::object network_mgr = skill_context.attr("network_mgr");
  // Created outside the try block: if this call fails there is no id to release, and the error
  // goes straight to the caller.
  auto [sim_id, client] = unpack<2>(co_await sim_manager(network_mgr)("create_with_client", protocol));

  nb::object frames;
  std::exception_ptr failed;
  try {
    frames = co_await record_on_sim(skill_context, record_config, scenario, client);
  } catch (...) {
    // C++ allows no `co_await` inside a catch handler, so the error is stored here and the
    // simulator is released after the handler has ended.
    failed = std::current_exception();
  }
  co_await release_sim(network_mgr, sim_id, failed);
  co_return frames;
}

nb::object runner_context(nb::handle agent, nb::handle network_mgr) {
  return G("SkillRunnerContext")(nb::arg("agent") = agent, nb::arg("skill") = agent.attr("get_top_skill")(),
                                 nb::arg("network_mgr") = network_mgr, nb::arg("is_validating") = false,
                                 nb::arg("is_training") = false, nb::arg("for_skill_group") = false);
}

nb::object record(nb::object agent, nb::object network_mgr, nb::object record_config, nb::object scenario,
                  nb::object target_config) {
  nb::object context = runner_context(agent, network_mgr);
  // The coroutine function is fetched from the Python module because `async_to_sync` works on a
  // Python callable. The resulting call blocks until the episode is over and its simulator has
  // been handed back.
  nb::object run = G("async_util").attr("async_to_sync")(G("inference_episode_record"));
  return run(context, record_config, scenario, target_config);
}

// ---------------------------------------------------------- benchmark ---

Task<nb::object> benchmark_on_sim(nb::object context, nb::object benchmark_config, nb::object scenario,
                                  nb::object client, nb::object record_cls) {
  nb::object skill = context.attr("skill");
  nb::object agent = context.attr("agent");
  if (!scenario.is_none()) co_await client.attr("set_scenario")(scenario);
  // Both spaces are asked of the live simulator in each episode and set on the agent and its top
  // skill before the runner is built, so a benchmark run changes the objects held by `context`.
  nb::object sensor_space =
      G("vexor_spaces").attr("convert_to_vexor_space")(co_await client.attr("sensor_space_info")());
  nb::object action_space =
      G("vexor_spaces").attr("convert_to_vexor_space")(co_await client.attr("action_space_info")());
  agent.attr("set_sim_sensor_space")(sensor_space);
  agent.attr("set_action_space")(action_space);
  if (isinstance(skill, G("SkillSelector"))) {
    // A selector acts by choosing among its children, so with three children its space is
    // Discrete(3). Other skills get the simulator's action space.
    skill.attr("set_action_space")(G("vexor_spaces").attr("Discrete")(nb::len(skill.attr("get_children")())));
  } else {
    skill.attr("set_action_space")(action_space);
  }
  nb::object runner = co_await G("make_skill_runner")(nb::arg("config") = context);

  nb::object obs = unpack<2>(co_await client.attr("reset")())[0];
  long long frame_count = 0;
  nb::list records;
  bool done = false;
  nb::object previous_action = nb::none();
  nb::object max_steps = benchmark_config.attr("num_steps_per_episode");
  while (!done && lt(nb::int_(frame_count), max_steps)) {
    nb::object teacher = co_await runner.attr("_execute")(obs, nb::arg("explore") = false,
                                                          nb::arg("previous_action") = previous_action,
                                                          nb::arg("return_as_teacher_dict") = true);
    nb::object action = getitem(teacher, "action");
    nb::object state = getitem(teacher, "state");
    nb::object reward = getitem(teacher, "reward");
    nb::object success = getitem(teacher, "success");
    nb::object terminated = getitem(teacher, "terminated");
    nb::object top_selector_action = get(teacher, "top_selector_action");
    nb::object coordinated_reward = get(teacher, "coordinated_reward");
    // Appended before the simulator moves, so the last action of an episode is kept too. The
    // values come from the runner's dict alone; of the simulator's step result only the
    // observation and the two end flags are used.
    records.append(record_cls(nb::arg("state") = state, nb::arg("action") = action,
                              nb::arg("teacher_reward") = reward, nb::arg("teacher_success") = success,
                              nb::arg("teacher_terminal") = terminated,
                              nb::arg("top_selector_action") = top_selector_action,
                              nb::arg("coordinated_reward") = coordinated_reward));
    ++frame_count;
    // The simulator gets the coerced action, and the runner sees that same value as
    // `previous_action` in the next pass. The record above keeps the action as the runner gave it.
    nb::object coerced = action_space.attr("coerce_sample")(action);
    std::vector<nb::object> step = unpack(co_await client.attr("step")(coerced), 5);
    obs = step[0];
    done = truthy(terminated_or_truncated(step));
    previous_action = coerced;
  }
  co_return records;
}

Task<nb::object> inference_episode_benchmark(nb::object skill_context, nb::object benchmark_config,
                                             nb::object scenario, nb::object target_config,
                                             nb::object env_init) {
  // Checked before a simulator is created, so a refused value leaves nothing to release.
  if (env_init.is_none()) {
    env_init = nb::dict();
  } else if (!is_dict(env_init)) {
    refuse_kind(env_init, "env_init", "dict");
  }
  nb::object skill = skill_context.attr("skill");
  bool coordinated =
      isinstance(skill, G("SkillCoordinatedSet")) || isinstance(skill, G("SkillCoordinatedPopulation"));
  nb::object record_cls = coordinated ? G("CoordinatedTeacherStepData") : G("TeacherStepData");
  if (isinstance(skill, G("SkillCoordinatedPopulation"))) {
    nb::dict population;
    for (nb::handle member : skill.attr("get_skills")()) {
      nb::object amount = member.attr("get_amount")();
      population[member.attr("get_name")()] = amount;
    }
    // Members named a and b with amounts 3 and 2 add a: 3 and b: 2 to the simulator's initial
    // settings. `update` overwrites equal keys and works in place, so a dict passed in by the
    // caller is changed as well.
    env_init.attr("update")(population);
  }
  nb::object network_mgr = skill_context.attr("network_mgr");
  nb::object protocol = target_config.attr("protocol");
  auto [sim_id, client] = unpack<2>(
      co_await sim_manager(network_mgr)("create_with_client", protocol, nb::arg("env_init") = env_init));

  nb::object records;
  std::exception_ptr failed;
  try {
    records = co_await benchmark_on_sim(skill_context, benchmark_config, scenario, client, record_cls);
  } catch (...) {
    failed = std::current_exception();
  }
  co_await release_sim(network_mgr, sim_id, failed);
  co_return records;
}

// Pools the values under one state key into numbers when they are plain
// numbers; anything else is left to NumPy.
bool plain_numbers(nb::handle values, std::vector<double>& out) {
  // The vector is reused from key to key, hence the clear. On false it may still hold the values
  // read so far, so it counts only on true. [1, 2.5, True] becomes 1.0, 2.5, 1.0; an empty list
  // gives false.
  out.clear();
  for (nb::handle v : values) {
    if (nb::isinstance<nb::float_>(v)) {
      out.push_back(nb::cast<double>(v));
    } else if (v.type().is(nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type))) ||
               nb::isinstance<nb::bool_>(v)) {
      // Integers beyond 2**53 have no exact double: NumPy's statistics take them.
      if (gt(v, nb::int_(1LL << 53)) || lt(v, nb::int_(-(1LL << 53)))) return false;
      // The range check has already run, so the cast to `long long` cannot overflow. 2**53 itself
      // still passes, while 2**53 + 1 sends the whole list to NumPy.
      out.push_back(static_cast<double>(nb::cast<long long>(v)));
    } else {
      return false;
    }
  }
  return !out.empty();
}

// Turns the value lists into five dicts, one per statistic, each keyed by state key. A list of
// 1.0, 2.0, 3.0 and 6.0 gives mean 3.0, median 2.5, minimum 1.0 and maximum 6.0.
nb::dict aggregate(nb::dict collected) {
  nb::dict means, medians, std_dev, maxima, minima;
  std::vector<double> numbers;
  for (auto [key, values] : collected) {
    if (plain_numbers(values, numbers)) {
      vexor::replay::Summary s = vexor::replay::summarize(numbers);
      // NumPy's float64 is also what the branch below yields. It subclasses Python's float, so
      // `json.dump` can write it.
      nb::object float64 = G("np").attr("float64");
      auto f64 = [&](double v) { return float64(v); };
      means[key] = f64(s.mean);
      medians[key] = f64(s.median);
      std_dev[key] = f64(s.std);
      minima[key] = f64(s.min);
      maxima[key] = f64(s.max);
      continue;
    }
    guarded(
        [&] {
          // Without an axis NumPy pools all elements: steps holding [1, 2] and [3, 4] give mean
          // 2.5, minimum 1 and maximum 4. The statements run in order, so when a later one fails
          // the key keeps its earlier statistics and is absent from the rest.
          nb::object np = G("np"), f = np.attr("float64");
          means[key] = np.attr("mean")(values).attr("astype")(f);
          medians[key] = np.attr("median")(values).attr("astype")(f);
          std_dev[key] = np.attr("std")(values).attr("astype")(f);
          minima[key] = np.attr("min")(values).attr("astype")(f);
          maxima[key] = np.attr("max")(values).attr("astype")(f);
        },
        [&](const std::string& text) {
          std::string line = "unable to compute mean of " + py_str(key) + " -- exception " + text;
          g_log.py().attr("info")(nb::str(line.c_str()));
        });
  }
  nb::dict out;
  out["mean"] = means;
  out["medians"] = medians;
  out["std_dev"] = std_dev;
  out["max"] = maxima;
  out["min"] = minima;
  return out;
}

// The report nests by skill name, scenario and episode: two scenarios with three episodes each
// give `scenario-0` and `scenario-1`, both with `scenario_data`, `episode-0` to `episode-2` and
// `aggregate`.
nb::object benchmark(nb::object agent, nb::object network_mgr, nb::object benchmark_config,
                     nb::object target_config) {
  nb::dict report;
  nb::object top = agent.attr("get_top_skill")();
  report[top.attr("get_name")()] = nb::dict();
  nb::list scenarios = as_list(top.attr("get_scenarios")());
  // Called for its effect on the scenario, as the result is dropped. It has to precede `to_json`
  // and the first episode, so that both work with the object after conversion.
  for (nb::handle scenario : scenarios) scenario.attr("convert_to_constant")();
  // The placeholder gives a skill without scenarios one pass of the loop: it is reported as
  // `scenario-0`, and the simulator gets no `set_scenario` call.
  if (nb::len(scenarios) == 0) scenarios.append(nb::none());

  size_t i = 0;
  for (nb::handle scenario : scenarios) {
    // Starts empty for each scenario and pools over all its episodes: episodes of 10 and 7 steps
    // give up to 17 values per key.
    nb::dict collected;
    nb::object data = scenario.is_none() ? nb::object(nb::str("")) : scenario.attr("to_json")();
    nb::dict entry;
    getitem(report, top.attr("get_name")())[nb::str(("scenario-" + std::to_string(i)).c_str())] = entry;
    entry["scenario_data"] = data;
    nb::object episodes = benchmark_config.attr("num_episodes_per_scenario");
    for (long long j = 0; lt(nb::int_(j), episodes); ++j) {
      nb::object context = runner_context(agent, network_mgr);
      nb::object run = G("async_util").attr("async_to_sync")(G("inference_episode_benchmark"));
      // `env_init` is left out, so each episode starts from a new dict.
      nb::object records =
          run(nb::arg("skill_context") = context, nb::arg("benchmark_config") = benchmark_config,
              nb::arg("scenario") = scenario, nb::arg("target_config") = target_config);
      nb::list episode;
      // JSON mode makes the step records writable by `json.dump`. The statistics below read the
      // undumped `state`, which must offer `items()`.
      for (nb::handle r : records) episode.append(r.attr("model_dump")(nb::arg("mode") = "json"));
      for (nb::handle r : records) {
        for (nb::handle item : r.attr("state").attr("items")()) {
          nb::object key = item[0];
          if (!contains(collected, key)) collected[key] = nb::list();
          collected[key].attr("append")(item[1]);
        }
      }
      entry[nb::str(("episode-" + std::to_string(j)).c_str())] = episode;
    }
    entry["aggregate"] = aggregate(collected);
    ++i;
  }
  return report;
}

// ------------------------------------------------------ post-processing ---

void report_step_failure(const char* what, nb::python_error& e) {
  g_log.error(what);
  g_log.py().attr("error")(e.value());
  print_exception(e);
}

template <class Body>
void guarded_step(const char* what, Body&& body) {
  // `nb::python_error` derives from `std::exception`, so its handler has to come first. Errors
  // that `is_exception` rejects leave the function; the others end here after being reported.
  try {
    body();
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
    report_step_failure(what, e);
  } catch (std::exception& e) {
    nb::python_error converted = [&] {
      // Sets the interpreter's error state, which the `nb::python_error` constructor then takes
      // over, so a C++ exception can go through the same report as a Python one.
      PyErr_SetString(PyExc_RuntimeError, e.what());
      return nb::python_error();
    }();
    report_step_failure(what, converted);
  }
}

void write_video(nb::handle frames, const std::string& path) {
  nb::object cv2 = G("cv2");
  nb::object shape = getitem(frames, nb::int_(0)).attr("shape");
  // NumPy shapes put rows first, OpenCV sizes put width first: a (480, 640, 3) frame gives (640,
  // 480). The first frame sets the size of the video, so `frames` must not be empty.
  nb::tuple size = nb::make_tuple(shape[1], shape[0]);
  nb::object fourcc = cv2.attr("VideoWriter_fourcc")("M", "J", "P", "G");
  nb::object writer = cv2.attr("VideoWriter")(nb::str(path.c_str()), fourcc, 24.0, size);
  // The writer is released on every path, so a failure leaves no open file.
  std::exception_ptr failed;
  try {
    // OpenCV's writer does not raise by default when it cannot open its file, so its state is
    // asked for.
    if (!truthy(writer.attr("isOpened")())) {
      raise(PyExc_OSError, "Could not open the video writer for " + path);
    }
    for (nb::handle frame : frames) writer.attr("write")(frame);
  } catch (...) {
    failed = std::current_exception();
  }
  writer.attr("release")();
  if (failed) std::rethrow_exception(failed);
}

void postprocess(nb::object agent, nb::object network_mgr, nb::object config, nb::object target_config,
                 nb::object output_dir) {
  // Checked outside the guarded steps, so a wrong type raises to the caller instead of being
  // logged.
  if (!is_text(output_dir)) refuse_kind(output_dir, "output_dir", "str");
  std::string dir = py_str(output_dir);
  g_log.info("Postprocessing the agent...");
  if (!truthy(os_path_exists(output_dir))) os_makedirs(output_dir);

  nb::object record_config = config.attr("record");
  if (!record_config.is_none()) {
    guarded_step("Error during recording", [&] {
      nb::object frames = G("record")(
          agent, nb::arg("network_mgr") = network_mgr, nb::arg("record_config") = config.attr("record"),
          nb::arg("scenario") = nb::none(), nb::arg("target_config") = target_config);
      nb::object name = config.attr("record").attr("avi_file_name");
      // Leaves only the lambda: the episode has run, its frames are dropped, and the benchmark
      // still follows.
      if (name.is_none()) return;
      std::string path = dir + "/" + py_str(name);
      g_log.py().attr("info")(nb::str(("Writing video file to " + path).c_str()));
      write_video(frames, path);
    });
  }

  nb::object benchmark_config = config.attr("benchmark");
  if (!benchmark_config.is_none()) {
    guarded_step("Error during benchmarking", [&] {
      nb::object report = G("benchmark")(agent, network_mgr, config.attr("benchmark"), target_config);
      std::string path = dir + "/" + py_str(config.attr("benchmark").attr("file_name"));
      g_log.py().attr("info")(nb::str(("Writing benchmark.json to " + path).c_str()));
      // Opened only once the report is complete, so a failed benchmark leaves an earlier file of
      // that name untouched.
      nb::object file = builtin_open(nb::str(path.c_str()), "w");
      with_context(file, [&] { json_dump(report, file); });
    });
  }
  g_log.info("Postprocessing done");
}

}  // namespace

NB_MODULE(evaluate, m) {
  m.doc() =
      "Evaluation of a trained agent: record an inference episode to video and benchmark its top "
      "skill.";
  enable_function_pickling();
  import("vexor_core.utils.logger");
  // Has to come before the definitions below, because one default argument already looks up
  // `BenchmarkConfig` through `G` while the module loads.
  G.bind(m);
  g_log.bind(m);
  m.attr("np") = import("numpy");
  m.attr("cv2") = import("cv2");
  for (const char* name :
       {"BenchmarkConfig", "RecordConfig", "PostProcessingConfig", "TrainerTargetConfig"}) {
    m.attr(name) = late("vexor_core.config.postprocessing_config", name);
  }
  m.attr("Agent") = late("vexor_core.agent.agent", "Agent");
  m.attr("Scenario") = late("vexor_core.agent.scenario", "Scenario");
  m.attr("SkillSelector") = late("vexor_core.agent.skill.skill_selector", "SkillSelector");
  m.attr("SkillCoordinatedSet") = late("vexor_core.agent.skill.skill_coordinated", "SkillCoordinatedSet");
  m.attr("SkillCoordinatedPopulation") =
      late("vexor_core.agent.skill.skill_coordinated", "SkillCoordinatedPopulation");
  m.attr("vexor_spaces") = import("vexor_core.spaces");
  m.attr("async_util") = import("vexor_core.utils.async_util");
  m.attr("SkillRunnerContext") =
      late("vexor_core.networking.config.skill_runner_context", "SkillRunnerContext");
  m.attr("TeacherStepData") = late("vexor_train.config.step_facts", "TeacherStepData");
  m.attr("CoordinatedTeacherStepData") = late("vexor_train.config.step_facts", "CoordinatedTeacherStepData");
  m.attr("make_skill_runner") = late("vexor_train.skill_runners", "make_skill_runner");
  m.attr("logger_util") = import("vexor_core.utils.logger");

  // nanobind turns down None for an argument unless it is marked with `none()`. With the mark,
  // None reaches the C++ code, which handles it or fails there.
  const auto any = [](const char* name) { return nb::arg(name).none(); };
  m.def("create_frame_from_obs", &create_frame_from_obs, any("obs"),
        "A video frame from a simulator render: text drawn on a black 480x640 canvas, an RGB image as BGR.");
  m.def("record", &record, any("agent"), any("network_mgr"), any("record_config") = nb::none(),
        any("scenario") = nb::none(), any("target_config") = nb::none(),
        "The frames of one inference episode of the agent's top skill.");
  def_async_function(m, "inference_episode_record", &inference_episode_record,
                     any("skill_context") = nb::none(), any("record_config") = nb::none(),
                     any("scenario") = nb::none(), any("target_config") = nb::none());
  m.def("benchmark", &benchmark, any("agent"), any("network_mgr"), any("benchmark_config"),
        any("target_config") = nb::none(),
        "The benchmark report of the agent's top skill over its scenarios.");
  // The default `BenchmarkConfig` is built once, at module load, and shared by the calls that omit
  // it, whereas `inference_episode_record` makes a new `RecordConfig` for each call without one.
  def_async_function(m, "inference_episode_benchmark", &inference_episode_benchmark, any("skill_context"),
                     any("benchmark_config") = G("BenchmarkConfig")(), any("scenario") = nb::none(),
                     any("target_config") = nb::none(), any("env_init") = nb::none());
  m.def("postprocess", &postprocess, any("agent"), any("network_mgr"), any("postprocess_config"),
        any("target_config"), any("output_dir"),
        "Records an episode into a video file and benchmarks the agent into the benchmark file, as "
        "configured.");
  vexor::bind::document(m, {{"inference_episode_record",
                             "Coroutine: run one inference episode and record it into a video "
                             "file."},
                            {"inference_episode_benchmark",
                             "Coroutine: benchmark the agent's top skill over its scenarios "
                             "into the benchmark file."}});
}
