"""Deserializer of the agent package (stand-in): the inverse of the
serializer for the JSON-ready values it writes."""


class Deserializer:
    @staticmethod
    def deserialize(value):
        """The value as the stream carries it (JSON-ready values are their own
        form)."""
        if isinstance(value, dict):
            return {k: Deserializer.deserialize(v) for k, v in value.items()}
        if isinstance(value, list):
            return [Deserializer.deserialize(v) for v in value]
        return value
