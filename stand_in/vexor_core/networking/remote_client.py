"""Clients of remote teachers and controllers.

A client forwards every operation it is asked for (``compute_reward``,
``compute_action``, ``reset``, ...) to the object behind its address and
returns that object's result. Addresses:

- "local://<key>": an object served in this process with ``serve_local``;
- "http://host:port[/prefix]" or "https://...": each operation is a POST of
  {"args": [...], "kwargs": {...}} to "<address>/<operation>", answered with
  {"result": ...} (or {"error": "..."}; raised as RuntimeError).

``protocol`` is recorded; the stand-in speaks only the two forms above.
"""
import asyncio
import json
import urllib.request

import numpy as np

_LOCAL = {}


def serve_local(key, obj):
    """Serves ``obj`` at "local://<key>" until ``stop_local(key)``."""
    _LOCAL[key] = obj
    return f"local://{key}"


def stop_local(key):
    _LOCAL.pop(key, None)


def _plain(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"{type(value).__name__} cannot be sent to a remote skill")


class RemoteClient:
    def __init__(self, *, run_id, sim_id, env_id, address, remote_url=None, protocol="grpc", timeout=30.0):
        if not isinstance(address, str) or not address:
            raise ValueError(f"a remote client needs an address, got {address!r}")
        self.run_id, self.sim_id, self.env_id = run_id, sim_id, env_id
        self.address, self.remote_url, self.protocol = address, remote_url, protocol
        self.timeout = timeout
        if not address.startswith(("local://", "http://", "https://")):
            raise ValueError(f"unsupported remote address {address!r} (expected local:// or http(s)://)")

    def _local_target(self):
        key = self.address[len("local://"):]
        if key not in _LOCAL:
            raise ConnectionError(f"nothing is served at {self.address}")
        return _LOCAL[key]

    async def call(self, operation, *args, **kwargs):
        if self.address.startswith("local://"):
            result = getattr(self._local_target(), operation)(*args, **kwargs)
            return await result if asyncio.iscoroutine(result) else result
        body = json.dumps({"args": list(args), "kwargs": kwargs}, default=_plain).encode()
        url = f"{self.address.rstrip('/')}/{operation}"

        def post():
            req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=self.timeout) as resp:
                return json.loads(resp.read().decode("utf-8"))

        reply = await asyncio.to_thread(post)
        if not isinstance(reply, dict) or ("result" not in reply and "error" not in reply):
            raise RuntimeError(f"{url}: malformed reply {reply!r}")
        if reply.get("error"):
            raise RuntimeError(f"{url}: {reply['error']}")
        return reply["result"]

    async def init(self):
        if self.address.startswith("local://"):
            self._local_target()
        return None

    def __getattr__(self, operation):
        if operation.startswith("_"):
            raise AttributeError(operation)

        async def forward(*args, **kwargs):
            return await self.call(operation, *args, **kwargs)

        forward.__name__ = operation
        return forward

    def __repr__(self):
        return f"RemoteClient({self.address!r}, sim_id={self.sim_id!r})"


def make(*, run_id, sim_id, env_id, address, remote_url=None, protocol="grpc"):
    return RemoteClient(run_id=run_id, sim_id=sim_id, env_id=env_id, address=address, remote_url=remote_url,
                        protocol=protocol)
