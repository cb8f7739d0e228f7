import collections
import gc
import random
import subprocess
import sys
import threading

import numpy as np
import pytest
import torch
from ray.rllib.utils.nested_dict import NestedDict

from vexor_core import spaces as vexor_spaces
from vexor_core.utils import space_kit as core_kit
from vexor_train.utils import space_kit as sk

from harness.recursion import chain, self_dict, self_list

NEG_INF = float("-inf")
BLANKS = " " * 34


class TupleSub(tuple):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


# ------------------------------------------------------------------ module ---

def test_module_names_in_load_order():
    names = [k for k in vars(sk) if not k.startswith("__")]
    assert names == [
        "OrderedDict", "np", "torch", "NestedDict", "vexor_spaces",
        "make_np_array_core", "combine_masks_core", "flatten_object_numpy_core",
        "make_tensor", "make_np_array", "unsquash_action_batch", "combine_masks", "apply_mask",
        "mask_all_zero", "flatten_object_torch", "flatten_object_batch", "flatten_object_numpy",
        "unpack_logits",
    ]
    assert sk.OrderedDict is collections.OrderedDict
    assert sk.np is np and sk.torch is torch and sk.NestedDict is NestedDict
    assert sk.vexor_spaces is vexor_spaces
    assert sk.make_np_array_core is core_kit.make_np_array
    assert sk.combine_masks_core is core_kit.combine_masks
    assert sk.flatten_object_numpy_core is core_kit.flatten_object_numpy


