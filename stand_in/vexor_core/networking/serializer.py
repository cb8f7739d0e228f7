"""Serializer of the agent package (stand-in): a sample of a space to a
JSON-ready value."""
from vexor_core.networking.json_encoder import JsonEncoder

_encoder = JsonEncoder()


class Serializer:
    @staticmethod
    def serialize(value):
        """Tuples and lists element by element, dictionaries value by value,
        NumPy values as plain numbers and lists."""
        if isinstance(value, dict):
            return {k: Serializer.serialize(v) for k, v in value.items()}
        if isinstance(value, (list, tuple)):
            return [Serializer.serialize(v) for v in value]
        if isinstance(value, (str, int, float, bool)) or value is None:
            return value
        return _encoder.default(value)
