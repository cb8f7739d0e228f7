"""Statuses of a simulator held by the network manager."""
from enum import Enum


class SimStatus(Enum):
    SIM_CREATED = "sim_created"
    SIM_CLIENT_CONNECTED = "sim_client_connected"
    SIM_RELEASED = "sim_released"