def test_load_fails_without_a_core_function():
    # The load fails with the error the import statement itself gives as its cause.
    code = (
        "import vexor_core.utils.space_kit as c\n"
        "del c.combine_masks\n"
        "def shown(e):\n"
        "    return repr((type(e).__name__, str(e), e.name, e.path))\n"
        "try:\n"
        "    from vexor_core.utils.space_kit import combine_masks\n"
        "except ImportError as e:\n"
        "    print(shown(e))\n"
        "try:\n"
        "    import vexor_train.utils.space_kit\n"
        "except ImportError as e:\n"
        "    print(shown(e.__cause__))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    lines = out.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1], (out.stdout, out.stderr)
    assert "cannot import name 'combine_masks'" in lines[0] and core_kit.__file__ in lines[0]


@pytest.mark.parametrize("call", [
    lambda: sk.make_tensor(),
    lambda: sk.make_tensor(np.zeros(1), torch.float32, 1),
    lambda: sk.make_tensor(np.zeros(1), dtyp=torch.float32),
    lambda: sk.make_np_array(),
    lambda: sk.combine_masks(np.ones(1)),
    lambda: sk.combine_masks(np.ones(1), np.ones(1), np.ones(1)),
    lambda: sk.apply_mask(np.ones(1)),
    lambda: sk.apply_mask(np.ones(1), mask=np.ones(1)),
    lambda: sk.mask_all_zero(),
    lambda: sk.mask_all_zero(mask=np.ones(1)),
    lambda: sk.flatten_object_numpy(object=np.ones(1)),
    lambda: sk.flatten_object_torch(obj=np.ones(1)),
    lambda: sk.flatten_object_batch(np.ones((1, 1)), np.ones((1, 1))),
    lambda: sk.unpack_logits(torch.ones(1)),
    lambda: sk.unsquash_action_batch({}),
])
def test_argument_count_and_keywords_are_checked(call):
    with pytest.raises(TypeError):
        call()


def test_every_argument_may_be_given_by_name():
    a = np.array([1.0, 2.0], dtype=np.float32)
    assert sk.make_tensor(x=a, dtype=torch.float64).dtype == torch.float64
    assert sk.make_np_array(x=torch.ones(2), dtype=np.int8).dtype == np.int8
    assert torch.equal(sk.combine_masks(mask1=torch.ones(2), mask2=torch.zeros(2)), torch.zeros(2))
    assert sk.apply_mask(action_mask=np.ones(2), logits=a).tolist() == [1.0, 2.0]
    assert sk.mask_all_zero(action_mask=np.zeros(2))
    assert sk.flatten_object_numpy(obj=a).tolist() == [1.0, 2.0]
    assert sk.flatten_object_torch(object=[a]).tolist() == [1.0, 2.0]
    assert sk.flatten_object_batch(object=[a[None]]).tolist() == [[1.0, 2.0]]
    assert sk.unpack_logits(space=vexor_spaces.Discrete(2), logits=a) is a
    assert sk.unsquash_action_batch(action_space_struct={}, action_batch={}) == {}


def test_functions_pickle_by_reference():
    import pickle

    import cloudpickle

    for fn in (sk.apply_mask, sk.flatten_object_batch, sk.make_tensor):
        assert pickle.loads(pickle.dumps(fn)) is fn
        assert cloudpickle.loads(cloudpickle.dumps(fn)) is fn


# ------------------------------------------------------------ make_tensor ---

def test_make_tensor_default_and_given_dtype():
    a = np.arange(6, dtype=np.int32).reshape(2, 3)
    t = sk.make_tensor(a)
    assert t.dtype == torch.float32 and t.shape == (2, 3)
    assert t.tolist() == a.tolist()
    assert sk.make_tensor(a, torch.int64).dtype == torch.int64


def test_make_tensor_keeps_nesting_with_plain_containers():
    od = collections.OrderedDict([("z", np.ones(1)), ("a", np.zeros(2))])
    out = sk.make_tensor(od)
    assert type(out) is dict and list(out) == ["z", "a"]

    value = (np.ones(2), {"k": np.zeros(1)}, [np.ones(1), np.ones(1), np.ones(1)])
    out = sk.make_tensor(value, dtype=torch.float64)
    assert type(out) is tuple and type(out[1]) is dict and type(out[2]) is list and len(out[2]) == 3
    assert all(t.dtype == torch.float64 for t in (out[0], out[1]["k"], *out[2]))

    assert type(sk.make_tensor(TupleSub([np.ones(1)]))) is tuple
    assert type(sk.make_tensor(ListSub([np.ones(1)]))) is list


def test_make_tensor_scalars_and_rejections():
    t = sk.make_tensor(3)
    assert t.dim() == 0 and t.dtype == torch.float32 and t.item() == 3.0
    with pytest.raises(TypeError):  # the tensor constructor's own error
        sk.make_tensor(None)
    # A NestedDict is no dictionary here: it goes to the constructor as it is.
    with pytest.raises(Exception):
        sk.make_tensor(NestedDict({"a": np.ones(1)}))


def test_make_tensor_copies():
    a = np.zeros(3, dtype=np.float32)
    t = sk.make_tensor(a)
    a[:] = 7
    assert t.tolist() == [0.0, 0.0, 0.0]


# ---------------------------------------------------------- make_np_array ---

def test_make_np_array_of_tensors():
    t = torch.tensor([1.5, 2.5], requires_grad=True)
    out = sk.make_np_array(t)
    assert isinstance(out, np.ndarray) and out.dtype == np.float32 and out.tolist() == [1.5, 2.5]
    plain = torch.arange(3, dtype=torch.float32)
    copy = sk.make_np_array(plain)
    plain[0] = 9
    assert copy.tolist() == [0.0, 1.0, 2.0]  # never shares memory
    assert sk.make_np_array(plain, dtype=np.int64).dtype == np.int64


def test_make_np_array_hands_other_values_to_the_core(monkeypatch):
    out = sk.make_np_array([1, 2, 3])
    assert out.dtype == np.float32 and out.tolist() == [1.0, 2.0, 3.0]
    seen = []
    monkeypatch.setattr(sk, "make_np_array_core", lambda x, **kw: seen.append((x, kw)) or "core")
    nested = {"t": torch.ones(1)}
    assert sk.make_np_array(nested, np.int8) == "core"
    assert seen == [(nested, {"dtype": np.int8})]


# ---------------------------------------------------------- combine_masks ---

def test_combine_masks():
    out = sk.combine_masks(torch.tensor([1, 0, 1]), torch.tensor([1, 1, 0]))
    assert out.tolist() == [1, 0, 0]


def test_combine_masks_goes_to_the_core_unless_the_first_is_a_tensor(monkeypatch):
    seen = []
    monkeypatch.setattr(sk, "combine_masks_core", lambda *a, **kw: seen.append((a, kw)) or "core")
    a, b = np.ones(2), torch.ones(2)
    assert sk.combine_masks(a, b) == "core"
    assert seen[0][0][0] is a and seen[0][0][1] is b and seen[0][1] == {}


# ---------------------------------------------------------- mask_all_zero ---

@pytest.mark.parametrize("mask, expected", [
    (np.zeros(0), True),
    ({}, True), ((), True), ([], True),
    ({"a": np.zeros(3), "b": np.array([0, 1])}, False),
    ({"a": [torch.zeros(2), (torch.zeros(1, 3),)], "b": {"c": [torch.zeros(4)]}}, True),
    (np.zeros(4, dtype=bool), True),
    (np.array([0.0, -0.0]), True),
    (np.array([0.0, np.nan]), False),
    (torch.tensor([[0, 0, 0], [0, 0, 1]]), False),
    (torch.zeros(3, 4), True),
    (np.arange(12).reshape(3, 4).T[1:], False),
    (torch.zeros(3, requires_grad=True), True),
    (torch.tensor([0.0, 1.0], dtype=torch.bfloat16), False),
    (torch.zeros(2, dtype=torch.float16), True),
    (np.matrix([[0, 0]]), True),
    (collections.OrderedDict(a=np.zeros(1), b=np.ones(1)), False),
    (TupleSub([np.zeros(1)]), True),
])
def test_mask_all_zero(mask, expected):
    result = sk.mask_all_zero(mask)
    assert type(result) is bool and result is expected


def test_mask_all_zero_strided_first_columns():
    # Columns 0 of [[0..3],[4..7],[8..11]] are 0, 4, 8: not all zero.
    assert sk.mask_all_zero(np.arange(12).reshape(3, 4)[:, ::4]) is False
    assert sk.mask_all_zero(np.arange(12).reshape(3, 4)[:1, :1]) is True


def test_mask_all_zero_walks_nested_dicts():
    nd = NestedDict({"a": {"b": np.zeros(2), "c": {}}, "d": torch.zeros(1)})
    assert sk.mask_all_zero(nd) is True
    nd["a", "e"] = np.array([0, 1])
    assert sk.mask_all_zero(nd) is False


def test_mask_all_zero_stops_at_the_first_allowed_action():
    # The second value would be rejected if it were examined.
    assert sk.mask_all_zero({"a": np.ones(1), "b": "not a mask"}) is False
    with pytest.raises(ValueError, match="^Unsupported mask type: str$"):
        sk.mask_all_zero({"a": np.zeros(1), "b": "not a mask"})


@pytest.mark.parametrize("value, name", [(0, "int"), (None, "NoneType"), ("x", "str"), (1.0, "float"),
                                         (np.float32(0), "float32")])
def test_mask_all_zero_rejects_other_kinds(value, name):
    with pytest.raises(ValueError) as info:
        sk.mask_all_zero(value)
    assert str(info.value) == f"Unsupported mask type: {name}"


# -------------------------------------------------------------- apply_mask ---

def test_apply_mask_on_tensors_and_arrays():
    out = sk.apply_mask(torch.tensor([1.0, 2.0, 3.0]), torch.tensor([1, 0, 1]))
    assert isinstance(out, torch.Tensor) and out.tolist() == [1.0, NEG_INF, 3.0]
    assert sk.apply_mask(torch.tensor([1.0, 2.0]), torch.zeros(2)).tolist() == [NEG_INF, NEG_INF]
    out = sk.apply_mask(np.array([1.0, 2.0, 3.0]), np.array([1, 0, 1]))
    assert isinstance(out, np.ndarray) and out.tolist() == [1.0, NEG_INF, 3.0]


@pytest.mark.parametrize("logits_dtype", [np.float32, np.float64, np.int8, np.int32, np.int64, np.uint16, np.bool_,
                                          np.float16])
@pytest.mark.parametrize("mask_dtype", [np.bool_, np.int8, np.uint8, np.int64, np.float32, np.float64, np.float16])
def test_apply_mask_numpy_values_and_types(logits_dtype, mask_dtype):
    rng = np.random.default_rng(0)
    logits = (rng.normal(size=(3, 5)) * 10).astype(logits_dtype)
    mask_values = rng.choice([0, 1, 0.5, 3.0], size=(3, 5)) if np.dtype(mask_dtype).kind == "f" else \
        rng.integers(0, 2, size=(3, 5))
    mask = mask_values.astype(mask_dtype)
    term_dtype = mask.dtype if mask.dtype.kind == "f" else np.float32
    with np.errstate(divide="ignore"):
        expected = logits + np.log(mask.astype(term_dtype))
    out = sk.apply_mask(logits, mask)
    assert out.dtype == expected.dtype
    np.testing.assert_allclose(out, expected, rtol=1e-6)
    assert np.array_equal(np.isneginf(out), np.isneginf(expected))


@pytest.mark.parametrize("logits_dtype", [torch.float32, torch.float64, torch.int64, torch.bool, torch.float16])
@pytest.mark.parametrize("mask_dtype", [torch.bool, torch.int8, torch.int64, torch.float32, torch.float64])
def test_apply_mask_tensor_values_and_types(logits_dtype, mask_dtype):
    g = torch.Generator().manual_seed(0)
    logits = (torch.randn(4, 3, generator=g) * 10).to(logits_dtype)
    mask = torch.randint(0, 2, (4, 3), generator=g).to(mask_dtype)
    if mask_dtype.is_floating_point:
        mask[0, 0] = 0.5
    expected = logits + torch.clamp(torch.log(mask), min=NEG_INF)
    out = sk.apply_mask(logits, mask)
    assert out.dtype == expected.dtype
    torch.testing.assert_close(out, expected, equal_nan=True)


def test_apply_mask_mask_values_other_than_zero_and_one():
    out = sk.apply_mask(np.zeros(4), np.array([0.5, np.e, -1.0, 1.0]))
    assert out[0] == pytest.approx(np.log(0.5)) and out[1] == pytest.approx(1.0)
    assert np.isnan(out[2]) and out[3] == 0.0


def test_apply_mask_keeps_gradients():
    logits = torch.tensor([1.0, 2.0, 3.0], requires_grad=True)
    out = sk.apply_mask(logits, torch.tensor([1, 0, 1]))
    out[torch.isfinite(out)].sum().backward()
    assert logits.grad.tolist() == [1.0, 0.0, 1.0]


def test_apply_mask_strided_and_zero_dimensional_leaves():
    base = np.arange(12, dtype=np.float32).reshape(3, 4)
    mask = np.ones((4, 3), dtype=np.int8)[::-1]
    mask[0, 1] = 0
    out = sk.apply_mask(base.T, mask)
    expected = base.T + np.log(mask.astype(np.float32), where=mask > 0, out=np.full(mask.shape, NEG_INF, np.float32))
    assert np.array_equal(out, expected)
    # NumPy arithmetic on 0-d arrays gives a scalar; so does the masking.
    scalar = sk.apply_mask(np.array(2.0), np.array(1))
    assert isinstance(scalar, np.floating) and scalar == 2.0
    assert sk.apply_mask(torch.tensor(2.0), torch.tensor(0)).item() == NEG_INF


def test_apply_mask_mixed_libraries():
    out = sk.apply_mask(np.array([1.0, 2.0], dtype=np.float32), torch.tensor([0, 1]))
    assert isinstance(out, torch.Tensor) and out.tolist() == [NEG_INF, 2.0]
    out = sk.apply_mask(torch.tensor([1.0, 2.0]), np.array([1, 0]))
    assert isinstance(out, torch.Tensor) and out.tolist() == [1.0, NEG_INF]


def test_apply_mask_shape_mismatch():
    with pytest.raises(ValueError) as info:
        sk.apply_mask(np.zeros((2, 3)), np.zeros((2, 4)))
    assert str(info.value) == "Action mask shape ((2, 4)) does not match logits shape ((2, 3))"
    # A NumPy shape and a tensor shape with the same extents are equal.
    assert sk.apply_mask(torch.zeros(2, 3), np.ones((2, 3))).shape == (2, 3)


def test_apply_mask_dictionaries():
    logits = {"b": np.array([1.0, 2.0]), "a": np.array([3.0])}
    out = sk.apply_mask(logits, {"a": np.array([0]), "b": np.array([1, 1])})
    assert list(out) == ["a", "b"] and out["a"].tolist() == [NEG_INF] and out["b"].tolist() == [1.0, 2.0]
    with pytest.raises(ValueError) as info:
        sk.apply_mask(logits, {"a": np.array([0])})
    assert str(info.value) == "Action mask keys (['a']) do not match logits keys (['b', 'a'])"
    ordered = sk.apply_mask(logits, collections.OrderedDict(b=np.ones(2), a=np.ones(1)))
    assert type(ordered) is dict and list(ordered) == ["b", "a"]


def test_apply_mask_nested_dict_mask():
    logits = {"a": {"x": torch.zeros(2)}, "b": torch.ones(1)}
    out = sk.apply_mask(logits, NestedDict({"a": {"x": torch.tensor([1, 0])}, "b": torch.tensor([1])}))
    assert type(out) is dict and type(out["a"]) is dict
    assert out["a"]["x"].tolist() == [0.0, NEG_INF] and out["b"].tolist() == [1.0]


def test_apply_mask_sequences_follow_the_mask_kind():
    out = sk.apply_mask([np.ones(1), np.ones(2)], (np.ones(1), np.zeros(2)))
    assert type(out) is tuple and out[1].tolist() == [NEG_INF, NEG_INF]
    assert type(sk.apply_mask((np.ones(1),), ListSub([np.ones(1)]))) is list
    with pytest.raises(ValueError) as info:
        sk.apply_mask([np.ones(1)] * 3, (np.ones(1), np.ones(1)))
    assert str(info.value) == "Action mask shape (2) does not match logits shape (3)"


def test_apply_mask_casts_unreconciled_kinds():
    out = sk.apply_mask([1.0, 2.0, 3.0], np.array([1, 0, 1]))
    assert isinstance(out, np.ndarray) and out.dtype == np.float32 and out.tolist() == [1.0, NEG_INF, 3.0]


def test_apply_mask_equal_unsupported_kinds_are_not_cast():
    with pytest.raises(ValueError) as info:
        sk.apply_mask(1, 2)
    assert str(info.value) == "Unsupported mask type: int"


def test_apply_mask_cast_failure_message():
    # The logits cast fails: both values are printed as they came.
    with pytest.raises(ValueError) as info:
        sk.apply_mask("abc", np.array([1, 0]))
    msg = str(info.value)
    assert msg.startswith(f"Cannot apply mask of type ndarray to logits of type{BLANKS}str -- [1 0] -- abc. "
                          f"Tried to cast both to{BLANKS}np.ndarray and failed with error: ")
    assert isinstance(info.value.__cause__, ValueError)
    assert msg.endswith(str(info.value.__cause__))


def test_apply_mask_retry_failure_message_shows_converted_values():
    with pytest.raises(ValueError) as info:
        sk.apply_mask([1, 2, 3], np.array([1, 0]))
    assert str(info.value) == (
        f"Cannot apply mask of type ndarray to logits of type{BLANKS}ndarray -- [1 0] -- [1. 2. 3.]. "
        f"Tried to cast both to{BLANKS}np.ndarray and failed with error: "
        "Action mask shape ((2,)) does not match logits shape ((3,))")


def test_apply_mask_leaves_inputs_alone():
    logits = {"a": np.array([1.0, 2.0]), "b": [torch.tensor([3.0])]}
    mask = {"a": np.array([0, 1]), "b": [torch.tensor([0])]}
    sk.apply_mask(logits, mask)
    assert logits["a"].tolist() == [1.0, 2.0] and logits["b"][0].tolist() == [3.0]
    assert mask["a"].tolist() == [0, 1]


# ------------------------------------------------------------- flattening ---

def reference_flatten(obj, batch):
    """The step-by-step algorithm with the tensor library."""
    flat = (lambda t: torch.flatten(t, start_dim=1)) if batch else torch.flatten
    cat = (lambda p: torch.cat(p, dim=1)) if batch else torch.cat
    if isinstance(obj, np.ndarray):
        return flat(torch.from_numpy(obj))
    if isinstance(obj, torch.Tensor):
        return flat(obj)
    if isinstance(obj, (dict, NestedDict)):
        return cat([reference_flatten(obj[k], batch) for k in obj.keys()])
    if isinstance(obj, (tuple, list)):
        return cat([reference_flatten(v, batch) for v in obj])
    raise ValueError("Unsupported object type: " + str(type(obj)))


def outcome(fn, *args):
    try:
        return "ok", fn(*args)
    except Exception as e:  # noqa: BLE001 - compared with the reference outcome
        return "error", (type(e), str(e))


def assert_same_outcome(got, want):
    assert got[0] == want[0], (got, want)
    if got[0] == "error":
        assert got[1] == want[1]
        return
    a, b = got[1], want[1]
    assert a.dtype == b.dtype and a.shape == b.shape
    assert torch.equal(a, b) or torch.allclose(a.double(), b.double(), equal_nan=True)
    assert a.requires_grad == b.requires_grad


DTYPES = [np.bool_, np.int8, np.uint8, np.int16, np.int32, np.int64, np.float16, np.float32, np.float64, np.uint16]


def random_leaf(rng, batch, allow_odd):
    shape = [batch] + [rng.randint(1, 3) for _ in range(rng.randint(1, 3))]
    dtype = rng.choice(DTYPES if allow_odd else DTYPES[:6] + DTYPES[7:9])
    a = (np.random.default_rng(rng.randint(0, 10 ** 6)).normal(size=[s * 2 for s in shape]) * 5).astype(dtype)
    a = a[tuple(slice(None, None, 2) for _ in shape)]  # strided view
    kind = rng.random()
    if allow_odd and kind < 0.05:
        return a[::-1]  # negative strides: the tensor library refuses them
    if allow_odd and kind < 0.1:
        return np.ones(3, dtype=np.float32)  # no batch dimension
    if kind < 0.5:
        t = torch.from_numpy(np.ascontiguousarray(a)) if rng.random() < 0.5 else torch.from_numpy(a.copy()).transpose(0, -1).transpose(0, -1)
        if allow_odd and t.is_floating_point() and rng.random() < 0.2:
            t = t.clone().requires_grad_(True)
        return t
    return a


def random_tree(rng, batch, depth, allow_odd):
    if depth == 0 or rng.random() < 0.3:
        return random_leaf(rng, batch, allow_odd)
    n = rng.randint(1, 4)
    kids = [random_tree(rng, batch, depth - 1, allow_odd) for _ in range(n)]
    keys = [rng.choice("abcdefgh") + str(i) for i in range(n)]
    kind = rng.randrange(6)
    if kind == 0:
        return dict(zip(keys, kids))
    if kind == 1:
        return collections.OrderedDict(zip(keys, kids))
    if kind == 2:
        return NestedDict(dict(zip(keys, kids)))
    if kind == 3:
        return tuple(kids)
    if kind == 4:
        return ListSub(kids)
    return kids


@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize("allow_odd", [False, True])
def test_flatten_matches_the_step_by_step_algorithm(seed, allow_odd):
    rng = random.Random(seed)
    batch = rng.choice([1, 3])
    tree = random_tree(rng, batch, 3, allow_odd)
    assert_same_outcome(outcome(sk.flatten_object_batch, tree), outcome(reference_flatten, tree, True))
    assert_same_outcome(outcome(sk.flatten_object_torch, tree), outcome(reference_flatten, tree, False))


def unaligned(shape, dtype=np.float32):
    n = int(np.prod(shape))
    raw = np.arange(n * np.dtype(dtype).itemsize + 1, dtype=np.uint8)
    return np.frombuffer(raw.data, dtype=dtype, count=n, offset=1).reshape(shape)


def negated_view():
    """A real tensor whose negation is pending (a lazily negated view)."""
    t = torch.tensor([[1 + 2j, 3 - 1j]]).conj().imag
    assert t.is_neg()
    return t


@pytest.mark.parametrize("leaf", [
    pytest.param(unaligned((2, 3)), id="unaligned"),
    pytest.param(np.arange(6, dtype=">f4").reshape(2, 3), id="big-endian"),
    pytest.param(negated_view().expand(2, 2), id="negated-view"),
    pytest.param(torch._efficientzerotensor(2, 3), id="lazy-zero"),  # exports no memory
    pytest.param(torch.zeros(2, 3, dtype=torch.bfloat16), id="bfloat16"),
    pytest.param(np.arange(6, dtype=np.float16).reshape(2, 3), id="float16"),
    pytest.param(np.arange(6).reshape(2, 3)[:, ::-2], id="negative-strides"),
])
def test_flatten_unusual_leaves(leaf):
    tree = {"x": leaf, "y": [np.ones((2, 1), dtype=np.float32)]}
    assert_same_outcome(outcome(sk.flatten_object_batch, tree), outcome(reference_flatten, tree, True))
    assert_same_outcome(outcome(sk.flatten_object_torch, tree), outcome(reference_flatten, tree, False))


def test_unusual_mask_leaves():
    assert sk.mask_all_zero(negated_view()) is False
    assert sk.mask_all_zero(np.zeros(3, dtype=">f8")) is True
    assert sk.mask_all_zero(unaligned((3,))) is False
    assert sk.apply_mask(torch.zeros(1, 2), negated_view()).tolist()[0][1] == 0.0  # log(1), not log(-1)
    lazy_zero = torch._efficientzerotensor(2)
    assert sk.mask_all_zero(lazy_zero) is True
    assert sk.apply_mask(torch.ones(2), lazy_zero).tolist() == [NEG_INF, NEG_INF]
    assert sk.apply_mask(lazy_zero, torch.tensor([1, 0])).tolist() == [0.0, NEG_INF]
    assert sk.apply_mask(np.zeros(2), np.array([1, 0], dtype=">i4")).tolist() == [0.0, NEG_INF]
    logits = unaligned((2, 2))
    assert np.array_equal(sk.apply_mask(logits, np.array([[1, 0], [1, 1]])),
                          logits + np.array([[0, NEG_INF], [0, 0]], dtype=np.float32))


class FreshValues(dict):
    """Hands out a new array at every lookup: the container holds none of them."""

    def __init__(self, batch, *keys):
        super().__init__((k, None) for k in keys)
        self.batch, self.made = batch, 0

    def __getitem__(self, key):
        self.made += 1
        shape = (self.batch, 3) if self.batch else (3,)
        return np.full(shape, float(self.made))


@pytest.mark.parametrize("fn, batch", [(sk.flatten_object_torch, 0), (sk.flatten_object_batch, 2)])
def test_flatten_keeps_looked_up_leaves_alive(fn, batch):
    out = fn(FreshValues(batch, "a", "b", "c"))
    assert out.reshape(-1, 9)[0].tolist() == [1.0] * 3 + [2.0] * 3 + [3.0] * 3


@pytest.mark.parametrize("fn, batch", [(sk.flatten_object_torch, 0), (sk.flatten_object_batch, 2)])
def test_flatten_a_list_emptied_by_a_lookup_inside_it(fn, batch):
    # A dictionary's keys() that empties the list around it: the walk sees
    # the list as its iterator does and stops, as the step-by-step walk does.
    shape = (batch, 1) if batch else (1,)
    outer = []

    class Emptying(dict):
        def keys(self):
            outer.clear()
            gc.collect()
            return super().keys()

    outer.extend([Emptying(a=np.ones(shape))] + [np.full(shape, 2.0 + i) for i in range(5)])
    assert fn(outer).reshape(-1).tolist() == [1.0] * max(batch, 1)


@pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning")  # the shape test, as for any traced comparison
def test_traced_functions_follow_their_inputs():
    def flat(a, b):
        return sk.flatten_object_batch({"a": a, "b": [b]}) + sk.flatten_object_torch((a, b)).sum()

    def masked(logits, mask):
        return sk.apply_mask(logits, mask)

    traced = torch.jit.trace(flat, (torch.ones(2, 3), torch.ones(2, 1)))
    a, b = torch.arange(6.0).reshape(2, 3), torch.full((2, 1), -1.0)
    assert torch.equal(traced(a, b), flat(a, b))
    traced = torch.jit.trace(masked, (torch.ones(3), torch.tensor([1, 0, 1])))
    assert traced(torch.full((3,), 2.0), torch.tensor([0, 1, 1])).tolist() == [NEG_INF, 2.0, 2.0]


def test_flatten_visits_keys_in_container_order():
    od = collections.OrderedDict(a=np.array([1.0]), b=np.array([2.0]), c=np.array([3.0]))
    od.move_to_end("a")
    nd = NestedDict()
    nd["b"] = np.array([2.0])
    nd["a", "x"] = np.array([1.0])
    for value, want in [({"b": np.array([2.0]), "a": np.array([1.0])}, [2.0, 1.0]),
                        (od, [2.0, 3.0, 1.0]), (nd, [2.0, 1.0])]:
        assert sk.flatten_object_torch(value).tolist() == want
    nd_batch = NestedDict()
    nd_batch["b"] = torch.full((2, 1), 2.0)
    nd_batch["a", "x"] = np.ones((2, 1), dtype=np.float32)
    assert sk.flatten_object_batch(nd_batch).tolist() == [[2.0, 1.0], [2.0, 1.0]]


def test_flatten_batch_examples():
    b = 5
    a = torch.arange(b * 6, dtype=torch.float32).reshape(b, 2, 3)
    out = sk.flatten_object_batch({"a": a, "b": np.ones((b, 4), dtype=np.float32)})
    assert out.shape == (b, 10) and torch.equal(out[:, :6], a.reshape(b, 6)) and torch.all(out[:, 6:] == 1)
    assert sk.flatten_object_batch([torch.zeros(b, 3), torch.ones(b, 1)]).shape == (b, 4)
    single = torch.zeros(b, 2, 2)
    flat = sk.flatten_object_batch(single)
    assert flat.shape == (b, 4) and flat.data_ptr() == single.data_ptr()  # a view, as the library gives it


def test_flatten_torch_examples():
    out = sk.flatten_object_torch((np.arange(4.0).reshape(2, 2), torch.tensor([7.0, 8.0, 9.0], dtype=torch.float64)))
    assert out.tolist() == [0.0, 1.0, 2.0, 3.0, 7.0, 8.0, 9.0] and out.dtype == torch.float64


def test_flatten_result_is_new_and_inputs_untouched():
    a = np.zeros((2, 2), dtype=np.float32)
    out = sk.flatten_object_batch({"a": a, "b": a})
    out += 1
    assert a.sum() == 0


def test_flatten_keeps_gradients():
    w = torch.ones(2, 3, requires_grad=True)
    out = sk.flatten_object_batch({"w": w, "c": np.ones((2, 1), dtype=np.float32)})
    assert out.requires_grad
    out.sum().backward()
    assert torch.equal(w.grad, torch.ones(2, 3))


@pytest.mark.parametrize("fn", [sk.flatten_object_torch, sk.flatten_object_batch])
@pytest.mark.parametrize("value, kind", [([np.ones((1, 1)), 3], "<class 'int'>"),
                                         ({"a": {"b": "x"}}, "<class 'str'>"),
                                         ((None,), "<class 'NoneType'>"),
                                         ([np.float32(1.0)], "<class 'numpy.float32'>"),
                                         (7, "<class 'int'>")])
def test_flatten_rejects_other_kinds(fn, value, kind):
    with pytest.raises(ValueError) as info:
        fn(value)
    assert str(info.value) == "Unsupported object type: " + kind


@pytest.mark.parametrize("fn", [sk.flatten_object_torch, sk.flatten_object_batch])
@pytest.mark.parametrize("value", [{}, (), [], {"a": np.ones((1, 1)), "b": []}, NestedDict()])
def test_flatten_empty_containers_give_the_library_error(fn, value):
    with pytest.raises(ValueError, match=r"^torch.cat\(\): expected a non-empty list of Tensors$"):
        fn(value)


def test_flatten_batch_library_errors_pass_unchanged():
    with pytest.raises(RuntimeError, match="Sizes of tensors must match"):
        sk.flatten_object_batch({"a": torch.zeros(2, 1), "b": torch.zeros(3, 1)})
    with pytest.raises(IndexError, match="Dimension out of range"):
        sk.flatten_object_batch([torch.zeros(2)])


def test_flatten_object_numpy():
    t = torch.arange(6.0).reshape(2, 3).requires_grad_(True)
    out = sk.flatten_object_numpy(t)
    assert isinstance(out, np.ndarray) and out.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    half = torch.zeros(2, dtype=torch.float16)
    assert sk.flatten_object_numpy(half).dtype == np.float16  # no type change
    nested = {"b": np.array([1, 2]), "a": {"c": np.array([3.0])}}
    assert sk.flatten_object_numpy(nested).tolist() == [1.0, 2.0, 3.0]


def test_flatten_object_numpy_delegates_to_the_core(monkeypatch):
    seen = []
    monkeypatch.setattr(sk, "flatten_object_numpy_core", lambda obj: seen.append(obj) or "core")
    nd = NestedDict({"a": {"b": np.ones(1)}})
    assert sk.flatten_object_numpy(nd) == "core"
    assert type(seen[0]) is dict and type(seen[0]["a"]) is dict
    assert sk.flatten_object_numpy([1]) == "core" and seen[1] == [1]
    assert sk.flatten_object_numpy(torch.ones(1)).tolist() == [1.0]  # tensors never reach it
    assert len(seen) == 2


# ------------------------------------------------------------ late binding ---

def test_recursion_goes_through_the_module_names(monkeypatch):
    calls = collections.Counter()
    for name in ("apply_mask", "mask_all_zero", "flatten_object_batch", "flatten_object_torch", "make_tensor",
                 "unpack_logits"):
        original = getattr(sk, name)

        def wrapper(*args, _original=original, _name=name, **kwargs):
            calls[_name] += 1
            return _original(*args, **kwargs)

        monkeypatch.setattr(sk, name, wrapper)

    tree = {"a": [np.zeros((2, 1)), np.ones((2, 2))], "b": np.zeros((2, 1))}
    sk.flatten_object_batch(tree)
    assert calls["flatten_object_batch"] == 1 + 4  # every level is an ordinary call
    sk.flatten_object_torch(tree)
    assert calls["flatten_object_torch"] == 1 + 4
    sk.mask_all_zero(tree)
    assert calls["mask_all_zero"] == 1 + 3  # "a", its two leaves; stops before "b"
    sk.apply_mask(tree, tree)
    assert calls["apply_mask"] == 1 + 4
    sk.make_tensor(tree)
    assert calls["make_tensor"] == 1 + 4
    space = vexor_spaces.Tuple([vexor_spaces.Box(0, 1, (1,)), vexor_spaces.Box(0, 1, (2,))])
    sk.unpack_logits(torch.zeros(3), space)
    assert calls["unpack_logits"] == 1 + 2


def test_cast_step_uses_the_module_make_np_array(monkeypatch):
    seen = []

    def fake(x, dtype=None):
        seen.append(dtype)
        return np.asarray(x, dtype=dtype)

    monkeypatch.setattr(sk, "make_np_array", fake)
    out = sk.apply_mask([1.0, 2.0], np.array([0, 1]))
    assert seen == [np.float32, np.int8] and out.tolist() == [NEG_INF, 2.0]


# ------------------------------------------------------------ unpack_logits ---

def test_unpack_logits_dict_space():
    space = vexor_spaces.Dict(collections.OrderedDict(b=vexor_spaces.Box(0, 1, (4,)), a=vexor_spaces.Box(0, 1, (3,))))
    logits = torch.arange(14.0).reshape(2, 7)
    out = sk.unpack_logits(logits, space)
    assert type(out) is collections.OrderedDict and list(out) == ["b", "a"]
    assert torch.equal(out["b"], logits[:, :4]) and torch.equal(out["a"], logits[:, 4:])


def test_unpack_logits_tuple_space_with_batch_dimensions():
    space = vexor_spaces.Tuple([vexor_spaces.Box(0, 1, (2, 3))])
    out = sk.unpack_logits(torch.zeros(2, 3, 4, 6), space)
    assert type(out) is list and out[0].shape == (2, 3, 4, 2, 3)


def test_unpack_logits_nested_and_multi_discrete():
    inner = vexor_spaces.Tuple([vexor_spaces.Box(0, 1, (2,)), vexor_spaces.Box(0, 1, (1,))])
    space = vexor_spaces.Dict(collections.OrderedDict(x=inner, y=vexor_spaces.Box(0, 1, (1,))))
    logits = torch.arange(8.0).reshape(2, 4)
    out = sk.unpack_logits(logits, space)
    assert out["x"][0].tolist() == [[0.0, 1.0], [4.0, 5.0]] and out["x"][1].tolist() == [[2.0], [6.0]]
    assert out["y"].tolist() == [[3.0], [7.0]]
    md = vexor_spaces.MultiDiscrete([3, 2])
    parts = sk.unpack_logits(torch.arange(10.0).reshape(2, 5), md)
    assert [p.shape for p in parts] == [(2, 3), (2, 2)]
    assert [p.tolist() for p in sk.unpack_logits(torch.arange(5.0), md)] == [[0.0, 1.0, 2.0], [3.0, 4.0]]


def test_unpack_logits_edges():
    box = vexor_spaces.Box(0, 1, (2,))
    assert sk.unpack_logits("anything", box) == "anything"
    assert sk.unpack_logits("anything", vexor_spaces.Discrete(3)) == "anything"
    empty = sk.unpack_logits(torch.zeros(2, 3), vexor_spaces.Dict({}))
    assert empty == collections.OrderedDict() and type(empty) is collections.OrderedDict
    with pytest.raises(AttributeError):  # the shape is read even with no parts
        sk.unpack_logits(object(), vexor_spaces.Dict({}))
    unpacked = {"a": 1}
    assert sk.unpack_logits(unpacked, vexor_spaces.Dict({"a": box})) is unpacked
    seq = (1, 2)
    assert sk.unpack_logits(seq, vexor_spaces.Tuple([box])) is seq
    wide = sk.unpack_logits(torch.arange(10.0).reshape(2, 5), vexor_spaces.Tuple([box]))
    assert wide[0].tolist() == [[0.0, 1.0], [5.0, 6.0]]  # extra columns dropped
    with pytest.raises(RuntimeError):  # too narrow: the reshape fails
        sk.unpack_logits(torch.zeros(2, 1), vexor_spaces.Tuple([box]))


# ----------------------------------------------------- unsquash_action_batch ---

def test_unsquash_action_batch_per_sample(monkeypatch):
    seen = []

    def fake(action, space):
        seen.append((action.tolist(), space))
        return len(seen)

    monkeypatch.setattr(core_kit, "unsquash_action", fake)
    space = vexor_spaces.Box(-1, 1, (2,))
    out = sk.unsquash_action_batch({"k": torch.arange(6.0).reshape(3, 2)}, {"k": space, "other": None})
    assert out == {"k": [1, 2, 3]}
    assert seen == [([0.0, 1.0], space), ([2.0, 3.0], space), ([4.0, 5.0], space)]


def test_unsquash_action_batch_with_the_core_function():
    space = vexor_spaces.Box(0.0, 10.0, (2,))
    out = sk.unsquash_action_batch({"k": torch.tensor([[-1.0, 1.0], [0.0, 0.0]])}, {"k": space})
    assert [a.tolist() for a in out["k"]] == [[0.0, 10.0], [5.0, 5.0]]
    with pytest.raises(KeyError):
        sk.unsquash_action_batch({"k": torch.zeros(1, 2)}, {})


def test_unsquash_action_batch_binds_the_core_function_at_each_call(monkeypatch):
    assert sk.unsquash_action_batch({}, {}) == {}
    monkeypatch.delattr(core_kit, "unsquash_action")
    with pytest.raises(ImportError) as own:
        from vexor_core.utils.space_kit import unsquash_action  # noqa: F401
    with pytest.raises(ImportError) as info:
        sk.unsquash_action_batch({}, {})
    # The import statement's own error, unchanged.
    assert str(info.value) == str(own.value)
    assert (info.value.name, info.value.path) == (own.value.name, own.value.path) == \
        ("vexor_core.utils.space_kit", core_kit.__file__)


# --------------------------------------------------------------- threads ---

def test_concurrent_calls_on_shared_inputs():
    big = {"a": np.random.default_rng(1).normal(size=(4096, 40)).astype(np.float32),
           "b": {"c": np.ones((4096, 30), dtype=np.float32)}}
    mask = {"a": (big["a"] > 0).astype(np.int8), "b": {"c": np.ones((4096, 30), dtype=np.int8)}}
    want_flat = reference_flatten(big, True)
    want_masked = sk.apply_mask(big, mask)
    errors = []

    def work():
        try:
            for _ in range(20):
                assert torch.equal(sk.flatten_object_batch(big), want_flat)
                got = sk.apply_mask(big, mask)
                assert np.array_equal(got["a"], want_masked["a"])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


# ------------------------------------------------------ the stand-in spaces ---

def test_spaces_are_gymnasium_spaces_with_flat_widths():
    import gymnasium

    space = vexor_spaces.Dict({"obs": vexor_spaces.Box(-1, 1, (2, 3)), "mask": vexor_spaces.MultiBinary(4),
                               "choice": vexor_spaces.Discrete(5), "md": vexor_spaces.MultiDiscrete([3, 2]),
                               "t": vexor_spaces.Tuple([vexor_spaces.Box(0, 1, (2,))])})
    assert isinstance(space, gymnasium.spaces.Dict) and isinstance(space["obs"], gymnasium.spaces.Box)
    assert isinstance(space["obs"], vexor_spaces.Space)
    assert space["obs"].size == 6 and space["mask"].size == 4 and space["choice"].size == 5
    assert space["md"].size == 5 and space["md"].shape == (2,)  # Gymnasium's sample shape
    assert space["t"].size == 2 and space["t"].shape == (2,)
    assert space.size == 22 and space.shape == (22,)
    assert space.contains(space.sample())


# ------------------------------------------------- self-referencing values ---

WALKS = {
    "flatten_object_torch": sk.flatten_object_torch,
    "flatten_object_batch": sk.flatten_object_batch,
    "mask_all_zero": sk.mask_all_zero,
    "apply_mask": lambda v: sk.apply_mask(v, v),
    "make_tensor": sk.make_tensor,
}


@pytest.mark.parametrize("walk", WALKS.values(), ids=WALKS.keys())
@pytest.mark.parametrize("make", [
    self_list, self_dict, lambda: chain(list), lambda: chain(tuple), lambda: chain(dict),
    lambda: chain(collections.OrderedDict),
], ids=["list-in-itself", "dict-in-itself", "list-chain", "tuple-chain", "dict-chain", "ordered-dict-chain"])
def test_values_nested_without_end_are_a_recursion_error(walk, make):
    with pytest.raises(RecursionError):
        walk(make())


def test_unpack_logits_of_a_space_inside_itself_is_a_recursion_error():
    space = vexor_spaces.Tuple((vexor_spaces.Discrete(2),))
    space.spaces = (space,)
    with pytest.raises(RecursionError):
        sk.unpack_logits(torch.zeros(1, 2), space)


def test_nesting_of_ordinary_depth_still_walks():
    leaf = np.array([1.0, 0.0])
    assert sk.flatten_object_torch(chain(list, 300, leaf)).tolist() == [1.0, 0.0]
    assert sk.mask_all_zero(chain(dict, 300, leaf)) is False
    masked = sk.apply_mask(chain(tuple, 300, leaf), chain(tuple, 300, leaf))
    for _ in range(300):
        (masked,) = masked
    assert masked.tolist() == [1.0, NEG_INF]
