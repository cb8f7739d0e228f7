"""The network manager's simulator side: ``NetworkMgr``.

One manager serves every training environment (in a deployment it runs as a
named Ray actor). Its simulator operations are reached by name through
``call_sim_mgr(operation, *args, **kwargs)``:

- "create": allocates a simulator and returns its id ("sim-1", "sim-2", ...);
  RuntimeError when ``config.max_sims`` simulators are allocated already;
- "get_client", sim_id: a client for that simulator (see below);
- "create_with_client", protocol, env_init=None: allocates a simulator for
  the protocol and settings and returns (sim_id, client);
- "sim_set_status", sim_id, status / "sim_get_status", sim_id;
- "release", sim_id: frees an allocated simulator (unknown ids: KeyError);
- "allocated": the ids currently allocated.

Protocol "local" (the only one here): the simulator runs inside the process
that holds its client. ``config.env.init["sim"]`` names its class
("package.module:Class"); the other init entries go to its constructor. The
client is a small picklable object, so it can be handed out by an actor.
Clients are asynchronous: ``reset()`` -> (sensors, info) and ``step(action)``
-> (sensors, reward, terminated, truncated, info); ``sensor_space`` is the
simulator's sensor space.

``stop_watchdogs()`` stops the (bookkeeping-only) watchdogs of the manager.
"""
import itertools

from vexor_core.networking.status_enum import SimStatus
from vexor_core.utils.impl_ref import resolve_impl


class LocalSimClient:
    def __init__(self, sim_id, env_init):
        self.sim_id = sim_id
        self.env_init = dict(env_init or {})
        self._sim = None

    @property
    def sim(self):
        if self._sim is None:
            settings = dict(self.env_init)
            cls = resolve_impl(settings.pop("sim", None), f"simulator {self.sim_id}: env_init['sim']")
            self._sim = cls(**settings)
        return self._sim

    @property
    def sensor_space(self):
        return self.sim.sensor_space

    async def reset(self):
        return self.sim.reset()

    async def step(self, action):
        return self.sim.step(action)

    def __getstate__(self):
        return {"sim_id": self.sim_id, "env_init": self.env_init, "_sim": None}


class NetworkMgr:
    def __init__(self, config):
        self.config = config
        self.sims = {}
        self._ids = itertools.count(1)
        self.watchdogs_running = True
        self.watchdog_stops = 0

    def call_sim_mgr(self, operation, *args, **kwargs):
        handler = getattr(self, f"_sim_{operation}", None)
        if handler is None:
            raise ValueError(f"the simulator manager has no operation {operation!r}")
        return handler(*args, **kwargs)

    def _limit(self):
        return getattr(self.config, "max_sims", 16)

    def _sim_create(self, protocol=None, env_init=None):
        if len(self.sims) >= self._limit():
            raise RuntimeError(f"no free simulator: all {self._limit()} are allocated")
        sim_id = f"sim-{next(self._ids)}"
        target = getattr(self.config, "target", None)
        env = getattr(self.config, "env", None)
        self.sims[sim_id] = {
            "status": SimStatus.SIM_CREATED,
            "protocol": protocol or getattr(target, "protocol", "local"),
            "env_init": dict(env_init if env_init is not None else getattr(env, "init", None) or {}),
        }
        return sim_id

    def _entry(self, sim_id):
        try:
            return self.sims[sim_id]
        except KeyError:
            raise KeyError(f"unknown simulator {sim_id!r}") from None

    def _sim_get_client(self, sim_id):
        entry = self._entry(sim_id)
        if entry["protocol"] != "local":
            raise ValueError(f"simulator {sim_id}: protocol {entry['protocol']!r} is not served here")
        return LocalSimClient(sim_id, entry["env_init"])

    def _sim_create_with_client(self, protocol, env_init=None):
        sim_id = self._sim_create(protocol, env_init)
        return sim_id, self._sim_get_client(sim_id)

    def _sim_sim_set_status(self, sim_id, status):
        self._entry(sim_id)["status"] = status

    def _sim_sim_get_status(self, sim_id):
        return self._entry(sim_id)["status"]

    def _sim_release(self, sim_id):
        self._entry(sim_id)
        del self.sims[sim_id]

    def _sim_allocated(self):
        return list(self.sims)

    def stop_watchdogs(self):
        self.watchdogs_running = False
        self.watchdog_stops += 1
