"""The telemetry historian singleton."""


class TelemetryHistorian:
    """Receives structured telemetry records.

    The platform forwards them to its historian service; the stand-in keeps
    them in memory so callers (and tests) can read what was sent.
    """

    def __init__(self):
        self.records = []

    def sink(self, category=None, category_sub=None, data=None):
        self.records.append({"category": category, "category_sub": category_sub, "data": data})

    def clear(self):
        self.records.clear()


telemetry_historian = TelemetryHistorian()
