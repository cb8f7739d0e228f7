"""Client factory of remote controllers: ``make(run_id=, sim_id=, env_id=,
address=, remote_url=, protocol=)`` (see ``vexor_core.networking.remote_client``)."""
from vexor_core.networking.remote_client import RemoteClient, make, serve_local, stop_local

__all__ = ["RemoteClient", "make", "serve_local", "stop_local"]
