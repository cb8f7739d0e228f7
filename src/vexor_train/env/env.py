"""Stand-in for the platform's single-agent training environment ``VexorEnv``.

The environment belongs to the platform, not to this library: a real
deployment installs the platform's own module under this name. This small
stand-in has only the members that the library's tools and environments
call, written from what those callers expect:

* constructor ``(run_id, sim_mgr, sim_id, env_setup_vexor)``; the simulator
  client is ``sim_mgr.get_client(sim_id)``, the skill and the agent are the
  configuration's ``skill`` and ``agent``;
* ``action_space`` (the skill's action space), ``observation_space``;
* asynchronous ``_reset(seed=None, options=None)`` -> (observation, info) and
  ``_step(action)`` -> (observation, reward, done, truncated, info), reached
  synchronously through ``reset``/``step`` (as RLlib calls them; they run
  on one event loop of the environment, ended by ``close()``) and as
  coroutines through ``zantrel_reset``/``_step_async``;
* ``get_teacher()``, the teacher of the environment's skill runner when it
  has one, else one instance of the skill's teacher (``get_teacher()`` of the
  skill when it offers one, else ``get_impl_cls_instance()``), whose
  asynchronous hooks turn the
  simulator's sensors into the observation (``transform_sensors``), score a
  step (``compute_reward``, ``compute_success_criteria``,
  ``compute_termination``) and mask actions (``compute_action_mask``);
* the fields ``client``, ``skill_runner``, ``sim_sensor_space``,
  ``prev_sim_sensors``, ``prev_vexor_obs``, ``prev_action`` and
  ``success_counter``; ``get_success_rate()`` and ``reset_success_rate()``.

The simulator client is asynchronous: ``reset()`` -> (sensors, info) and
``step(action)`` -> (sensors, info), where info may carry the simulator's
"reward" (default 0.0), "truncated" (default False) and "action_mask".

``sim_mgr`` may also be the handle of the network-manager actor (as the
environment steward hands it over): the client is then
``ray.get(sim_mgr.call_sim_mgr.remote("get_client", sim_id))``.

For a coordinated skill (a coordinated set or population) the environment
holds the skill's coordinated runner as ``skill_runner`` (built for training
by the platform's runner factory); ``action_space`` is the runner's joint
action space, and ``_reset`` resets the runner and returns the members'
policy observations, keeping the simulator's sensors (reshaped by the sensor
space when it offers ``reshape``) and the members' teacher-transformed
sensors as ``prev_sim_sensors`` and ``prev_vexor_obs``. The multi-agent
environment that serves such skills replaces ``_reset``'s result and
``_step`` with their multi-agent forms.

Given its agent, a learned skill (not a selector, not a controller) trains on
what its runner makes of the simulator's sensors: the environment builds the
skill's training runner (the platform's runner factory, ``is_training``) as
``skill_runner``; ``observation_space`` is the runner's policy observation
space (observation and action mask), ``_reset`` and ``_step`` return policy
observations, and a step is scored by the runner's teacher on the sensors the
action was chosen from. ``get_task``/``set_task`` hold the curriculum task
RLlib hands every environment.
"""
import gymnasium as gym

from vexor_core.utils import async_util


def _client_of(sim_mgr, sim_id):
    call = getattr(sim_mgr, "call_sim_mgr", None)
    if call is not None and hasattr(call, "remote"):
        import ray

        return ray.get(call.remote("get_client", sim_id))
    return sim_mgr.get_client(sim_id)


def _is_coordinated(skill):
    from vexor_core.agent.skill.skill_coordinated.skill_coordinated_population import SkillCoordinatedPopulation
    from vexor_core.agent.skill.skill_coordinated.skill_coordinated_set import SkillCoordinatedSet

    return isinstance(skill, (SkillCoordinatedSet, SkillCoordinatedPopulation))


def _coordinated_runner(agent, skill, sim_mgr, loop=None):
    from vexor_core.networking.config.skill_runner_context import SkillRunnerContext
    from vexor_train.skill_runners import make_skill_runner

    context = SkillRunnerContext(agent=agent, skill=skill, network_mgr=sim_mgr, is_training=True)
    if loop is None:
        return async_util.async_to_sync(make_skill_runner)(context)
    return loop.run(make_skill_runner(context))


def _trains_a_policy(agent, skill):
    """A learned skill of a known agent: its observations come from a runner."""
    from vexor_core.agent.skill.skill_selector import SkillSelector

    return agent is not None and not isinstance(skill, SkillSelector) and not skill.is_controller()


