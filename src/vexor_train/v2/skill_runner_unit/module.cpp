// vexor_train.v2.skill_runner_unit: the per-skill inference unit that a skill
// node hosts. One SkillRunnerUnit turns the simulator sensors of each step
// into the skill's observation, asks its loaded policy (or the skill's
// programmed controller) for an action, lets the teacher score the step,
// routes a selector skill to its child units and loads every new policy
// checkpoint it is sent.
//
// This file holds the class itself: construction, the accessors, the module
// settings that guard what the unit loads, and the module helpers.
#include "unit.hpp"
#include "vexor/bind/docs.hpp"

namespace skill_runner_unit {

using namespace vexor::bind;

namespace {

ModuleLogger g_log(kModule);
Pinned g_module;

// ------------------------------------------------------------ settings ----

// Trusted roots, download sources and implementation sources start from the
// environment of the hosting process; callers may replace the module
// attributes at any time (they are read at every use).
nb::list env_list(const char* name, const char* separators) {
  nb::list out;
  nb::object value = late("os", "environ").attr("get")(name);
  if (value.is_none()) return out;
  std::string s = nb::cast<std::string>(value);
  std::string item;
  auto flush = [&] {
    if (!item.empty()) out.append(nb::str(item.c_str(), item.size()));
    item.clear();
  };
  for (char c : s) {
    if (std::string_view(separators).find(c) != std::string_view::npos) {
      flush();
    } else {
      item.push_back(c);
    }
  }
  flush();
  return out;
}

nb::list default_trusted_roots() {
  nb::list roots = env_list("VEXOR_TRUSTED_CHECKPOINT_ROOTS", ":");
  if (nb::len(roots) == 0) {
    roots.append("/tmp/zantrel_checkpoints");
    roots.append("/tmp/vexor_checkpoints");
  }
  return roots;
}

// Entries "URL" or "URL#sha256=<hex>" separated by white space.
nb::dict default_impl_sources() {
  nb::dict out;
  for (nb::handle entry : env_list("VEXOR_ALLOWED_IMPL_SOURCES", " \t\n,")) {
    std::string s = nb::cast<std::string>(entry);
    std::string::size_type at = s.rfind("#sha256=");
    if (at == std::string::npos) {
      out[nb::str(s.c_str())] = nb::none();
    } else {
      std::string digest = s.substr(at + 8);
      out[nb::str(s.substr(0, at).c_str())] = nb::str(digest.c_str());
    }
  }
  return out;
}

// A download bound from the environment: int() (or float()) of the
// variable's text, else `fallback`. Text that is no number is kept as it
// is: the download that reads the setting refuses it, naming both.
nb::object env_bound(const char* name, nb::object fallback, bool whole) {
  nb::object value = late("os", "environ").attr("get")(name);
  if (value.is_none()) return fallback;
  return guarded([&] { return whole ? py_int(value) : py_float(value); },
                 [&](const std::string&) { return value; });
}

// ------------------------------------------------------------ the class ----

void unit_init(nb::handle self, nb::object context, nb::object bundle) {
  nb::setattr(self, "context", context);
  bool usable = is_dict(bundle) && nb::len(bundle) > 0;
  nb::setattr(self, "observation_schema_bundle", usable ? bundle : nb::object(nb::dict()));
  nb::setattr(self, "teacher", nb::none());
  nb::setattr(self, "controller", nb::none());
  nb::object skill = context.attr("skill");
  nb::setattr(self, "sim_sensor_space", skill.attr("get_sim_sensor_space")());
  nb::object action_space = skill.attr("get_action_space")();
  nb::setattr(self, "action_space", action_space);
  nb::setattr(self, "zantrel_sensor_space", nb::none());
  nb::setattr(self, "filtered_zantrel_sensor_space", nb::none());
  nb::setattr(self, "filter_keys", nb::list());
  nb::setattr(self, "observation_space", nb::none());
  bool has_space = !action_space.is_none();
  nb::setattr(self, "action_mask_space",
              has_space ? action_space.attr("get_action_mask_space")() : nb::object(nb::none()));
  nb::setattr(self, "no_action_mask",
              has_space ? action_space.attr("get_no_action_mask")() : nb::object(nb::none()));
  nb::setattr(self, "done", nb::bool_(false));
  nb::setattr(self, "perceptors", nb::list());
  nb::setattr(self, "skill_group_skill_runners", nb::list());
  nb::setattr(self, "post_skill_group_skill_runner", nb::none());
  nb::setattr(self, "child_skill_runners", nb::list());
  nb::setattr(self, "_is_initialized", nb::bool_(false));
  nb::setattr(self, "_previous_selector_action", nb::none());
  // The selector's previous choice of every episode in flight, by episode id
  // (the attribute above serves steps that name no episode).
  nb::setattr(self, "_previous_selector_actions", nb::dict());
  nb::setattr(self, "model_path", nb::none());
  nb::setattr(self, "policy", nb::none());
  nb::setattr(self, "_schema_missing_noop_count", nb::int_(0));
}

nb::object safe_keys(nb::handle obj) {
  nb::list out;
  if (obj.is_none()) return out;
  if (is_dict(obj)) {
    for (nb::handle k : checked<nb::dict>(obj, "obj").keys()) out.append(k);
    return out;
  }
  if (hasattr(obj, "keys")) {
    for (nb::handle k : obj.attr("keys")()) out.append(k);
    return out;
  }
  out.append(nb::str(("<" + kind_name(obj) + ">").c_str()));
  return out;
}

}  // namespace

const ModuleLogger& log() { return g_log; }
nb::object module() { return g_module.obj(); }

nb::object space_kit(const char* name) { return late("vexor_core.utils.space_kit", name); }
nb::object vexor_spaces(const char* name) { return late("vexor_core.spaces", name); }

bool is_none(nb::handle v) { return v.is_none(); }

std::string text(nb::handle v) { return py_str(v); }

nb::object py_bool(bool v) { return nb::bool_(v); }
nb::object skill_name(nb::handle self) { return self.attr("context").attr("skill").attr("get_name")(); }

bool context_flag(nb::handle context, const char* name) { return truthy(attr_or_none(context, name)); }

bool is_selector(nb::handle skill) {
  // Asked on every step: read through the namespace, not imported each time.
  static Late selector("vexor_core.agent.skill.skill_selector", "SkillSelector");
  return isinstance(skill, selector.get());
}

nb::object previous_selector_action(nb::handle self) {
  nb::object key = module().attr("_step_episode").attr("get")();
  if (key.is_none()) return self.attr("_previous_selector_action");
  return get(self.attr("_previous_selector_actions"), key);
}

}  // namespace skill_runner_unit

