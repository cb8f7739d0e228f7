"""Stand-in for the platform's trainer ``Trainer``.

The trainer belongs to the platform, not to this library: a real deployment
installs the platform's own module under this name. This small stand-in has
only what the library's packaging entry calls, written from what that caller
expects:

* ``Trainer(trainer_config)``: ``trainer_config`` is a dictionary. Its
  "target" holds one entry whose key names the target kind (a
  ``TrainerTargetEnum`` value, "local" or "v2") and whose value holds the
  target's settings (e.g. {"address": "localhost:1337"}); "env" holds the
  environment settings ({"name": "zantrel"}). The record ``config`` offers
  ``config.target.type``, ``config.target.settings``, ``config.env`` and
  ``config.raw`` (the dictionary itself).
* ``network_mgr``: None until a network manager is attached.
* coroutines ``init_system()`` (starts the local Ray runtime when none runs),
  ``init_agent(agent)`` (initialises the agent) and
  ``init_cluster(loaded_modules, dependencies)`` (records what remote parts
  need); ``_init_network_mgr(config)`` returns a new network manager.
* ``package(agent, skill=None)``: a ready runner of the skill for inference
  (``skill`` a name, a skill of the agent, or None for the agent's top
  skill), built by the platform's runner factory without training.
* ``shutdown()``: drops the network manager (a Ray runtime this trainer
  started is stopped).
"""
from types import SimpleNamespace

from vexor_core.trainer_target_enum import TrainerTargetEnum
from vexor_core.utils import async_util

__all__ = ["Trainer", "TrainerTargetEnum"]


def _read_config(trainer_config):
    if not isinstance(trainer_config, dict):
        raise TypeError(f"trainer_config must be a dict, got {type(trainer_config).__name__}")
    target = trainer_config.get("target") or {"local": {}}
    if not isinstance(target, dict) or len(target) != 1:
        raise ValueError("trainer_config['target'] must hold exactly one target kind, e.g. {'local': {...}}")
    (kind, settings), = target.items()
    try:
        kind = TrainerTargetEnum(kind)
    except ValueError:
        known = ", ".join(repr(k.value) for k in TrainerTargetEnum)
        raise ValueError(f"trainer_config['target']: unknown target kind {kind!r} (known: {known})") from None
    env = trainer_config.get("env") or {}
    return SimpleNamespace(target=SimpleNamespace(type=kind, settings=dict(settings or {})),
                           env=SimpleNamespace(**env), raw=trainer_config)


class Trainer:
    """Stand-in of the platform's trainer: Ray, agent and cluster set-up, and packaging."""

    def __init__(self, trainer_config):
        self.config = _read_config(trainer_config)
        self.network_mgr = None
        self.agent = None
        self.cluster = None
        self._started_ray = False

    async def init_system(self):
        """Coroutine: start a local Ray when none is running."""
        import ray

        if not ray.is_initialized():
            ray.init(num_cpus=1, include_dashboard=False, log_to_driver=False, configure_logging=False)
            self._started_ray = True

    async def init_agent(self, agent):
        """Coroutine: initialise the agent and keep it."""
        init = getattr(agent, "init", None)
        if init is not None:
            await init()
        self.agent = agent

    async def init_cluster(self, loaded_modules, dependencies):
        """Coroutine: record the cluster's loaded modules and dependencies."""
        self.cluster = SimpleNamespace(loaded_modules=loaded_modules, dependencies=dependencies)

    def _init_network_mgr(self, config):
        from vexor_core.networking.network_mgr import NetworkManager

        return NetworkManager()

    @staticmethod
    def _pick_skill(agent, skill):
        if skill is None:
            order = agent.get_training_order()
            if not order or not order[-1]:
                raise ValueError(f"agent {agent.get_name()!r} has no skill to package")
            return agent.get_skill(order[-1][-1])
        if isinstance(skill, str):
            return agent.get_skill(skill)
        return skill

    def package(self, agent, skill=None):
        """The inference runner of the agent's skill (the last one trained when none is named)."""
        from vexor_core.networking.config.skill_runner_context import SkillRunnerContext
        from vexor_train.skill_runners import make_skill_runner

        target = self._pick_skill(agent, skill)
        context = SkillRunnerContext(agent=agent, skill=target, network_mgr=self.network_mgr, is_training=False)
        return async_util.async_to_sync(make_skill_runner)(context)

    def shutdown(self):
        """Drop the network manager and shut down the Ray this trainer started."""
        self.network_mgr = None
        if self._started_ray:
            import ray

            ray.shutdown()
            self._started_ray = False
