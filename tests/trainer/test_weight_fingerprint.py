import hashlib
import math

import numpy as np
import pytest
import torch

from vexor_train.trainer.vexor_ppo import compute_weight_fingerprint


class Algo:
    """The one thing the fingerprint needs of an algorithm: get_weights()."""

    def __init__(self, weights):
        self.weights = weights

    def get_weights(self):
        if isinstance(self.weights, BaseException):
            raise self.weights
        return self.weights


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()[:12]


def reference(weights):
    """The fingerprint written out with NumPy, step by step."""
    count, total, squares = 0, 0.0, 0.0
    for policy in weights.values():
        for value in policy.values():
            arr = np.asarray(value, dtype=np.float64)
            count += arr.size
            total += float(np.sum(arr))
            squares += float(np.sum(arr ** 2))
    norm = float(np.sqrt(squares))
    return {"param_count": count, "weight_sum": round(total, 6), "weight_norm": round(norm, 6),
            "weight_digest": digest(f"{count}:{total:.10f}:{norm:.10f}")}


@pytest.mark.parametrize("weights", [{}, {"p": {}}, {"a": {}, "b": {"w": np.zeros(0)}}])
def test_no_parameters(weights):
    fp = compute_weight_fingerprint(Algo(weights))
    assert fp == {"param_count": 0, "weight_sum": 0.0, "weight_norm": 0.0,
                  "weight_digest": digest("0:0.0000000000:0.0000000000")}
    assert list(fp) == ["param_count", "weight_sum", "weight_norm", "weight_digest"]
    assert isinstance(fp["param_count"], int) and isinstance(fp["weight_sum"], float)


@pytest.mark.parametrize("weights", [
    {"p": {"w": np.array([1.0, 2.0, 2.0])}},
    {"p": {"w": [1, 2], "b": 2}},                                   # lists, ints, a scalar
    {"x": {"w": np.array([1], dtype=np.int8)}, "y": {"renamed": np.array([[2.0, 2.0]], dtype=np.float32)}},
    {"p": {"t": torch.tensor([1.0, 2.0]), "s": np.float16(2.0)}},
])
def test_same_values_same_fingerprint_however_spread(weights):
    fp = compute_weight_fingerprint(algo=Algo(weights))
    assert fp == {"param_count": 3, "weight_sum": 5.0, "weight_norm": 3.0,
                  "weight_digest": digest("3:5.0000000000:3.0000000000")}


def _arrays():
    rng = np.random.default_rng(7)
    big = rng.standard_normal(100_003) * 10.0 ** rng.uniform(-4, 3, 100_003)
    return {
        "small": rng.standard_normal(5),
        "eights": rng.standard_normal(129) * 1e3,
        "beyond_one_buffer": big,
        "float32_matrix": rng.standard_normal((300, 64)).astype(np.float32),
        "transposed": rng.standard_normal((120, 90)).T,
        "strided": big[::3],
        "big_endian": rng.standard_normal(20_000).astype(">f8"),
        "ints": rng.integers(-1000, 1000, (40, 7)),
        "nested_list": rng.standard_normal((3, 4)).tolist(),
        "scalar": 0.1,
    }


@pytest.mark.parametrize("bufsize", [8192, 4096])
def test_bit_exact_against_numpy(bufsize):
    """Sums follow NumPy's own order of addition, so the digest (taken over the
    full-precision sum and norm) matches NumPy's result to the last bit."""
    arrays = _arrays()
    weights = {"pol_a": dict(list(arrays.items())[:5]), "pol_b": dict(list(arrays.items())[5:])}
    old = np.getbufsize()
    np.setbufsize(bufsize)
    try:
        assert compute_weight_fingerprint(Algo(weights)) == reference(weights)
        for name, value in arrays.items():  # one array at a time: each must be exact on its own
            one = {"p": {name: value}}
            assert compute_weight_fingerprint(Algo(one)) == reference(one), name
    finally:
        np.setbufsize(old)


@pytest.mark.parametrize("values, text", [
    ([-0.25], "1:-0.2500000000:0.2500000000"),
    ([0.12345678949], "1:0.1234567895:0.1234567895"),
    ([1e20, 3.0], "2:100000000000000000000.0000000000:100000000000000000000.0000000000"),
])
def test_digest_text_is_fixed_point_with_ten_decimals(values, text):
    fp = compute_weight_fingerprint(Algo({"p": {"w": np.array(values)}}))
    assert fp["weight_digest"] == digest(text)
    assert fp["weight_sum"] == round(sum(values), 6)


def test_digest_uses_full_precision_not_the_rounded_values():
    a = compute_weight_fingerprint(Algo({"p": {"w": np.array([0.1234567])}}))
    b = compute_weight_fingerprint(Algo({"p": {"w": np.array([0.12345671])}}))
    assert a["weight_sum"] == b["weight_sum"] == 0.123457
    assert a["weight_digest"] != b["weight_digest"]
    assert len(a["weight_digest"]) == 12 and set(a["weight_digest"]) <= set("0123456789abcdef")


@pytest.mark.parametrize("values, text", [
    ([1.0, float("nan")], "2:nan:nan"),
    ([float("inf"), 1.0], "2:inf:inf"),
    ([-float("inf")], "1:-inf:inf"),
])
def test_non_finite_weights_are_not_errors(values, text):
    fp = compute_weight_fingerprint(Algo({"p": {"w": np.array(values)}}))
    assert fp["weight_digest"] == digest(text)
    expected_sum = math.fsum(values) if not any(math.isnan(v) for v in values) else float("nan")
    assert (math.isnan(fp["weight_sum"]) and math.isnan(expected_sum)) or fp["weight_sum"] == expected_sum


@pytest.mark.parametrize("algo, error", [
    (Algo(None), "'NoneType' object has no attribute 'items'"),
    (Algo({"p": [1.0]}), "'list' object has no attribute 'items'"),
    (Algo(RuntimeError("weights are gone")), "weights are gone"),
    (object(), "'object' object has no attribute 'get_weights'"),
])
def test_errors_become_the_error_form(algo, error):
    assert compute_weight_fingerprint(algo) == {"error": error}


def test_unconvertible_parameter_gives_the_error_form():
    fp = compute_weight_fingerprint(Algo({"p": {"w": np.ones(2), "nested": {"a": 1.0}}}))
    assert list(fp) == ["error"] and "dict" in fp["error"]
    assert list(compute_weight_fingerprint(Algo({"p": {"w": "not a number"}}))) == ["error"]


def test_interruptions_and_call_errors_reach_the_caller():
    with pytest.raises(KeyboardInterrupt):
        compute_weight_fingerprint(Algo(KeyboardInterrupt()))
    with pytest.raises(TypeError):
        compute_weight_fingerprint()
    with pytest.raises(TypeError):
        compute_weight_fingerprint(Algo({}), Algo({}))
    with pytest.raises(TypeError):
        compute_weight_fingerprint(model=Algo({}))
