import ast
import math

import numpy as np
import pytest

from harness.action_rules import parse_text_action
from vexor_core.spaces import Box, Dict, Discrete, Tuple
from vexor_train import gauge_sim_view as g


class S:
    """A sensor: a name and, for a mapped one, its lambda text."""

    def __init__(self, name, lambda_str=None):
        self.name = name
        if lambda_str is not None:
            self.lambda_str = lambda_str


class Recording:
    """A space that hands back what it was asked to coerce."""

    def __init__(self):
        self.seen = []

    def coerce_sample(self, value):
        self.seen.append(value)
        return value


# ---------------------------------------------------------------- subscripts


@pytest.mark.parametrize(
    "text, key",
    [
        ("lambda sensors: sensors[0]", 0),
        ("lambda s: s['x']", "x"),
        ("lambda s: s[-1]", -1),
        ("lambda s: s[0, 1]", (0, 1)),
        ("lambda s: s[(0, 1)]", (0, 1)),
        ("lambda s: s[2,]", (2,)),
        ("lambda s: s[-1, 2]", (-1, 2)),
        ("  \n lambda s: s[0] * 2.0 + 1\n", 0),
        ("lambda s: float(s[3])", 3),
        ("lambda s: s[0] + s[0]", 0),
        ("lambda s: s[0][1]", 0),
        ("lambda s: (lambda q: s[4])(1)", 4),
        ("lambda a, /, s: s[0]", 0),
    ],
)
def test_subscript_key_of_a_lambda(text, key):
    got = g._parse_single_subscript_from_lambda(text)
    assert got == key and type(got) is type(key)


@pytest.mark.parametrize(
    "text, count",
    [
        ("lambda s: s[0] + s[1]", 2),
        ("lambda s: 1.0", 0),
        ("lambda s: t[0]", 0),
        ("lambda a, b: b[0]", 0),
        ("lambda s: s.pos[0]", 0),
        ("lambda a, /, s: a[0]", 0),
    ],
)
def test_lambda_must_subscript_its_parameter_exactly_once(text, count):
    expected = (
        "Each sensor lambda must reference exactly one subscript on its parameter "
        f"(e.g. ``lambda sensors: sensors[0]``); found {count} in {text!r}"
    )
    with pytest.raises(ValueError) as err:
        g._parse_single_subscript_from_lambda(text)
    assert str(err.value) == expected


def test_count_error_quotes_the_text_as_passed():
    text = "\tlambda s: s[0] + s['it''s']\n"
    with pytest.raises(ValueError) as err:
        g._parse_single_subscript_from_lambda(text)
    assert str(err.value).endswith(f"found 2 in {text!r}")


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("sensors[0]", ValueError, "Expected a lambda expression, got Subscript"),
        ("sensors", ValueError, "Expected a lambda expression, got Name"),
        ("lambda: 0", ValueError, "Lambda has no parameters"),
        ("lambda *s: s[0]", ValueError, "Lambda has no parameters"),
        ("lambda s: s[1:3] + s[0]", ValueError, "Unsupported subscript slice: Slice(lower=Constant(value=1), upper=Constant(value=3))"),
        ("lambda s: s[0] + s[k]", ValueError, "Unsupported subscript slice: Name(id='k', ctx=Load())"),
        ("lambda s: s[1.5]", ValueError, "Unsupported subscript slice: Constant(value=1.5)"),
        ("lambda s: s[-'a']", ValueError, "Unsupported subscript slice: UnaryOp(op=USub(), operand=Constant(value='a'))"),
        ("lambda s: s['a', 0]", ValueError, "Unsupported tuple slice element: Constant(value='a')"),
        ("lambda s: s[0, x, 'a']", ValueError, "Unsupported tuple slice element: Name(id='x', ctx=Load())"),
    ],
)
def test_subscript_errors(text, error, message):
    with pytest.raises(error) as err:
        g._parse_single_subscript_from_lambda(text)
    assert str(err.value) == message


@pytest.mark.parametrize("text", ["", "lambda s s[0]"])
def test_unparseable_lambda_is_a_syntax_error(text):
    with pytest.raises(SyntaxError):
        g._parse_single_subscript_from_lambda(text)


