// What the environment validators collect per episode: one list per key, in a
// fixed key order, merged into the run's collections at the episode's end.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/task.hpp"
#include "vexor/bind/unpack.hpp"

namespace vexor_train::episode_samples {

namespace nb = nanobind;
using namespace vexor::bind;

// The keys of an episode's record, in order: the simulator's values, then the
// teacher's outputs.
inline constexpr std::array<const char*, 12> kKeys = {"obs",
                                                      "reward",
                                                      "truncated",
                                                      "done",
                                                      "sim_action_mask",
                                                      "teacher_reward",
                                                      "teacher_action_mask",
                                                      "teacher_success_criteria",
                                                      "teacher_termination",
                                                      "teacher_transformed_sensors",
                                                      "teacher_action",
                                                      "teacher_done"};

inline nb::dict episode_record() {
  nb::dict record;
  for (const char* key : kKeys) record[key] = nb::list();
  return record;
}

inline nb::list at(nb::handle dict, const char* key) { return checked<nb::list>(getitem(dict, key), key); }

// The list under `key`, made (empty) when the key is new.
inline nb::list list_under(nb::handle collections, nb::handle key) {
  if (contains(collections, key)) return checked<nb::list>(getitem(collections, key), "collected values");
  nb::list fresh;
  collections[key] = fresh;
  return fresh;
}

// Each key of the episode's record, in its order, extends the run's list.
inline void merge(nb::handle collections, nb::handle record) {
  for (nb::handle item : record.attr("items")()) {
    nb::list target = list_under(collections, item[0]);
    for (nb::handle v : item[1]) target.append(v);
  }
}

// A one-entry list holding a failure's text.
inline nb::list failure_list(const std::string& text) {
  nb::list out;
  out.append(nb::str(text.c_str(), text.size()));
  return out;
}

// True when the step's info is a dictionary that carries a simulator action mask.
inline bool has_mask(nb::handle info) {
  return is_dict(info) && contains(info.attr("keys")(), "action_mask");
}

// One completed step, (observation, reward, done, truncated, info): its values
// go to the episode's record; the run's collections get their "done" key at
// the first completed step.
inline void record_step(nb::handle collections, nb::handle record, const std::vector<nb::object>& step) {
  const nb::object &obs = step[0], &reward = step[1], &done = step[2], &truncated = step[3], &info = step[4];
  at(record, "obs").append(obs);
  at(record, "reward").append(reward);
  at(record, "truncated").append(truncated);
  list_under(collections, nb::str("done"));
  at(record, "done").append(done);
  if (has_mask(info)) at(record, "sim_action_mask").append(info["action_mask"]);
}

// The run of random actions both validators make: up to `episodes` episodes,
// each a reset, then steps of a sampled action until done, truncated or
// `max_steps`; each episode's record is merged into the collections at its end.
struct RandomRun {
  int episodes = 3;
  int max_steps = 200;
  // The environment's methods, and whether they give awaitables.
  const char* reset = "reset";
  const char* step = "step";
  bool awaited = false;
  // A failed reset (episode counted from 1, the error's text): the run ends
  // there, that episode not merged.
  std::function<void(int episode, const std::string& failure)> on_reset_failure;
  // A failed step (episode and step counted from 1): its record gets
  // "step_error" and the episode ends there.
  std::function<void(int episode, int step, const std::string& failure)> on_step_failure;
  // After each completed step, with its action and reward and the episode's
  // record (the asynchronous validator's teacher hooks).
  std::function<Task<void>(nb::object action, nb::object reward, nb::object record)> after_step;
};

// The run's collections, one list per key. Without `awaited` and
// `after_step` it awaits nothing: run it with run_now().
inline Task<nb::object> random_run(nb::object env, RandomRun run) {
  nb::dict collections;
  for (int episode = 1; episode <= run.episodes; ++episode) {
    nb::dict record = episode_record();
    std::optional<std::string> failed;
    nb::object obs;
    try {
      nb::object reset = env.attr(run.reset)();
      if (run.awaited) reset = co_await reset;
      obs = unpack(reset, 2)[0];
    } catch (...) {
      failed = ordinary_failure(std::current_exception());
    }
    if (failed) {
      if (run.on_reset_failure) run.on_reset_failure(episode, *failed);
      co_return collections;
    }
    at(record, "obs").append(obs);

    nb::object done = nb::bool_(false), truncated = nb::bool_(false);
    for (int step = 1; !truthy(done) && !truthy(truncated) && step <= run.max_steps; ++step) {
      nb::object action = env.attr("action_space").attr("sample")();
      std::vector<nb::object> out;
      try {
        nb::object result = env.attr(run.step)(action);
        if (run.awaited) result = co_await result;
        out = unpack(result, 5);
      } catch (...) {
        failed = ordinary_failure(std::current_exception());
      }
      if (failed) {
        record["step_error"] = failure_list(*failed);
        if (run.on_step_failure) run.on_step_failure(episode, step, *failed);
        break;
      }
      done = out[2];
      truncated = out[3];
      record_step(collections, record, out);
      if (run.after_step) co_await run.after_step(action, out[1], record);
    }
    merge(collections, record);
  }
  co_return collections;
}

}  // namespace vexor_train::episode_samples