class VexorEnv(gym.Env):
    def __init__(self, run_id, sim_mgr, sim_id, env_setup_vexor):
        super().__init__()
        # Every reset and step runs on this one loop, kept until close(): a
        # new loop per call cost about a fifth of the sampling time.
        self._loop = async_util.EventLoop()
        self.run_id = run_id
        self.sim_mgr = sim_mgr
        self.sim_id = sim_id
        self.env_setup_vexor = env_setup_vexor
        self.skill = getattr(env_setup_vexor, "skill", None)
        self.agent = getattr(env_setup_vexor, "agent", None)
        self.client = _client_of(sim_mgr, sim_id)
        self.skill_runner = None
        self.sim_sensor_space = getattr(self.client, "sensor_space", None)
        if _is_coordinated(self.skill):
            self.skill_runner = _coordinated_runner(self.agent, self.skill, sim_mgr, self._loop)
            self.action_space = self.skill_runner.get_action_space()
        else:
            self.action_space = self.skill.get_action_space()
        self.observation_space = getattr(self.skill, "observation_space", None) or self.sim_sensor_space
        self.policy_runner = None
        if self.skill_runner is None and _trains_a_policy(self.agent, self.skill):
            # the factory builds the training runner of any skill kind
            self.skill_runner = self.policy_runner = _coordinated_runner(self.agent, self.skill, sim_mgr, self._loop)
            self.observation_space = self.policy_runner.get_skill_sensor_space()
        self.prev_sim_sensors = None
        self.prev_vexor_obs = None
        self.prev_action = None
        self.success_counter = 0
        self.episode_counter = 0
        self._teacher = None

    def get_teacher(self):
        """The skill's teacher: the runner's when it has one, else the skill's own implementation."""
        runner_teacher = getattr(self.skill_runner, "teacher", None)
        if runner_teacher is not None:
            return runner_teacher
        if self._teacher is None:
            get = getattr(self.skill, "get_teacher", None)
            self._teacher = get() if get is not None else self.skill.get_impl_cls_instance()
        return self._teacher

    def check_sim_sensors(self, sensors):
        """Check the simulator's sensors against the skill's sensor space."""
        space = self.sim_sensor_space
        if space is not None and hasattr(space, "contains") and not space.contains(sensors):
            raise ValueError(f"Simulator sensors {sensors!r} are outside the sensor space {space!r}")

    async def _reset(self, seed=None, options=None):
        if self.policy_runner is not None:
            return await self._reset_policy()
        if self.skill_runner is not None:
            return await self._reset_coordinated()
        sensors, info = await self.client.reset()
        self.check_sim_sensors(sensors)
        self.prev_sim_sensors = sensors
        self.prev_action = None
        self.prev_vexor_obs = await self.get_teacher().transform_sensors(sensors, None)
        self.episode_counter += 1
        return self.prev_vexor_obs, info

    async def _step(self, action):
        if self.policy_runner is not None:
            return await self._step_policy(action)
        sensors, info = await self.client.step(action)
        self.check_sim_sensors(sensors)
        teacher = self.get_teacher()
        obs = await teacher.transform_sensors(sensors, action)
        info = dict(info)
        reward = await teacher.compute_reward(obs, action, info.get("reward", 0.0))
        success = await teacher.compute_success_criteria(obs, action)
        terminal = await teacher.compute_termination(obs, action)
        truncated = bool(info.get("truncated", False))
        if success:
            self.success_counter += 1
        self.prev_sim_sensors = sensors
        self.prev_vexor_obs = obs
        self.prev_action = action
        return obs, reward, bool(success or terminal), truncated, info

    async def _reset_coordinated(self):
        sensors, info = await self.client.reset()
        reshape = getattr(self.sim_sensor_space, "reshape", None)
        if reshape is not None:
            sensors = reshape(sensors)
        self.check_sim_sensors(sensors)
        await self.skill_runner.reset()
        observations, states = await self.skill_runner.process_sim_sensors(sensors)
        self.prev_sim_sensors = sensors
        self.prev_action = None
        self.prev_vexor_obs = states
        self.episode_counter += 1
        return observations, info

    # A learned skill trains on the policy observation its runner makes of
    # the simulator's sensors (observation and action mask); a step is scored
    # by the runner's teacher on the sensors the action was chosen from.
    async def _reset_policy(self):
        sensors, info = await self.client.reset()
        self.check_sim_sensors(sensors)
        await self.policy_runner.reset()
        policy_obs, vexor_obs = await self.policy_runner.process_sim_sensors(sensors, dict(info).get("action_mask"))
        self.prev_sim_sensors = sensors
        self.prev_vexor_obs = vexor_obs
        self.prev_action = None
        self.episode_counter += 1
        return policy_obs, info

    async def _step_policy(self, action):
        teacher = self.policy_runner.get_teacher()
        before = self.prev_vexor_obs
        sensors, info = await self.client.step(action)
        self.check_sim_sensors(sensors)
        info = dict(info)
        reward = await teacher.compute_reward(before, action, info.get("reward", 0.0))
        success = await teacher.compute_success_criteria(before, action)
        terminal = await teacher.compute_termination(before, action)
        policy_obs, vexor_obs = await self.policy_runner.process_sim_sensors(
            sensors, info.get("action_mask"), previous_action=action)
        if success:
            self.success_counter += 1
        self.prev_sim_sensors = sensors
        self.prev_vexor_obs = vexor_obs
        self.prev_action = action
        return policy_obs, float(reward), bool(success or terminal), bool(info.get("truncated", False)), info

    async def zantrel_reset(self, seed=None, options=None):
        """Coroutine: reset the simulator and the runner; returns (observation, info)."""
        return await self._reset(seed=seed, options=options)

    async def _step_async(self, action):
        return await self._step(action)

    def reset(self, *, seed=None, options=None):
        gym.Env.reset(self, seed=seed)  # seeds np_random, whatever other bases follow
        return self._loop.run(self._reset(seed=seed, options=options))

    def step(self, action):
        return self._loop.run(self._step(action))

    def close(self):
        self._loop.close()
        super().close()

    # The curriculum: RLlib's task function hands every environment the
    # skill's current scenario.
    def get_task(self):
        """The current task (the curriculum's scenario), or None."""
        return getattr(self, "task", None)

    def set_task(self, task):
        """Set the task (the curriculum's scenario) for the next episodes."""
        self.task = task

    def get_success_rate(self):
        """The percentage of finished episodes that succeeded."""
        return 100.0 * self.success_counter / self.episode_counter if self.episode_counter else 0.0

    def reset_success_rate(self):
        """Restart the success count."""
        self.success_counter = 0
        self.episode_counter = 0

    async def get_and_send_frame_to_historian(self):
        """Coroutine: send the current frame to the telemetry historian (none in the stand-in)."""
        return None
