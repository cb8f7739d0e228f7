// What the environment validators collect per episode: one list per key, in a
// fixed key order, merged into the run's collections at the episode's end.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"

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

}  // namespace vexor_train::episode_samples
