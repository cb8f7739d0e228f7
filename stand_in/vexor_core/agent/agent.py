"""An agent: sensors, perceptors and skills, loaded from its JSON description.

Description (``Agent.from_json(dict)``, ``Agent.load(path)``, ``to_json()``):

    {
      "name": "grid_agent",
      "sensors": [{"name": "position", "space": <space JSON>, "scale": 4.0, "offset": 0.0}],
      "perceptors": [{"name": "delta", "impl": "pkg.module:Class", "space": <space JSON>, "config": {}}],
      "skills": [
        {"name": "reach", "kind": "learned", "teacher": "pkg.module:Teacher",
         "action_space": <space JSON>, "checkpoint_uri": null, "remote": false},
        {"name": "home", "kind": "controller", "controller": "pkg.module:Controller"}
      ],
      "skill_selectors": [
        {"name": "pick", "teacher": "pkg.module:Teacher",
         "config": {"config": {"children": ["reach", "home"]}}}
      ],
      "skills_coordinated": [
        {"name": "team", "kind": "set", "coach": "pkg.module:Coach", "skills": ["reach", "home"]},
        {"name": "swarm", "kind": "population", "coach": "pkg.module:Coach",
         "populations": [{"name": "drones", "skill": "reach", "amount": 2}]}
      ],
      "skill_groups": [[{"name": "reach"}, {"name": "home"}]],
      "training_order": [["reach"], ["pick"]]
    }

The agent keeps its skills by section: ``skills`` (learned and controller
skills), ``skill_selectors`` and ``skills_coordinated`` are mappings from
skill name to skill object, in description order (iterating one gives the
names). ``append(skill)`` on any of them adds a skill to the agent, in the
section of its kind. ``get_skills()`` gives every skill as one list, in the
order they were added; ``perceptors`` and ``skill_groups`` are lists.

A part marked ``"remote": true`` (a skill of any section, a perceptor) is
served from elsewhere: ``get_remote_loaded_modules()`` names the modules of
the remote parts' implementations, ``get_remote_dependencies()`` gives the
description's "remote_dependencies" list (packages a cluster installs for
them, empty by default).

A selector acts through a ``teacher`` (learned) or a ``controller``
(programmed). Implementation classes are named by import path; they are
imported by ``init()`` (a description can be loaded and sliced where they are
not installed). Skill names are unique across the sections. Keys the loader
does not interpret are kept and written back by ``to_json()``. A bad
description raises ``ValueError`` naming the field, e.g.
"skills[1].kind: unknown skill kind 'learnt'".

Training order: the description's "training_order" when given, else the
trainable skills (learned skills, learned selectors, coordinated skills)
layer by layer, children before their parents.
"""
import copy
import json
import os
from typing import Any, Mapping, Optional, Self, Union

from vexor_core.agent.graph import SkillGraph
from vexor_core.agent.perceptor import Perceptor
from vexor_core.agent.sensors.sensor import Sensor
from vexor_core.agent.skill.skill import Skill
from vexor_core.agent.skill.skill_coordinated.skill_coordinated_population import (
    Population,
    SkillCoordinatedPopulation,
)
from vexor_core.agent.skill.skill_coordinated.skill_coordinated_set import SkillCoordinated, SkillCoordinatedSet
from vexor_core.agent.skill.skill_selector import SkillSelector
from vexor_core.agent.skill_group import SkillGroup

_SECTIONS = ("skills", "skill_selectors", "skills_coordinated")


def _space(obj, where):
    if obj is None:
        return None
    from vexor_core.spaces import from_json

    return from_json(obj, where)


def _list(data, key, where=None):
    value = data.get(key, [])
    if value is None:
        return []
    if not isinstance(value, list):
        raise ValueError(f"{where or key}: must be a list, got {type(value).__name__}")
    return value


def _entry(value, where):
    if not isinstance(value, dict):
        raise ValueError(f"{where}: must be an object, got {type(value).__name__}")
    name = value.get("name")
    if not isinstance(name, str) or not name:
        raise ValueError(f"{where}.name: a non-empty name is required")
    return value


def _impl(entry, key, where, required=True):
    ref = entry.get(key)
    if ref is None:
        if required:
            raise ValueError(f"{where}.{key}: required")
        return None
    if not isinstance(ref, str) or not ref.strip():
        raise ValueError(f"{where}.{key}: must be an import path text")
    return ref


_SKILL_KEYS = {"name", "kind", "teacher", "controller", "action_space", "checkpoint_uri", "remote",
               "coordinated_goal", "sim_sensor_space"}


