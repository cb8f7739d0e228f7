"""Sensors of an agent."""
from vexor_core.agent.sensors.sensor import Sensor, SensorSchema

__all__ = ["Sensor", "SensorSchema"]
