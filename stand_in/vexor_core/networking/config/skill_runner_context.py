"""The runner context: what a skill runner (or unit) is built for.

Built by keywords; a field not given keeps its default. Unknown keywords are
refused with a TypeError. Fields:

- ``agent``, ``skill``: the agent and the skill the runner serves
- ``name``: the runner's own name (population members get their own); None
  means the skill's name
- ``network_mgr``: the network manager, handed on to child contexts
- ``is_training`` (False), ``is_validating`` (False)
- ``is_coordinated_population`` (False), ``for_skill_group`` (False)
- ``perceptors_handled_externally`` (False): the sensors arrive already
  converted by a perceptor node; the platform's skill event processor sets
  it to True on the context it hosts a unit with, since it is fed by one
- ``connection_urls`` (empty dict), ``scale_via_cluster`` (False)
"""
from dataclasses import dataclass, field
from typing import Any, Optional


@dataclass(kw_only=True, eq=False)
class SkillRunnerContext:
    agent: Any = None
    skill: Any = None
    name: Optional[str] = None
    network_mgr: Any = None
    is_training: bool = False
    is_validating: bool = False
    is_coordinated_population: bool = False
    for_skill_group: bool = False
    perceptors_handled_externally: bool = False
    connection_urls: dict = field(default_factory=dict)
    scale_via_cluster: bool = False
