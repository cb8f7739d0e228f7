"""A skill of an agent: a learned skill (trained policy, scored by a
teacher) or a programmed controller skill (acts by rule).

Skills are the nodes of the agent's skill graph and are shared: a space set
on a skill is seen by every later reader.
"""
import copy
import os
from typing import Any, Optional, Union

from vexor_core.agent.skill.training_state import SkillTrainingState
from vexor_core.utils.impl_ref import impl_ref_text, resolve_impl


def _as_space(space):
    """A space of the platform's library from a space, a Gymnasium space or
    a space's JSON object (as the skill control messages carry them); any
    other object is kept as it is."""
    import gymnasium

    from vexor_core.spaces import Space, convert_to_vexor_space, from_json

    if isinstance(space, Space) or space is None:
        return space
    if isinstance(space, (dict, str, bytes)):
        return from_json(space)
    if isinstance(space, gymnasium.Space):
        return convert_to_vexor_space(space)
    return space


def _space_json(space):
    if space is None:
        return None
    from vexor_core.spaces import to_json

    return to_json(space)


class Skill(SkillTrainingState):
    """A skill: its name, its action space and where its trained policy lies.

    ``checkpoint_uri`` is the skill checkpoint location (the algorithm
    checkpoint that training writes); the ONNX policy file is written next to
    it under the skill's name.

    ``teacher`` (learned skill) or ``controller`` (controller skill) names the
    implementation class: the class itself or its import path. For a remote
    skill (``remote`` true) the reference is the location the implementation
    is served from, and ``get_impl_cls`` returns it as text.
    """

    kind = "learned"

    def __init__(self, name, action_space=None, checkpoint_uri=None, observation_space=None, *,
                 teacher=None, controller=None, sim_sensor_space=None, remote=False,
                 coordinated_goal=False, extra=None):
        self.name = name
        self.action_space = action_space
        self.checkpoint_uri = checkpoint_uri
        self.observation_space = observation_space
        self.teacher = teacher
        self.controller = controller
        self.sim_sensor_space = sim_sensor_space
        self.remote = bool(remote)
        self.coordinated_goal = bool(coordinated_goal)
        self._custom_action_space = action_space is not None
        self.extra = dict(extra or {})  # further keys of the description entry, kept

    def get_name(self) -> str:
        return self.name

    def get_action_space(self):
        return self.action_space

    def set_action_space(self, space):
        """Takes a space, a Gymnasium space or a space's JSON object."""
        self.action_space = _as_space(space)

    def has_custom_action_space(self):
        return self._custom_action_space

    def get_sim_sensor_space(self):
        return self.sim_sensor_space

    def set_sim_sensor_space(self, space):
        """Takes a space, a Gymnasium space or a space's JSON object."""
        self.sim_sensor_space = _as_space(space)

    def get_checkpoint_uri(self) -> Any:
        return self.checkpoint_uri

    def set_checkpoint_uri(self, uri: Optional[Union[str, "os.PathLike[str]"]]) -> None:
        """Where training writes the skill's checkpoint (a folder path or a
        URI); the ONNX policy goes next to it under the skill's name."""
        self.checkpoint_uri = uri

    def get_scenarios(self):
        """The skill's scenarios (``vexor_core.agent.scenario.Scenario``), in order."""
        return list(getattr(self, "scenarios", []))

    def set_scenarios(self, scenarios):
        self.scenarios = list(scenarios)

    def is_remote(self):
        return self.remote

    def is_controller(self):
        return self.controller is not None

    def has_coordinated_goal(self):
        return self.coordinated_goal

    def _impl_ref(self):
        return self.controller if self.is_controller() else self.teacher

    def get_impl_cls(self):
        ref = self._impl_ref()
        if self.remote:
            return impl_ref_text(ref)
        return resolve_impl(ref, f"skill {self.name!r}: {'controller' if self.is_controller() else 'teacher'}")

    def get_impl_cls_instance(self):
        if self.remote:
            raise ValueError(f"skill {self.name!r} is remote; its implementation is reached through a client")
        return self.get_impl_cls()()

    def to_json(self):
        entry = copy.deepcopy(self.extra)
        entry["name"] = self.name
        entry["kind"] = "controller" if self.is_controller() else "learned"
        if self.is_controller():
            entry["controller"] = impl_ref_text(self.controller)
        else:
            entry["teacher"] = impl_ref_text(self.teacher)
        if self._custom_action_space:
            entry["action_space"] = _space_json(self.action_space)
        entry["checkpoint_uri"] = None if self.checkpoint_uri is None else str(self.checkpoint_uri)
        entry["remote"] = self.remote
        if self.coordinated_goal:
            entry["coordinated_goal"] = True
        return entry

    def __repr__(self):
        return f"{type(self).__name__}({self.name!r})"