@pytest.mark.parametrize("bad", [5, None, type("Sub", (str,), {})("lambda s: s[0]")])
def test_lambda_text_must_be_exactly_str(bad):
    with pytest.raises(TypeError, match="lambda_str"):
        g._parse_single_subscript_from_lambda(bad)


def test_ast_slice_keys_from_nodes():
    def node(src):
        return ast.parse(src, mode="eval").body.slice

    assert g._ast_slice_to_index_key(node("s[True]")) is True
    assert g._ast_slice_to_index_key(node("s[()]")) == ()
    assert g._ast_slice_to_index_key(node("s[-2, True]")) == (-2, 1)


# --------------------------------------------------------------- flat index


@pytest.mark.parametrize(
    "key, shape, index",
    [(2, (4,), 2), (True, (4,), 1), ((1, 2), (2, 3), 5), ((0,), (4,), 0), ((0, 1, 2), (2, 3, 4), 6)],
)
def test_flat_index(key, shape, index):
    got = g._flat_index(key, shape)
    assert got == index and type(got) is int


@pytest.mark.parametrize(
    "key, shape, error, message",
    [
        (4, (4,), IndexError, "Index 4 out of bounds for shape (4,)"),
        (-1, (4,), IndexError, "Index -1 out of bounds for shape (4,)"),
        (3, (2, 3), ValueError, "Integer index 3 used but sim Box shape is (2, 3); use a tuple subscript (e.g. sensors[0, 1]) for multi-dimensional spaces."),
        (0, (), ValueError, "Integer index 0 used but sim Box shape is (); use a tuple subscript (e.g. sensors[0, 1]) for multi-dimensional spaces."),
        ("x", (4,), TypeError, "String subscripts are not valid for Box sim space inversion"),
        ("x", (2, 3), TypeError, "String subscripts are not valid for Box sim space inversion"),
        (1.0, (4,), TypeError, "Unsupported index type <class 'float'>"),
    ],
)
def test_flat_index_errors(key, shape, error, message):
    with pytest.raises(error) as err:
        g._flat_index(key, shape)
    assert str(err.value).strip("\"'") == message


@pytest.mark.parametrize("key", [(0, 3), (-1, 0), (0,)])
def test_flat_index_tuple_errors_are_numpys(key):
    with pytest.raises(ValueError):
        g._flat_index(key, (2, 3))


# ------------------------------------------------------------------ look-up


def test_lookup_prefers_top_level_then_observation():
    assert g._lookup_benchmark_state({"speed": 1.0}, "speed") == 1.0
    assert g._lookup_benchmark_state({"observation": {"speed": 2.0}}, "speed") == 2.0
    assert g._lookup_benchmark_state({"speed": None, "observation": {"speed": 2.0}}, "speed") is None
    with pytest.raises(KeyError) as err:
        g._lookup_benchmark_state({"position": 1, "observation": {"x": 1}}, "speed")
    assert err.value.args[0] == "Sensor 'speed' not found under state keys ['position', 'observation']"
    with pytest.raises(KeyError):
        g._lookup_benchmark_state({"observation": [1.0]}, "speed")
    with pytest.raises(TypeError):
        g._lookup_benchmark_state([("speed", 1)], "speed")


# ------------------------------------------------------- inverse mapping


def test_box_inversion_fills_bound_then_sensors():
    seen = []

    class B(Box):
        def coerce_sample(self, value):
            seen.append(value)
            return super().coerce_sample(value)

    b = B(-1.0, 1.0, (3,))
    out = g.reconstruct_raw_sim_from_benchmark_state({"v": 0.5}, [S("v", "lambda sensors: sensors[1]")], b)
    assert seen[0].dtype == np.float32 and seen[0].tolist() == [-1.0, 0.5, -1.0]
    assert out.tolist() == [-1.0, 0.5, -1.0]


def _box_seen(low, shape, state, sensors):
    seen = []

    class B(Box):
        def coerce_sample(self, value):
            seen.append(np.array(value))
            return value

    b = B(np.float32(-np.inf) if low is None else low, 10.0, shape)
    if low == "none":
        b.low = None
    g.reconstruct_raw_sim_from_benchmark_state(state, sensors, b)
    return seen[0]


