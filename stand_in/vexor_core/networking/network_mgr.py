"""The network manager: creates clients of remote teachers and controllers.

In a deployment it is a distributed actor; its managers are called through
``remote``: ``await network_mgr.call_remote_controller_mgr.remote(
"create_with_client", env_init=<skill URL>, version=<version>)`` gives a pair
(client id, client). The stand-in loads the implementation in this process
(``plugin_util.load_from_url``) and hands out a fresh instance as the client.
"""
import itertools

from vexor_core.utils import plugin_util


class _RemoteManager:
    def __init__(self, kind):
        self.kind = kind
        self._ids = itertools.count(1)
        self.clients = {}

    async def _create_with_client(self, env_init, version="latest"):
        _, cls, _ = await plugin_util.load_from_url(env_init)
        client_id = f"{self.kind}-{next(self._ids)}"
        client = cls()
        self.clients[client_id] = client
        return client_id, client

    def remote(self, method, *args, **kwargs):
        if method != "create_with_client":
            raise ValueError(f"the {self.kind} manager has no operation {method!r}")
        return self._create_with_client(*args, **kwargs)


class NetworkManager:
    def __init__(self):
        self.call_remote_skill_mgr = _RemoteManager("skill")
        self.call_remote_controller_mgr = _RemoteManager("controller")


# The simulator side of the manager (training environments, evaluation).
from vexor_core.networking.sim_mgr import NetworkMgr  # noqa: E402,F401
