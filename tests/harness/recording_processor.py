"""An event processor that records how a node program builds and drives it
(keyword arguments, then the awaited init/connect/start) and serves nothing."""


class RecordingProcessor:
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        type(self).made.append(self)

    async def init(self):
        self.calls.append("init")

    async def connect(self):
        self.calls.append("connect")

    async def start(self):
        self.calls.append("start")


def recording_processor():
    """A fresh recording class (its own list of processors made)."""
    return type("Processor", (RecordingProcessor,), {"made": []})