def test_box_inversion_bases():
    # a single-valued bound fills, an unbounded one leaves -inf
    assert _box_seen(-2.0, (3,), {"a": 1.0}, [S("a", "lambda s: s[0]")]).tolist() == [1.0, -2.0, -2.0]
    assert _box_seen(None, (2,), {"a": 1.0}, [S("a", "lambda s: s[0]")]).tolist() == [1.0, -np.inf]
    # a full unmapped vector is the base; mapped sensors overwrite it; other lengths are ignored
    sensors = [S("raw"), S("a", "lambda s: s[2]")]
    assert _box_seen(0.0, (3,), {"raw": [7, 8, 9], "a": 1.0}, sensors).tolist() == [7, 8, 1]
    assert _box_seen(0.0, (3,), {"raw": [7, 8], "a": 1.0}, sensors).tolist() == [0, 0, 1]
    assert _box_seen(0.0, (3,), {"a": 1.0}, sensors).tolist() == [0, 0, 1]
    # 2-D box with tuple keys; a recorded list contributes its first element as float32
    out = _box_seen(0.0, (2, 2), {"a": [0.1, 0.9]}, [S("a", "lambda s: s[1, 0]")])
    assert out.shape == (2, 2) and float(out[1, 0]) == 0.10000000149011612
    # empty lambdas are skipped
    assert _box_seen(3.0, (2,), {}, [S("a", "")]).tolist() == [3.0, 3.0]


@pytest.mark.parametrize(
    "values, message",
    [
        ((0.5, 0.25), "Conflicting values for sim flat index 1: 0.5 vs 0.25"),
        ((0.1, 0.2), "Conflicting values for sim flat index 1: 0.10000000149011612 vs 0.20000000298023224"),
        ((float("nan"), float("nan")), "Conflicting values for sim flat index 1: nan vs nan"),
    ],
)
def test_box_conflicts(values, message):
    sensors = [S("a", "lambda s: s[1]"), S("b", "lambda s: s[1,]")]
    with pytest.raises(ValueError) as err:
        g.reconstruct_raw_sim_from_benchmark_state({"a": values[0], "b": values[1]}, sensors, Box(0.0, 1.0, (3,)))
    assert str(err.value) == message
    same = g.reconstruct_raw_sim_from_benchmark_state({"a": 0.5, "b": 0.5}, sensors, Box(0.0, 1.0, (3,)))
    assert same.tolist() == [0.0, 0.5, 0.0]


def test_box_sensor_without_value_is_numpys_index_error():
    with pytest.raises(IndexError):
        g.reconstruct_raw_sim_from_benchmark_state({"a": []}, [S("a", "lambda s: s[0]")], Box(0.0, 1.0, (2,)))


def test_dict_inversion():
    space = Dict([("pos", Box(-1.0, 1.0, (2,))), ("speed", Box(0.0, 5.0, (1,)))])
    out = g.reconstruct_raw_sim_from_benchmark_state(
        {"p": [0.5, 0.25], "other": 1}, [S("p", "lambda s: s['pos']"), S("x", "")], space
    )
    assert out["pos"].tolist() == [0.5, 0.25] and out["speed"].tolist() == [0.0]
    with pytest.raises(ValueError) as err:
        g.reconstruct_raw_sim_from_benchmark_state({"speed": 1}, [S("speed", "lambda s: s[0]")], space)
    assert str(err.value) == "Dict sim space requires string subscripts in lambdas; got 0 for sensor 'speed'"
    with pytest.raises(ValueError) as err:
        g.reconstruct_raw_sim_from_benchmark_state({"speed": 1}, [S("speed", "lambda s: s['velocity']")], space)
    assert str(err.value) == "Lambda key 'velocity' is not a top-level key of the Dict sim space"


