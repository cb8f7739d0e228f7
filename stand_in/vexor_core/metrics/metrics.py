"""Stand-in of the metrics store: named numeric entries in memory.

``get_metric(name, default)`` and ``diff_value(name, value, default)`` give
``default`` for a name never set (or cleared by ``reset``). ``diff_value``
returns ``value`` minus the stored value and leaves the stored value in
place.
"""
from vexor_core.metrics.metrics_config import MetricsConfig


class Metrics:
    def __init__(self, config=None):
        self.config = MetricsConfig.create(config)
        self.values = {}

    def add_value(self, name, amount):
        self.values[name] = self.values.get(name, 0) + amount
        return self.values[name]

    def get_metric(self, name, default=None):
        return self.values.get(name, default)

    def set_value(self, name, value):
        self.values[name] = value

    def diff_value(self, name, value, default=None):
        if name not in self.values:
            return default
        return value - self.values[name]

    def reset(self, name=None):
        if name is None:
            self.values.clear()
        else:
            self.values.pop(name, None)
