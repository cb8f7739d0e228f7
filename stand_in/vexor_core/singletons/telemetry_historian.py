"""The telemetry historian singleton."""


class TelemetryHistorian:
    """Receives structured telemetry records.

    The platform forwards them to its historian service; the stand-in keeps
    the latest ``limit`` of them in memory so callers (and tests) can read
    what was sent, oldest first.

    Skill runners send a few records on every environment step; kept
    without bound they filled the heap of a long run, and every full
    garbage collection walked all of them.
    """

    def __init__(self, limit=1000):
        if limit < 1:
            raise ValueError(f"the historian keeps at least one record, not {limit}")
        self.limit = limit
        self.records = []

    def sink(self, category=None, category_sub=None, data=None):
        records = self.records
        records.append({"category": category, "category_sub": category_sub, "data": data})
        # Trimmed in batches: dropping the oldest one at a time would move
        # the whole list on every record.
        if len(records) > self.limit + self.limit // 4:
            del records[:len(records) - self.limit]

    def clear(self):
        self.records.clear()


telemetry_historian = TelemetryHistorian()