def test_tuple_inversion():
    space = Tuple([Box(0.0, 1.0, (1,)), Box(-1.0, 1.0, (2,)), Box(0.0, 1.0, (1,))])
    out = g.reconstruct_raw_sim_from_benchmark_state({"a": [0.5]}, [S("a", "lambda s: s[2]"), S("u")], space)
    assert [p.tolist() for p in out] == [[0.0], [-1.0, -1.0], [0.5]]
    for lam, error, message in [
        ("lambda s: s[-1]", IndexError, "Tuple index -1 out of range for len=3"),
        ("lambda s: s[3]", IndexError, "Tuple index 3 out of range for len=3"),
        ("lambda s: s[0, 1]", ValueError, "Tuple sim space requires integer subscripts (tuple index); got (0, 1) for sensor 'speed'"),
    ]:
        with pytest.raises(error) as err:
            g.reconstruct_raw_sim_from_benchmark_state({"speed": 1}, [S("speed", lam)], space)
        assert err.value.args[0] == message


def test_unmapped_only_and_refusals():
    dict_space = Dict([("a", Box(0.0, 9.0, (1,))), ("b", Box(0.0, 9.0, (1,)))])
    out = g.reconstruct_raw_sim_from_benchmark_state({"a": [1.0], "b": [2.0]}, [S("a"), S("b")], dict_space)
    assert out["a"].tolist() == [1.0] and out["b"].tolist() == [2.0]
    assert g.reconstruct_raw_sim_from_benchmark_state({"d": 3}, [S("d")], Discrete(5)) == 3
    with pytest.raises(ValueError, match="^Unmapped-only reconstruction for Box/Tuple needs exactly one unmapped sensor$"):
        g.reconstruct_raw_sim_from_benchmark_state({"a": 1, "b": 2}, [S("a"), S("b")], Box(0.0, 1.0, (2,)))
    with pytest.raises(ValueError, match="^Agent has no sensors$"):
        g.reconstruct_raw_sim_from_benchmark_state({}, [], Box(0.0, 1.0, (2,)))
    with pytest.raises(NotImplementedError) as err:
        g.reconstruct_raw_sim_from_benchmark_state({"a": 1}, [S("a", "lambda s: s[0]")], Discrete(3))
    assert str(err.value) == "Inverse sensor mapping for sim space type Discrete is not implemented (supported: Box, Dict, Tuple)."
    with pytest.raises(TypeError, match="^state must be a dict, got list$"):
        g.reconstruct_raw_sim_from_benchmark_state([1], [S("a")], Box(0.0, 1.0, (1,)))
    with pytest.raises(TypeError, match="agent_sensors"):
        g.reconstruct_raw_sim_from_benchmark_state({}, (S("a"),), Box(0.0, 1.0, (1,)))


# ---------------------------------------------------------- benchmark steps


def test_step_routes():
    space = Recording()
    assert g.coerce_benchmark_step_to_sim_sensors({"sim_obs": [1], "state": [2]}, space) == [1]
    state = [0.1, 0.2]
    assert g.coerce_benchmark_step_to_sim_sensors({"sim_obs": None, "state": state}, space) is state
    t = (0.1, 0.2)
    assert g.coerce_benchmark_step_to_sim_sensors({"state": t}, space) is t
    digits = {"1": [0.5], "0": "2", "10": 3, "01": 4}
    assert g.coerce_benchmark_step_to_sim_sensors({"state": digits}, space, [S("x", "lambda s: s[0]")]) == [2.0, 0.5, 4.0, 3.0]
    with pytest.raises(TypeError):
        g.coerce_benchmark_step_to_sim_sensors({"state": {"0": [1, 2]}}, space)
    with pytest.raises(ValueError):
        g.coerce_benchmark_step_to_sim_sensors({"state": {"0": "x"}}, space)