using namespace skill_runner_unit;
using namespace vexor::bind;

NB_MODULE(skill_runner_unit, m) {
  m.doc() = "SkillRunnerUnit: the per-skill inference unit a skill node hosts.";
  g_module = m;
  g_log.bind(m);
  register_core_errors();

  m.attr("TRUSTED_CHECKPOINT_ROOTS") = default_trusted_roots();
  m.attr("ALLOWED_CHECKPOINT_SOURCES") = env_list("VEXOR_ALLOWED_CHECKPOINT_SOURCES", " \t\n,");
  m.attr("ALLOWED_IMPL_SOURCES") = default_impl_sources();
  m.attr("ALLOWED_DOWNLOAD_SCHEMES") = nb::make_tuple("https", "http");
  // A download's bounds: the bytes fetched and, apart, the bytes an archive
  // unpacks to; the seconds the whole download may take.
  m.attr("MAX_DOWNLOAD_BYTES") = env_bound("VEXOR_MAX_DOWNLOAD_BYTES", nb::int_(4LL << 30), true);
  m.attr("DOWNLOAD_DEADLINE_S") = env_bound("VEXOR_DOWNLOAD_DEADLINE_S", nb::float_(600.0), false);
  m.attr("_download_dirs") = nb::list();
  // The episode of the step being computed, for the selector's previous
  // choice; each asyncio task sees its own value.
  m.attr("_step_episode") =
      late("contextvars", "ContextVar")("vexor_skill_runner_unit_episode", nb::arg("default") = nb::none());

  def_function(m, "_safe_keys", &safe_keys, nb::arg("obj"));
  bind_module_functions(m);

  PyClass cls(m, "SkillRunnerUnit");
  cls.doc(
      "Per-skill inference unit of the event-driven pipeline: observation schema, sensor processing and "
      "action "
      "masks, policy inference, action coercion, teacher scoring, programmed controller skills, selector "
      "child "
      "units and loading of model updates.");
  cls.def("__init__", &unit_init, nb::arg("context"), nb::arg("observation_schema_bundle") = nb::none());
  cls.def("is_done", [](nb::handle self) { return nb::object(self.attr("done")); });
  cls.def("get_name", [](nb::handle self) {
    nb::object name = attr_or_none(self.attr("context"), "name");
    return name.is_none() ? skill_name(self) : name;
  });
  cls.def("get_skill_name", [](nb::handle self) { return skill_name(self); });
  cls.def("get_action_space", [](nb::handle self) {
    return nb::object(self.attr("context").attr("skill").attr("get_action_space")());
  });
  cls.def("get_skill_sensor_space",
          [](nb::handle self) { return nb::object(self.attr("observation_space")); });
  cls.def("get_zantrel_sensor_space",
          [](nb::handle self) { return nb::object(self.attr("zantrel_sensor_space")); });
  cls.def("get_teacher", [](nb::handle self) { return nb::object(self.attr("teacher")); });
  cls.def("get_skill", [](nb::handle self) { return nb::object(self.attr("context").attr("skill")); });
  bind_schema(cls);
  bind_resolution(cls);
  bind_sensors(cls);
  bind_policy_io(cls);
  bind_step(cls);
  bind_model_update(cls);
  bind_reset(cls);
  cls.finish();
  vexor::bind::document(
      m.attr("SkillRunnerUnit"),
      {{"is_done", "Whether the skill is done with the episode."},
       {"get_name", "The unit's name."},
       {"get_skill_name", "The skill's name."},
       {"get_action_space", "The skill's action space."},
       {"get_skill_sensor_space", "The skill's sensor space (the policy's observation space)."},
       {"get_zantrel_sensor_space", "The simulator's sensor space as the skill sees it."},
       {"get_teacher", "The skill's teacher."},
       {"get_skill", "The skill this unit runs."},
       {"set_action_space", "Coroutine: set the skill's action space."},
       {"set_observation_schema_bundle",
        "Coroutine: set the observation schema the unit decodes sensors "
        "with."},
       {"set_sim_sensor_space", "Coroutine: set the simulator's sensor space."},
       {"set_sensors", "Coroutine: set the agent's sensors."},
       {"init", "Coroutine: load the teacher, the policy (from a trusted checkpoint) and the perceptors."},
       {"process_sim_sensors",
        "Coroutine: (policy observation, action mask) from the simulator's "
        "sensors."},
       {"compute_action_mask", "Coroutine: the action mask for the observation."},
       {"step",
        "Coroutine: score one step with the teacher; returns (reward, terminated, truncated, "
        "info)."},
       {"compute_step",
        "Coroutine: one full step: score the last action, observe, choose the next "
        "action."},
       {"update_model", "Coroutine: load new policy weights from a checkpoint location."},
       {"reset", "Coroutine: reset the teacher and the unit's episode state."},
       {"process_action",
        "Coroutine: the policy's action passed through the teacher, ready for the "
        "simulator."}});
}
