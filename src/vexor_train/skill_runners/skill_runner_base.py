"""Stand-in of the agent platform: the runner base class.

``SkillRunnerBase`` belongs to the platform, not to this library's own
modules; it lives here so that it is importable as
``vexor_train.skill_runners.skill_runner_base``. It holds the runner context
and resolves, in ``init``, what every runner kind works with:

- ``teacher`` (learned skills and learned selectors) or ``controller``
  (controller skills and controller selectors): a fresh local instance of
  the skill's implementation class, or for a remote skill a client made by
  the platform's client factory for the endpoint that the context's
  ``connection_urls`` give ("remote_teacher_by_name"/"remote_controller_by_name"
  for the skill's name first, then "remote_teacher"/"remote_controller");
- ``perceptors``: working instances of the agent's perceptors, none when the
  context says the perceptors run elsewhere;
- ``skill_group_skill_runners`` and ``post_skill_group_skill_runner``: runners
  of the other skill of each skill group this skill belongs to (none for a
  runner built for a skill group).
"""
from vexor_core.networking.config.skill_runner_context import SkillRunnerContext
from vexor_core.utils.async_util import async_to_sync


def _endpoint(context, name, kind):
    urls = context.connection_urls or {}
    by_name = urls.get(f"remote_{kind}_by_name") or {}
    endpoint = by_name.get(name) if isinstance(by_name, dict) else None
    return endpoint or urls.get(f"remote_{kind}")


async def _remote_client(context, kind):
    skill = context.skill
    name = skill.get_name()
    endpoint = _endpoint(context, name, kind)
    if not endpoint:
        raise ValueError(f"remote skill {name!r} has no remote_{kind} endpoint in the context's connection_urls")
    if kind == "controller":
        from vexor_core.networking.remote_controller.client import make
        run_id = "v2-remote-controller"
    else:
        from vexor_core.networking.remote_skill.client import make
        run_id = "v2-remote-skill"
    client = make(run_id=run_id, sim_id=name, env_id=f"v2-{name}", address=endpoint,
                  remote_url=skill.get_impl_cls(), protocol="grpc")
    await client.init()
    return client


def _child_context(context, skill):
    return SkillRunnerContext(agent=context.agent, skill=skill, network_mgr=context.network_mgr,
                              is_training=False, is_validating=context.is_validating, for_skill_group=True,
                              perceptors_handled_externally=context.perceptors_handled_externally)


class SkillRunnerBase:
    """Stand-in of the platform's runner base: context, teacher or controller, perceptors, skill groups."""

    def __init__(self, context):
        self.context = context
        self._is_initialized = False
        self.teacher = None
        self.controller = None
        self.perceptors = []
        self.skill_group_skill_runners = []
        self.post_skill_group_skill_runner = None
        self.done = False

    async def init(self):
        """Coroutine: load the teacher or controller, the perceptors and the skill-group runners."""
        from vexor_train.skill_runners import make_skill_runner

        context = self.context
        skill = context.skill
        kind = "controller" if skill.is_controller() else "teacher"
        impl = await _remote_client(context, kind) if skill.is_remote() else skill.get_impl_cls_instance()
        setattr(self, kind, impl)
        agent = context.agent
        if context.perceptors_handled_externally or agent is None:
            self.perceptors = []
        else:
            self.perceptors = [p.get_impl_cls_instance() for p in getattr(agent, "perceptors", None) or []]
        self.skill_group_skill_runners = []
        self.post_skill_group_skill_runner = None
        if context.for_skill_group or agent is None:
            return
        name = skill.get_name()
        for group in getattr(agent, "skill_groups", None) or []:
            first, second = group.get_first_skill(), group.get_second_skill()
            if second.get_name() == name:
                self.skill_group_skill_runners.append(await make_skill_runner(_child_context(context, first)))
            if first.get_name() == name:
                self.post_skill_group_skill_runner = await make_skill_runner(_child_context(context, second))

    def get_name(self):
        """The runner's name (the context's, else the skill's)."""
        return self.context.name or self.context.skill.get_name()

    def is_done(self):
        """Whether the runner is done with the episode."""
        return bool(self.done)

    # The skill's name and action space, which every runner answers: parents
    # name their children by them (selector telemetry, coordinated sets) and
    # a skill group's sensor space takes the earlier skill's action space.
    def get_skill_name(self):
        """The skill's name."""
        return self.context.skill.get_name()

    def get_action_space(self):
        """The skill's action space."""
        return self.context.skill.get_action_space()

    def execute(self, obs, sim_action_mask=None):
        """Synchronous entry point: runs ``_execute(obs, sim_action_mask)``
        to completion and returns its result."""
        return async_to_sync(self._execute)(obs, sim_action_mask)

    async def _execute(self, sim_sensors, sim_action_mask=None, *args, **kwargs):
        raise NotImplementedError(f"{type(self).__name__} does not define _execute")