def test_step_errors_and_reconstruction_route():
    no_route = (
        "Could not build sim_sensors: add 'sim_obs', pass raw list / digit-key dict as 'state', or provide "
        "agent_sensors so teacher 'state' can be inverted from sensor lambdas (see reconstruct_raw_sim_from_benchmark_state)."
    )
    with pytest.raises(ValueError, match="^sim_sensor_space is required$"):
        g.coerce_benchmark_step_to_sim_sensors({"sim_obs": [1]}, None)
    for step, sensors in [({"state": {"0": 1, "x": 2}}, None), ({"state": {}}, [S("a")]), ({}, None), ({"state": None}, [S("a")]), ({"state": 5}, None)]:
        with pytest.raises(ValueError) as err:
            g.coerce_benchmark_step_to_sim_sensors(step, Recording(), sensors)
        assert str(err.value) == no_route
    out = g.coerce_benchmark_step_to_sim_sensors(
        {"state": {"0": 1, "x": 0.25}}, Box(0.0, 1.0, (2,)), [S("x", "lambda s: s[1]")]
    )
    assert out.tolist() == [0.0, 0.25]
    with pytest.raises(TypeError):
        g.coerce_benchmark_step_to_sim_sensors([("state", [1])], Recording())
    with pytest.raises(TypeError):
        g.coerce_benchmark_step_to_sim_sensors({"state": [1]}, Recording(), (S("a"),))


def test_serialize_sim_obs_for_json():
    src = {1: np.array([1, 2]), "t": (1, 2), "n": None, "s": "x", "f": 1.5, "i64": np.int64(3)}
    out = g.serialize_sim_obs_for_json(src)
    assert out == {"1": [1, 2], "t": [1, 2], "n": None, "s": "x", "f": 1.5, "i64": np.int64(3)}
    assert type(out["i64"]) is np.int64 and 1 in src


# ----------------------------------------------------------------- actions


ACTION_TEXTS = [
    "[1.2 3.4]", "[1.2, 3.4]", " [1.2] ", "[]", "[  ]", "1, 2", "(1, 2)", "3", "2.5", "-1e-3", "nan", "inf",
    "True", "None", "abc", "", "  ", "[nan 1.]", "[,1,2,]", "[1 -2]", "[+1, -2.5e3]", "[1_0 2]", "[0x10]",
    "[1e400 -1e-400]", "[123456789012345678]", "[16777217]", "[0.1\t0.2\n]", "[True]", "[1,,2]", "[01 2]",
    "[ 1.  -0.5  3.25]", "[-inf INF Infinity]", "[-0]", "[-0 1]", "[-0.0]", "[-0.]",
]


@pytest.mark.parametrize("text", ACTION_TEXTS)
def test_text_actions_follow_the_rules(text):
    try:
        want = parse_text_action(text)
    except Exception as exc:  # the parser must fail the same way
        with pytest.raises(type(exc)):
            g.parse_benchmark_json_action(text)
        return
    got = g.parse_benchmark_json_action(text)
    assert type(got) is type(want)
    if isinstance(want, np.ndarray):
        assert got.dtype == np.float32 and got.shape == want.shape
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(np.signbit(got), np.signbit(want))
    elif isinstance(want, float) and math.isnan(want):
        assert math.isnan(got)
    else:
        assert got == want


def test_non_text_actions():
    assert g.parse_benchmark_json_action(3) == 3 and type(g.parse_benchmark_json_action(3)) is int
    assert g.parse_benchmark_json_action(True) is True and g.parse_benchmark_json_action(None) is None
    assert type(g.parse_benchmark_json_action(np.float64(1.5))) is float
    for scalar in (np.float32(1.5), np.int64(2)):
        out = g.parse_benchmark_json_action(scalar)
        assert out.shape == () and out.dtype == np.float32
    arr = np.zeros(2, dtype=np.float32)
    assert g.parse_benchmark_json_action(arr) is arr
    assert g.parse_benchmark_json_action([[1, 2], [3, 4]]).shape == (2, 2)
    nested = g.parse_benchmark_json_action({"b": {"x": "[1 2]"}, "a": 1})
    assert list(nested) == ["b", "a"] and nested["b"]["x"].tolist() == [1.0, 2.0]
    with pytest.raises(ValueError):
        g.parse_benchmark_json_action("[[1. 2.]\n [3. 4.]]")
    with pytest.raises(ValueError):
        g.parse_benchmark_json_action(["a"])
    assert g.parse_benchmark_json_action(value="[1]").tolist() == [1.0]
    with pytest.raises(TypeError):
        g.parse_benchmark_json_action("1", "2")
    with pytest.raises(TypeError):
        g.parse_benchmark_json_action()