def _skill_kwargs(entry, where):
    return dict(
        action_space=_space(entry.get("action_space"), f"{where}.action_space"),
        checkpoint_uri=entry.get("checkpoint_uri"),
        sim_sensor_space=_space(entry.get("sim_sensor_space"), f"{where}.sim_sensor_space"),
        remote=bool(entry.get("remote", False)),
        coordinated_goal=bool(entry.get("coordinated_goal", False)),
        extra={k: copy.deepcopy(v) for k, v in entry.items() if k not in _SKILL_KEYS},
    )


def _child_name(child):
    if isinstance(child, str):
        return child
    if isinstance(child, dict) and isinstance(child.get("name"), str):
        return child["name"]
    return None


class SkillTable(dict):
    """One section of an agent's skills: name -> skill, in order.
    ``append(skill)`` adds the skill to the agent that owns the table."""

    def __init__(self, agent):
        super().__init__()
        self._agent = agent

    def append(self, skill):
        self._agent.add_skill(skill)

    def __reduce__(self):  # copies and pickles are plain dictionaries
        return dict, (dict(self),)


def _section(skill):
    if isinstance(skill, SkillSelector):
        return "skill_selectors"
    if isinstance(skill, SkillCoordinated):
        return "skills_coordinated"
    return "skills"


