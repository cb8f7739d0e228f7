"""A sensor that normalises its values with running statistics."""
import numpy as np

from vexor_core.agent.sensors.sensor import Sensor


class RunningMeanStd:
    def __init__(self, shape=(), epsilon=1e-4):
        self.mean = np.zeros(shape, dtype=np.float64)
        self.var = np.ones(shape, dtype=np.float64)
        self.epsilon = epsilon


class Normalizer:
    def __init__(self, shape=(), epsilon=1e-4):
        self.obs_rms = RunningMeanStd(shape, epsilon)


class NormalizeSensor(Sensor):
    """``normalize``: whether values are normalised; ``normalizer`` is None
    for a sensor built without one."""

    def __init__(self, name, space=None, shape=(), normalize=True, with_normalizer=True, **kwargs):
        super().__init__(name, space=space, **kwargs)
        self.normalize = normalize
        self.normalizer = Normalizer(shape) if with_normalizer else None

    def should_normalize(self):
        return self.normalize