@pytest.mark.parametrize(
    "a, b, close",
    [
        (np.array([1.0, 2.0]), "[1. 2.]", True),
        (np.array([1.0, 2.0]), "[1. 2. 3.]", False),
        (1, "1.0", True),
        (None, None, True),
        (None, 0, False),
        ({"a": 1}, 1, False),
        ({"a": 1, "b": "[2]"}, {"b": [2.0], "a": "1"}, True),
        ({"a": 1}, {"a": 1, "b": 2}, False),
        ({}, {}, True),
        (1.0, 1.00001, True),
        (1.0, 1.0001, False),
        (0.0, 1e-9, True),
        (0.0, 1e-7, False),
        (float("nan"), float("nan"), False),
        ("[inf]", float("inf"), True),
    ],
)
def test_actions_close(a, b, close):
    assert g.actions_close_benchmark(a, b) is close


def test_actions_close_tolerances_and_errors():
    assert g.actions_close_benchmark(1.0, 1.1, 0, 0.2) is True
    assert g.actions_close_benchmark(a=1.0, b=1.1, rtol=0.0, atol=0.05) is False
    with pytest.raises(TypeError):
        g.actions_close_benchmark(1.0, 1.0, "x")
    with pytest.raises(ValueError):
        g.actions_close_benchmark("abc", "abc")


def test_flat_vectors():
    assert g.action_to_flat_float_vector({"b": (3, 4), "a": 1.5}).tolist() == [1.5, 3.0, 4.0]
    assert g.action_to_flat_float_vector({}).shape == (0,)
    assert math.isnan(g.action_to_flat_float_vector(None)[0])
    assert g.action_to_flat_float_vector("[0.1]")[0] == 0.10000000149011612
    assert g.action_to_flat_float_vector(0.1)[0] == 0.1
    with pytest.raises(TypeError):
        g.action_to_flat_float_vector({1: 1, "a": 2})
    with pytest.raises(ValueError):
        g.action_to_flat_float_vector("abc")
    f = g.sim_sensors_to_flat_float_vector
    assert f({"b": (3, 4), "a": 1}).tolist() == [1.0, 3.0, 4.0]
    assert f(((1, 2), 3)).tolist() == [1.0, 2.0, 3.0]
    assert f({}).shape == (0,) and f(()).shape == (0,)
    assert f([[1, 2], [3, 4]]).tolist() == [1.0, 2.0, 3.0, 4.0]
    assert f(5).tolist() == [5.0] and f(5).dtype == np.float64
    with pytest.raises(ValueError):
        f([[1, 2], [3]])
    with pytest.raises(TypeError):
        f({"a": {"x": 1}})


# ------------------------------------------------------ constant-policy report


def test_constant_policy_report():
    acts = [np.ones(2)] * 3
    obs = [np.array([0.0, 1.0]), np.array([0.5, 1.0]), np.array([0.0, 1.0])]
    r = g.summarize_constant_policy_episode(obs, acts)
    assert list(r) == [
        "steps", "action_dim", "obs_dim", "max_action_drift_from_step0", "max_obs_drift_from_step0",
        "actions_constant_across_steps", "observations_vary_across_steps", "same_action_despite_varying_inputs",
        "action_atol", "obs_atol",
    ]
    assert (r["steps"], r["action_dim"], r["obs_dim"]) == (3, 2, 2)
    assert r["max_action_drift_from_step0"] == 0.0 and r["max_obs_drift_from_step0"] == 0.5
    assert r["same_action_despite_varying_inputs"] is True
    # drifts equal to the tolerances are neither constant nor varying
    r = g.summarize_constant_policy_episode(
        [np.zeros(1), np.full(1, 1e-6)], [np.zeros(1), np.full(1, 1e-4)], action_atol=1e-4, obs_atol=1e-6
    )
    assert r["actions_constant_across_steps"] is False and r["observations_vary_across_steps"] is False
    r = g.summarize_constant_policy_episode([np.zeros(2)], [np.zeros(1), np.zeros(1)])
    assert r["max_obs_drift_from_step0"] == 0.0 and r["same_action_despite_varying_inputs"] is False
    r = g.summarize_constant_policy_episode(obs, [np.zeros(1), np.array([np.nan]), np.zeros(1)])
    assert math.isnan(r["max_action_drift_from_step0"]) and r["actions_constant_across_steps"] is False


