"""What an exported policy takes, as ONNX Runtime reports it: the examples
print it beside their ONNX check."""

# ONNX Runtime's names of the element types, as NumPy names them.
DTYPES = {"tensor(float)": "float32", "tensor(double)": "float64", "tensor(int8)": "int8",
          "tensor(int32)": "int32", "tensor(int64)": "int64", "tensor(bool)": "bool"}


def describe(session):
    """'observation float32 [1, 6], action_mask float64 [1, 4]' for a session's inputs."""
    return ", ".join(f"{i.name} {DTYPES.get(i.type, i.type)} {list(i.shape)}" for i in session.get_inputs())
