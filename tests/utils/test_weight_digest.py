import hashlib
import logging

import numpy as np
import pytest

from vexor_train.utils import weight_digest as wd
from vexor_train.utils.weight_digest import _to_hashable_bytes, compute_weight_digest


class Algo:
    def __init__(self, weights):
        self.weights = weights

    def get_weights(self):
        return self.weights


def _deep(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def h16(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:16]


@pytest.mark.parametrize("value, expected", [
    (np.arange(4, dtype=np.int16).reshape(2, 2), np.arange(4, dtype=np.int16).tobytes()),
    (np.arange(6, dtype=np.float32).reshape(2, 3).T, np.arange(6, dtype=np.float32).reshape(2, 3).T.tobytes()),
    (np.int64(5), b"5.0"),
    (np.float32(0.1), b"0.10000000149011612"),
    (5, b"5"), (-12, b"-12"), (True, b"True"), (False, b"False"),
    (1.0, b"1.0"), (-0.0, b"-0.0"), (0.0001, b"0.0001"), (0.00001, b"1e-05"),
    (1e15, b"1000000000000000.0"), (1e16, b"1e+16"), (1.5e17, b"1.5e+17"),
    (float("inf"), b"inf"), (float("-inf"), b"-inf"), (float("nan"), b"nan"),
    (None, b"null"), ("null", b"null"), ("é", "é".encode()),
    ([1, 23], b"123"), ([12, 3], b"123"), ((), b""), ({}, b""),
    ({"b": 2, "a": 1}, b"a1b2"), ({3: [1.5], 1: None}, b"1null31.5"),
])
def test_canonical_bytes(value, expected):
    assert _to_hashable_bytes(value) == expected
    assert _to_hashable_bytes(obj=value) == expected


def test_shape_and_dtype_are_not_encoded():
    a = np.array([[1.0, 2.0], [3.0, 4.0]])
    assert _to_hashable_bytes(a) == _to_hashable_bytes(a.ravel())


class BytesTwice(np.ndarray):
    """An array subclass with its own byte dump."""

    def tobytes(self, order="C"):
        return super().tobytes(order) * 2


def test_array_subclasses_are_encoded_by_their_own_byte_dump():
    masked = np.ma.array([1.0, 2.0, 3.0], mask=[0, 1, 0])
    assert _to_hashable_bytes(masked) == masked.tobytes() != masked.data.tobytes()
    twice = np.arange(3.0).view(BytesTwice)
    assert _to_hashable_bytes(twice) == np.arange(3.0).tobytes() * 2


def test_digests_follow_the_documented_construction():
    w = {"p2": {"w": np.ones(3), "b": [0.5]}, "p1": []}
    combined, per_policy = compute_weight_digest(Algo(w))
    p1 = h16(b"")
    p2 = h16(b"b0.5w" + np.ones(3).tobytes())
    assert per_policy == {"p1": p1, "p2": p2}
    assert list(per_policy) == ["p1", "p2"]
    assert combined == h16((p1 + p2).encode())


def test_insertion_order_does_not_matter():
    a = {"x": {"k1": np.zeros(2), "k2": 3}, "y": [1, 2]}
    b = {"y": [1, 2], "x": {"k2": 3, "k1": np.zeros(2)}}
    assert compute_weight_digest(Algo(a)) == compute_weight_digest(algorithm=Algo(b))


def test_single_policy_combined_is_digest_of_its_digest():
    combined, per_policy = compute_weight_digest(Algo({"default_policy": {"w": np.arange(3.0)}}))
    assert combined == h16(per_policy["default_policy"].encode())


@pytest.mark.parametrize("weights", [{}, None])
def test_empty_weights_give_none_silently(weights, caplog):
    with caplog.at_level(logging.DEBUG, logger="vexor_train.utils.weight_digest"):
        assert compute_weight_digest(Algo(weights)) is None
    assert caplog.records == []


class NotBytes(np.ndarray):
    def __new__(cls, n):
        return np.zeros(n).view(cls)

    def tobytes(self, order="C"):
        return "not bytes"


@pytest.mark.parametrize("algo", [
    Algo({"a": 1, 2: 3}),                      # ids that cannot be ordered
    Algo({"p": {"a": 1, 2: 3}}),              # nested keys that cannot be ordered
    object(),                                  # no get_weights
    Algo(np.ones(3)),                          # weights whose truth value is ambiguous
    Algo({"p": _deep(100_000)}),               # nesting deeper than Python allows
    Algo({"p": NotBytes(3)}),                  # an array whose byte dump is not bytes
])
def test_failures_log_a_warning_and_return_none(algo, caplog):
    with caplog.at_level(logging.WARNING, logger="vexor_train.utils.weight_digest"):
        assert compute_weight_digest(algo) is None
    assert len(caplog.records) == 1
    assert caplog.records[0].getMessage().startswith("Failed to compute weight digest: ")


def test_the_module_logger_is_read_at_each_use(monkeypatch, caplog):
    monkeypatch.setattr(wd, "logger", logging.getLogger("replaced.weight_digest"))
    with caplog.at_level(logging.WARNING):
        assert compute_weight_digest(object()) is None
    assert [r.name for r in caplog.records] == ["replaced.weight_digest"]


def test_module_stays_usable_after_a_failure(caplog):
    assert compute_weight_digest(Algo(np.ones(3))) is None
    assert compute_weight_digest(Algo({"p": [1.5]})) == (h16(h16(b"1.5").encode()), {"p": h16(b"1.5")})


def test_argument_errors_reach_the_caller():
    with pytest.raises(TypeError):
        compute_weight_digest()
    with pytest.raises(TypeError):
        compute_weight_digest(Algo({}), Algo({}))
    with pytest.raises(TypeError):
        compute_weight_digest(algo=Algo({}))


def test_module_logger_is_named_after_the_module():
    assert wd.logger.name == "vexor_train.utils.weight_digest"