def test_constant_policy_early_reports_and_errors():
    s = g.summarize_constant_policy_episode
    assert s([], [np.zeros(1)]) == {"steps": 1, "message": "Need at least 2 steps to assess action variance vs inputs."}
    r = s([np.zeros(1)] * 3, [np.zeros(3), np.zeros(3), np.zeros(4)])
    assert r == {"steps": 3, "error": "Inconsistent flattened action sizes across steps: {3, 4}"}
    r = s([np.zeros(1), np.zeros(2)], [np.zeros(3)] * 2)
    assert r["error"] == "Inconsistent flattened observation sizes across steps: {1, 2}"
    with pytest.raises(TypeError, match="sim_vectors"):
        s((), [])
    with pytest.raises(TypeError, match="action_vectors"):
        s([], type("L", (list,), {})())
    with pytest.raises(AttributeError):
        s([np.zeros(1)] * 2, [[1.0], [2.0]])
    with pytest.raises(ValueError):
        s([], [np.zeros(1)] * 2)
    with pytest.raises(ValueError):
        s([np.zeros(0)] * 2, [np.zeros(0)] * 2)
    with pytest.raises(np.exceptions.AxisError if hasattr(np, "exceptions") else np.AxisError):
        s([np.float64(1.0)] * 2, [np.float64(1.0)] * 2)
    with pytest.raises(TypeError):
        s([], [], action_atol="x")


# ------------------------------------------- nested values and module names

_NESTED = {
    "self": "value = {}; value['d'] = value",
    "deep": "value = {}\nfor _ in range(100000): value = {'d': value}",
    "self-list": "value = []; value.append(value)",
}
_CALLS = {
    "parse_benchmark_json_action": "g.parse_benchmark_json_action(value)",
    "serialize_sim_obs_for_json": "g.serialize_sim_obs_for_json(value)",
    "actions_close_benchmark": "g.actions_close_benchmark(value, value)",
    "action_to_flat_float_vector": "g.action_to_flat_float_vector(value)",
}


@pytest.mark.parametrize("nesting", ["self", "deep"])
@pytest.mark.parametrize("call", sorted(_CALLS))
def test_nesting_without_end_is_a_recursion_error(call, nesting):
    # In a child process: without the guard the interpreter dies (SIGSEGV).
    import subprocess
    import sys

    code = "\n".join([
        "from vexor_train import gauge_sim_view as g",
        _NESTED[nesting],
        "try:",
        f"    {_CALLS[call]}",
        "except RecursionError:",
        "    print('RecursionError')",
    ])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "RecursionError"


def test_a_list_holding_itself_is_a_recursion_error():
    value = []
    value.append(value)
    with pytest.raises(RecursionError):
        g.serialize_sim_obs_for_json(value)


def test_the_module_names_are_read_at_each_call(monkeypatch):
    from vexor_core.utils import sensor_util

    calls = []

    class Spy:
        def __init__(self, real):
            self.real = real

        def __getattr__(self, name):
            calls.append(name)
            return getattr(self.real, name)

    monkeypatch.setattr(g, "sensor_util", Spy(sensor_util))
    monkeypatch.setattr(g, "vexor_spaces", Spy(g.vexor_spaces))
    monkeypatch.setattr(g, "np", Spy(np))
    monkeypatch.setattr(g, "ast", Spy(ast))
    out = g.reconstruct_raw_sim_from_benchmark_state({"v": 0.5}, [S("v", "lambda sensors: sensors[1]")],
                                                     Box(-1.0, 1.0, (3,)))
    assert out.tolist() == [-1.0, 0.5, -1.0]
    assert {"get_mapped_sensors", "get_unmapped_sensors", "Box"} <= set(calls)
    g.parse_benchmark_json_action("(1, 2)")  # an array text read by Python's literal rules
    g.parse_benchmark_json_action([1, 2])
    assert {"literal_eval", "asarray", "float32"} <= set(calls)
