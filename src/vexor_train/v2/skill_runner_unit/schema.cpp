// The observation schema of a unit: the schema bundle, the three schema
// setters the host forwards from the skill control messages, `init`, and the
// policy observation space built from the schema.
#include "unit.hpp"

namespace skill_runner_unit {

using namespace vexor::bind;

namespace {

constexpr const char* kSensorSchemaModule = "vexor_core.agent.sensors";

// A missing action space has no mask space either: None passes through, so callers can store the
// result without a check of their own.
nb::object mask_space_of(nb::handle space) {
  return space.is_none() ? nb::object(nb::none())
                         : nb::object(nb::borrow(space).attr("get_action_mask_space")());
}
// Follows the same None rule; compute_action_mask falls back on the stored value when a selector's
// teacher gives no mask.
nb::object no_mask_of(nb::handle space) {
  return space.is_none() ? nb::object(nb::none())
                         : nb::object(nb::borrow(space).attr("get_no_action_mask")());
}

// Writes the bundle's entries onto the unit, each under the attribute of the same name, and
// rebuilds nothing: the spaces in the bundle are taken as they are. An absent entry leaves the
// attribute's earlier value, except for the two mask attributes, which are then derived afresh
// from the action space.
void apply_bundle(nb::handle self, nb::object bundle) {
  // Anything but a non-empty dict is stored as an empty dict, so a None bundle clears the stored
  // one and a later `init` derives the spaces itself.
  nb::object stored = (is_dict(bundle) && nb::len(bundle) > 0) ? bundle : nb::object(nb::dict());
  nb::setattr(self, "observation_schema_bundle", stored);
  // The presence of the key decides, not its value: an entry that is None overwrites the attribute
  // with None.
  auto take = [&](const char* key) {
    if (contains(stored, key)) nb::setattr(self, key, getitem(stored, key));
  };
  take("sim_sensor_space");
  take("action_space");
  take("filter_keys");
  take("zantrel_sensor_space");
  take("filtered_zantrel_sensor_space");
  // Read from the unit after `action_space` was taken, so a bundle without one derives the masks
  // from the action space set earlier.
  nb::object space = self.attr("action_space");
  nb::setattr(
      self, "action_mask_space",
      contains(stored, "action_mask_space") ? getitem(stored, "action_mask_space") : mask_space_of(space));
  nb::setattr(self, "no_action_mask",
              contains(stored, "no_action_mask") ? getitem(stored, "no_action_mask") : no_mask_of(space));
  take("observation_space");
  log().info(
      "[SkillRunnerUnit] Applied schema bundle: sim_sensor_space_present=%s action_space_present=%s "
      "filter_keys=%s "
      "filtered_space_present=%s",
      py_bool(!self.attr("sim_sensor_space").is_none()), py_bool(!self.attr("action_space").is_none()),
      as_list(self.attr("filter_keys")), py_bool(!self.attr("filtered_zantrel_sensor_space").is_none()));
}

// Rebuilds from the unit's current attributes and stores the results. The setters and `init` call
// it through the attribute, so a Python override takes effect.
Task<void> initialize_observation_spaces(nb::object self) {
  co_await build_observation_spaces(self, self.attr("action_mask_space"), true);
}

nb::object children_of(nb::handle self) { return self.attr("child_skill_runners"); }

// The unit applies the bundle first, because the children receive the values now on the unit, not
// the bundle itself. They are awaited one after another, each getting the sensor space before the
// sensors.
Task<void> set_bundle(nb::object self, nb::object bundle) {
  self.attr("_apply_observation_schema_bundle")(bundle);
  nb::list children = as_list(children_of(self));
  for (nb::handle child : children) {
    co_await nb::borrow(child).attr("set_sim_sensor_space")(self.attr("sim_sensor_space"));
    co_await nb::borrow(child).attr("set_sensors")(self.attr("context").attr("agent").attr("sensors"));
  }
}

// The unit keeps what the skill reports back after the change, while the children receive the
// argument as it was passed in.
Task<void> set_sim_sensor_space(nb::object self, nb::object space) {
  nb::object skill = self.attr("context").attr("skill");
  skill.attr("set_sim_sensor_space")(space);
  nb::setattr(self, "sim_sensor_space", skill.attr("get_sim_sensor_space")());
  // Without filter keys the rebuild waits for `init` to set them. A None space needs no check
  // here, since build_observation_spaces then resets the three spaces to None.
  if (truthy(self.attr("filter_keys"))) co_await self.attr("_initialize_observation_spaces")();
  nb::list children = as_list(children_of(self));
  for (nb::handle child : children) co_await nb::borrow(child).attr("set_sim_sensor_space")(space);
}

// Collects into a new list, so the caller's sequence stays unmodified; None gives an empty list.
// Dictionaries and ready sensor objects may be mixed, and their order is kept.
Task<void> set_sensors(nb::object self, nb::object sensors) {
  nb::list parsed;
  if (!sensors.is_none()) {
    for (nb::handle item : sensors) {
      if (is_dict(item)) {
        parsed.append(late(kSensorSchemaModule, "SensorSchema").attr("from_json")(item));
      } else {
        parsed.append(item);
      }
    }
  }
  nb::setattr(self.attr("context").attr("agent"), "sensors", parsed);
  // If the simulator space is still None, the new sensors are only stored, and the rebuild in
  // set_sim_sensor_space picks them up later.
  if (truthy(self.attr("filter_keys")) && !self.attr("sim_sensor_space").is_none()) {
    co_await self.attr("_initialize_observation_spaces")();
  }
  nb::list children = as_list(children_of(self));
  for (nb::handle child : children) co_await nb::borrow(child).attr("set_sensors")(parsed);
}

// Both masks come from the space the skill reports back and must change together with it, or the
// observation space would carry the mask space of the previous action space. The children are not
// told.
Task<void> set_action_space(nb::object self, nb::object action_space) {
  nb::object skill = self.attr("context").attr("skill");
  skill.attr("set_action_space")(action_space);
  nb::object space = skill.attr("get_action_space")();
  nb::setattr(self, "action_space", space);
  nb::setattr(self, "action_mask_space", mask_space_of(space));
  nb::setattr(self, "no_action_mask", no_mask_of(space));
  // Until a filtered space exists, the new mask space simply waits on the unit for the first
  // build.
  if (!self.attr("filtered_zantrel_sensor_space").is_none())
    co_await self.attr("_initialize_observation_spaces")();
}

// Takes one of two paths: a stored non-empty bundle supplies the spaces ready-made, otherwise the
// filter keys are worked out and the spaces built from them. The base step is awaited before the
// bundle, teacher and controller are read. The initialized flag is set only after all this, so an
// error on the way leaves it untouched.
Task<void> init(nb::object self) {
  co_await self.attr("_init_skill_runner_base")();
  nb::object bundle = self.attr("observation_schema_bundle");
  if (is_dict(bundle) && nb::len(bundle) > 0) {
    self.attr("_apply_observation_schema_bundle")(bundle);
  } else {
    nb::object keys = nb::list();
    nb::object teacher = self.attr("teacher");
    nb::object controller = self.attr("controller");
    // The teacher has priority; the controller is asked only when there is no teacher.
    if (!teacher.is_none()) {
      keys = co_await teacher.attr("filtered_sensor_space")();
    } else if (!controller.is_none()) {
      keys = co_await controller.attr("filtered_sensor_space")();
    }
    // None and an empty result both count as no selection, and the policy then sees each agent
    // sensor: with sensors named `a` and `b` the keys become `a` and `b`.
    if (keys.is_none() || !truthy(keys)) {
      nb::list names;
      for (nb::handle sensor : self.attr("context").attr("agent").attr("sensors"))
        names.append(sensor.attr("name"));
      keys = names;
    }
    // Must be stored before the build, which reads the keys from the unit.
    nb::setattr(self, "filter_keys", keys);
    co_await self.attr("_initialize_observation_spaces")();
  }
  nb::setattr(self, "_is_initialized", nb::bool_(true));
  nb::setattr(self, "done", nb::bool_(false));
  log().debug(("SkillRunnerUnit initialized for skill: " + text(skill_name(self))).c_str());
  log().debug("Component ready to receive model checkpoint");
}

}  // namespace

// Derives the full, the filtered and the observation space, each from the one before, and returns
// them as a triple. With `assign` false the unit's attributes stay as they are, so a caller can
// work out the spaces for another mask space without disturbing the unit.
Task<nb::object> build_observation_spaces(nb::object self, nb::object action_mask_space, bool assign) {
  struct {
    nb::object full = nb::none(), filtered = nb::none(), observation = nb::none();
  } out;
  nb::object sim_space = self.attr("sim_sensor_space");
  // Not an error, because the simulator space may arrive after the filter keys. Clearing the
  // attributes keeps spaces built from an earlier simulator space from staying in use.
  if (sim_space.is_none()) {
    if (assign) {
      nb::setattr(self, "zantrel_sensor_space", nb::none());
      nb::setattr(self, "filtered_zantrel_sensor_space", nb::none());
      nb::setattr(self, "observation_space", nb::none());
    }
    log().debug("SkillRunnerUnit has no sim sensor space yet; observation spaces will be initialized later.");
    co_return nb::make_tuple(out.full, out.filtered, out.observation);
  }
  out.full = co_await space_kit("get_vexor_space_info")(
      sim_space, self.attr("context").attr("agent").attr("sensors"), self.attr("perceptors"),
      self.attr("skill_group_skill_runners"));
  // Each space is stored as soon as it exists, so an error in a later step leaves the earlier
  // attributes already replaced.
  if (assign) nb::setattr(self, "zantrel_sensor_space", out.full);
  nb::object filter_keys = self.attr("filter_keys");
  out.filtered = space_kit("filter_space")(out.full, filter_keys);
  if (assign) nb::setattr(self, "filtered_zantrel_sensor_space", out.filtered);
  // Entries as (name, space) pairs: a dict space keeps this order (a plain
  // dict would be sorted by name).
  nb::list members;
  members.append(nb::make_tuple("observation", out.filtered.attr("flatten")()));
  // Without a mask space the member is left out instead of being None, just as process_sim_sensors
  // leaves out the mask entry.
  if (!action_mask_space.is_none()) members.append(nb::make_tuple("action_mask", action_mask_space));
  out.observation = vexor_spaces("Dict")(members);
  if (assign) nb::setattr(self, "observation_space", out.observation);
  log().info("[SkillRunnerUnit] Initialized observation spaces: filter_keys=%s action_mask_present=%s",
             as_list(filter_keys), py_bool(!action_mask_space.is_none()));
  co_return nb::make_tuple(out.full, out.filtered, out.observation);
}

// The methods above reach each other by attribute name, so the two underscore names must stay
// bound exactly as spelled.
void bind_schema(PyClass& cls) {
  cls.def("_apply_observation_schema_bundle", &apply_bundle, nb::arg("bundle"));
  cls.def_async("_initialize_observation_spaces", &initialize_observation_spaces);
  cls.def_async("set_action_space", &set_action_space, nb::arg("action_space"),
                "Replace the action space (through the skill) and its mask spaces; rebuild the observation "
                "spaces once a filtered sensor space exists.");
  cls.def_async("set_observation_schema_bundle", &set_bundle, nb::arg("bundle"),
                "Apply an observation-schema bundle, then give every child unit the simulator sensor space "
                "and the agent's sensors.");
  cls.def_async("set_sim_sensor_space", &set_sim_sensor_space, nb::arg("sim_sensor_space"),
                "Replace the simulator sensor space (through the skill), rebuild the observation spaces when "
                "filter keys exist, and pass it to every child unit.");
  cls.def_async("set_sensors", &set_sensors, nb::arg("sensors"),
                "Replace the agent's sensors (dictionaries are parsed as sensor records), rebuild the "
                "observation spaces when possible, and pass them to every child unit.");
  cls.def_async("init", &init,
                "Resolve the teacher or controller, skill-group runners and selector children, then apply "
                "the schema bundle or derive the filter keys and observation spaces.");
}

}  // namespace skill_runner_unit