class Agent:
    """An agent. ``Agent(name, skills)`` builds one in code (``skills``: skill
    objects of any kind, or a mapping from name to skill); descriptions load
    through ``from_json`` and ``load``."""

    def __init__(self, name, skills=(), sensors=(), perceptors=(), skill_groups=(), training_order=None,
                 extra=None):
        self.name = name
        self.skills = SkillTable(self)
        self.skill_selectors = SkillTable(self)
        self.skills_coordinated = SkillTable(self)
        self._order = []
        for skill in (skills.values() if isinstance(skills, dict) else skills):
            self._place(skill)
        self.sensors = list(sensors)
        self.perceptors = list(perceptors)
        self.skill_groups = list(skill_groups)
        self.training_order = training_order
        self.extra = dict(extra or {})
        self.graph = None
        self._is_initialized = False
        self._link()
        self.build_graph()

    def _place(self, skill):
        name = skill.get_name()
        if self.get_node_by_name(name) is not None:
            raise ValueError(f"skill {name!r} is already defined in agent {self.name!r}")
        dict.__setitem__(getattr(self, _section(skill)), name, skill)
        self._order.append(skill)

    def add_skill(self, skill):
        """Adds a skill (its children linked by name) and rebuilds the graph."""
        self._place(skill)
        self._link()
        self.build_graph()

    def _all(self):
        """Every skill, in the order added (skills taken out of a section
        since are left out)."""
        return [s for s in self._order if getattr(self, _section(s)).get(s.get_name()) is s]

    # -- loading -----------------------------------------------------------
    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> Self:
        """The agent described by the JSON file at ``path``."""
        with open(path, encoding="utf-8") as fh:
            text = fh.read()
        try:
            data = json.loads(text)
        except json.JSONDecodeError as exc:
            raise ValueError(f"{path}: not a JSON agent description: {exc}") from exc
        return cls.from_json(data)

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> Self:
        """The agent of a JSON description (the module text lists its fields);
        a bad description raises ``ValueError`` naming the field."""
        if not isinstance(data, dict):
            raise ValueError(f"agent description: must be a JSON object, got {type(data).__name__}")
        name = data.get("name", "agent")
        if not isinstance(name, str):
            raise ValueError("name: must be text")
        sensors = []
        for i, entry in enumerate(_list(data, "sensors")):
            where = f"sensors[{i}]"
            entry = _entry(entry, where)
            sensors.append(Sensor(entry["name"], _space(entry.get("space"), f"{where}.space"),
                                  entry.get("scale"), entry.get("offset")))
        perceptors = []
        for i, entry in enumerate(_list(data, "perceptors")):
            where = f"perceptors[{i}]"
            entry = _entry(entry, where)
            perceptors.append(Perceptor(entry["name"], _impl(entry, "impl", where),
                                        _space(entry.get("space"), f"{where}.space"), entry.get("config"),
                                        remote=bool(entry.get("remote", False))))
        skills, seen = [], {}

        def add(skill, where):
            if skill.get_name() in seen:
                raise ValueError(f"{where}.name: skill {skill.get_name()!r} is already defined at {seen[skill.get_name()]}")
            seen[skill.get_name()] = where
            skills.append(skill)

        for i, entry in enumerate(_list(data, "skills")):
            where = f"skills[{i}]"
            entry = _entry(entry, where)
            kind = entry.get("kind", "learned")
            if kind == "learned":
                add(Skill(entry["name"], teacher=_impl(entry, "teacher", where), **_skill_kwargs(entry, where)), where)
            elif kind == "controller":
                add(Skill(entry["name"], controller=_impl(entry, "controller", where), **_skill_kwargs(entry, where)),
                    where)
            else:
                raise ValueError(f"{where}.kind: unknown skill kind {kind!r} (expected 'learned' or 'controller')")
        for i, entry in enumerate(_list(data, "skill_selectors")):
            where = f"skill_selectors[{i}]"
            entry = _entry(entry, where)
            kind = entry.get("kind", "selector")
            if kind != "selector":
                raise ValueError(f"{where}.kind: unknown selector kind {kind!r} (expected 'selector')")
            controller = _impl(entry, "controller", where, required=False)
            teacher = _impl(entry, "teacher", where, required=controller is None)
            config = entry.get("config") or {}
            inner = config.get("config") or {} if isinstance(config, dict) else {}
            children = inner.get("children", []) if isinstance(inner, dict) else []
            if not isinstance(children, list):
                raise ValueError(f"{where}.config.config.children: must be a list")
            names = []
            for j, child in enumerate(children):
                child_name = _child_name(child)
                if child_name is None:
                    raise ValueError(f"{where}.config.config.children[{j}]: must be a skill name")
                names.append(child_name)
            add(SkillSelector(entry["name"], names, teacher=teacher, controller=controller,
                              **_skill_kwargs(entry, where)), where)
        for i, entry in enumerate(_list(data, "skills_coordinated")):
            where = f"skills_coordinated[{i}]"
            entry = _entry(entry, where)
            kind = entry.get("kind")
            coach = _impl(entry, "coach", where)
            kwargs = _skill_kwargs(entry, where)
            kwargs["extra"] = {k: v for k, v in kwargs["extra"].items() if k not in ("coach", "skills", "populations")}
            if kind == "set":
                members = _list(entry, "skills", f"{where}.skills")
                for j, member in enumerate(members):
                    if _child_name(member) is None:
                        raise ValueError(f"{where}.skills[{j}]: must be a skill name")
                add(SkillCoordinatedSet(entry["name"], [_child_name(m) for m in members], coach=coach, **kwargs), where)
            elif kind == "population":
                populations = []
                for j, pop in enumerate(_list(entry, "populations", f"{where}.populations")):
                    pwhere = f"{where}.populations[{j}]"
                    pop = _entry(pop, pwhere)
                    if not isinstance(pop.get("skill"), str):
                        raise ValueError(f"{pwhere}.skill: must be a skill name")
                    try:
                        populations.append(Population(pop["name"], pop["skill"], pop.get("amount", 1)))
                    except ValueError as exc:
                        raise ValueError(f"{pwhere}.amount: {exc}") from None
                add(SkillCoordinatedPopulation(entry["name"], populations, coach=coach, **kwargs), where)
            else:
                raise ValueError(f"{where}.kind: unknown coordinated skill kind {kind!r} "
                                 "(expected 'set' or 'population')")
        groups = []
        for i, group in enumerate(_list(data, "skill_groups")):
            where = f"skill_groups[{i}]"
            if not isinstance(group, list) or len(group) < 2:
                raise ValueError(f"{where}: a skill group is a list of at least two skills")
            members = []
            for j, member in enumerate(group):
                member_name = _child_name(member)
                if member_name not in seen:
                    raise ValueError(f"{where}[{j}]: {member_name!r} names no skill of the agent")
                members.append(member_name)
            groups.append(members)
        order = data.get("training_order")
        if order is not None:
            if not isinstance(order, list) or not all(isinstance(g, list) for g in order):
                raise ValueError("training_order: must be a list of lists of skill names")
            for i, group in enumerate(order):
                for j, member in enumerate(group):
                    if member not in seen:
                        raise ValueError(f"training_order[{i}][{j}]: {member!r} names no skill of the agent")
        extra = {k: copy.deepcopy(v) for k, v in data.items()
                 if k not in ("name", "sensors", "perceptors", "skill_groups", "training_order") + _SECTIONS}
        by_name = {s.get_name(): s for s in skills}
        # Name references are checked here, with the field that holds them.
        for skill in skills:
            where = seen[skill.get_name()]
            if isinstance(skill, SkillSelector):
                for j, child in enumerate(skill.get_children()):
                    if child not in by_name:
                        raise ValueError(f"{where}.config.config.children[{j}]: {child!r} names no skill of the agent")
            elif isinstance(skill, SkillCoordinatedSet):
                for j, child in enumerate(skill.get_children()):
                    if child not in by_name:
                        raise ValueError(f"{where}.skills[{j}]: {child!r} names no skill of the agent")
            elif isinstance(skill, SkillCoordinatedPopulation):
                for j, pop in enumerate(skill.get_skills()):
                    if pop.get_skill_name() not in by_name:
                        raise ValueError(f"{where}.populations[{j}].skill: {pop.get_skill_name()!r} "
                                         "names no skill of the agent")
        return cls(name, skills, sensors, perceptors,
                   [SkillGroup([by_name[n] for n in members]) for members in groups], order, extra)

    def _link(self):
        """Replaces child names by the agent's skill objects."""
        by_name = {s.get_name(): s for s in self._all()}
        for skill in by_name.values():
            if isinstance(skill, (SkillSelector, SkillCoordinatedSet)):
                skill.skills = [by_name.get(c, c) if isinstance(c, str) else c for c in skill.skills]
            elif isinstance(skill, SkillCoordinatedPopulation):
                for pop in skill.populations:
                    if isinstance(pop.skill, str) and pop.skill in by_name:
                        pop.skill = by_name[pop.skill]

    def to_json(self):
        data = copy.deepcopy(self.extra)
        data["name"] = self.name
        data["sensors"] = [s.to_json() for s in self.sensors]
        data["perceptors"] = [p.to_json() for p in self.perceptors]
        for section in _SECTIONS:
            data[section] = [s.to_json() for s in getattr(self, section).values()]
        data["skill_groups"] = [g.to_json() for g in self.skill_groups]
        if self.training_order is not None:
            data["training_order"] = copy.deepcopy(self.training_order)
        return data

    # -- initialisation ----------------------------------------------------
    async def init(self):
        """Imports every local implementation class the agent names (an error
        names the skill or perceptor and the field)."""
        for skill in self._all():
            if not skill.is_remote():
                skill.get_impl_cls()
        for perceptor in self.perceptors:
            if not perceptor.is_remote():
                perceptor.get_impl_cls()
        self._is_initialized = True

    @property
    def is_initialized(self):
        return self._is_initialized

    # -- graph and queries -------------------------------------------------
    def build_graph(self):
        graph = SkillGraph()
        skills = self._all()
        for skill in skills:
            graph.add_node(skill.get_name())
        for skill in skills:
            if isinstance(skill, (SkillSelector, SkillCoordinatedSet, SkillCoordinatedPopulation)):
                for child in skill.get_children():
                    graph.add_edge(skill.get_name(), child)
        cycle = graph.find_cycle()
        if cycle:
            raise ValueError("skill graph: cycle " + " -> ".join(cycle))
        self.graph = graph
        return graph

    def get_name(self):
        return self.name

    def get_skills(self) -> list[Skill]:
        return self._all()

    def get_sensors(self):
        return list(self.sensors)

    def get_skill(self, name: str) -> Skill:
        skill = self.get_node_by_name(name)
        if skill is None:
            raise KeyError(f"Skill {name!r} not found in agent {self.name!r}")
        return skill

    def get_node_by_name(self, name: str) -> Optional[Skill]:
        for section in _SECTIONS:
            skill = getattr(self, section).get(name)
            if skill is not None:
                return skill
        return None

    def get_all_skills_names(self) -> list[str]:
        return [s.get_name() for s in self._all()]

    def _remote_parts(self):
        return [s for s in self._all() if s.is_remote()] + [p for p in self.perceptors if p.is_remote()]

    def get_remote_loaded_modules(self):
        """The modules of the remote parts' implementations, sorted."""
        from vexor_core.utils.impl_ref import impl_ref_text

        modules = set()
        for part in self._remote_parts():
            text = impl_ref_text(part.impl if isinstance(part, Perceptor) else part._impl_ref())
            if text:
                text = text.split("@", 1)[0]
                modules.add(text.partition(":")[0] if ":" in text else text.rpartition(".")[0])
        return sorted(modules - {""})

    def get_remote_dependencies(self):
        return list(self.extra.get("remote_dependencies") or [])

    def get_top_skill(self) -> Skill:
        """The skill that no other skill runs as a child (the last such one
        declared when there are several)."""
        children = set()
        for skill in self._all():
            for child in getattr(skill, "get_children", lambda: [])():
                children.add(child if isinstance(child, str) else child.get_name())
        tops = [s for s in self._all() if s.get_name() not in children]
        if not tops:
            raise ValueError(f"agent {self.name!r} has no top skill")
        return tops[-1]

    def set_sim_sensor_space(self, space):
        """The simulator's sensor space, as the simulator reported it."""
        self.sim_sensor_space = space

    def set_action_space(self, space):
        """The simulator's action space, as the simulator reported it."""
        self.action_space = space

    def get_training_order(self):
        if self.training_order is not None:
            return [list(group) for group in self.training_order]
        graph = self.graph or self.build_graph()
        trainable = {s.get_name() for s in self._all()
                     if isinstance(s, SkillCoordinated) or not s.is_controller()}
        remaining = list(graph.nodes)
        layers = []
        while remaining:
            layer = [n for n in remaining if not any(c in remaining for c in graph.successors(n))]
            layers.append(layer)
            remaining = [n for n in remaining if n not in layer]
        order = [[n for n in layer if n in trainable] for layer in layers]
        return [layer for layer in order if layer]
