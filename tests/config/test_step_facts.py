import json
import pickle
import subprocess
import sys
from collections import OrderedDict

import numpy as np
import pytest
from pydantic import BaseModel, ConfigDict, ValidationError

from vexor_train.config import step_facts as sf
from vexor_train.config.step_facts import (
    CoordinatedTeacherStepData,
    NdArray,
    TeacherStepData,
    nd_array_custom_before_validator,
    nd_array_custom_serializer,
)

TEACHER_FIELDS = ["state", "action", "top_selector_action", "teacher_reward", "coordinated_reward",
                  "teacher_success", "teacher_terminal"]
COORDINATED_FIELDS = ["state", "action", "teacher_reward", "teacher_success", "teacher_terminal",
                      "coordinated_reward"]


def dumps(record):
    """Both written forms: the dictionary form and the parsed JSON form."""
    return record.model_dump(), json.loads(record.model_dump_json())


def test_records_are_pydantic_models_without_inner_config():
    for cls in (TeacherStepData, CoordinatedTeacherStepData):
        assert issubclass(cls, BaseModel)
        assert cls.model_config == {"arbitrary_types_allowed": True}
        assert "Config" not in cls.__dict__
        assert cls.__module__ == "vexor_train.config.step_facts"
    assert list(TeacherStepData.model_fields) == TEACHER_FIELDS
    assert list(CoordinatedTeacherStepData.model_fields) == COORDINATED_FIELDS


def test_import_raises_no_warning():
    code = ("import warnings; warnings.simplefilter('error');"
            "import vexor_train.config.step_facts, vexor_train.config.env_setup, vexor_train.config")
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("cls, fields", [(TeacherStepData, TEACHER_FIELDS),
                                         (CoordinatedTeacherStepData, COORDINATED_FIELDS)])
def test_empty_record_holds_and_writes_nothing(cls, fields):
    record = cls()
    as_dict, as_json = dumps(record)
    assert list(as_dict) == fields and list(as_json) == fields
    assert all(v is None for v in as_dict.values()) and all(v is None for v in as_json.values())


# value given, dictionary form, JSON form
KINDS = [
    (5, 5, 5),
    (-2.5, -2.5, -2.5),
    (True, 1, 1),  # Pydantic's own union rule: a bool is validated as an int
    ({"steer": 1, "gear": 0.5}, {"steer": 1, "gear": 0.5}, {"steer": 1, "gear": 0.5}),
    ((1, 2.5), (1, 2.5), [1, 2.5]),
    (np.array([1.0, 2.0, 3.0]), "[1. 2. 3.]", "[1. 2. 3.]"),
    (np.array([[1, 2], [3, 4]], dtype=np.int32), "[[1 2]\n [3 4]]", "[[1 2]\n [3 4]]"),
]


@pytest.mark.parametrize("value, as_dict, as_json", KINDS)
def test_only_arrays_are_written_as_text(value, as_dict, as_json):
    teacher = TeacherStepData(action=value, top_selector_action=value)
    coordinated = CoordinatedTeacherStepData(action={"a": value, "b": 7})
    for record, get in ((teacher, lambda d: d["action"]), (teacher, lambda d: d["top_selector_action"]),
                        (coordinated, lambda d: d["action"]["a"])):
        d, j = dumps(record)
        assert get(d) == as_dict and type(get(d)) is type(as_dict)
        assert get(j) == as_json and type(get(j)) is type(as_json)
    assert coordinated.model_dump()["action"]["b"] == 7


def test_arrays_stay_arrays_in_memory():
    arr = np.arange(4.0)
    record = TeacherStepData(action=arr, top_selector_action={"x": arr})
    assert record.action is arr
    assert record.top_selector_action["x"] is arr


def test_arrays_inside_containers_are_text_and_containers_keep_their_kind():
    action = OrderedDict([("z", np.array([1, 2])), ("a", (np.float32(0.5), np.array([[0.0]]))),
                          ("n", np.int64(3)), ("l", [np.array([True])])])
    record = TeacherStepData(action=action)
    d, j = dumps(record)
    expected = {"z": "[1 2]", "a": (0.5, "[[0.]]"), "n": 3, "l": ["[ True]"]}
    assert d["action"] == expected and type(d["action"]) is dict
    assert list(d["action"]) == ["z", "a", "n", "l"]  # the dictionary's own order
    assert type(d["action"]["n"]) is int and type(d["action"]["a"]) is tuple
    assert j["action"] == {"z": "[1 2]", "a": [0.5, "[[0.]]"], "n": 3, "l": ["[ True]"]}


def test_large_array_is_written_summarised():
    arr = np.arange(2000, dtype=np.float64)
    d, j = dumps(TeacherStepData(action=arr))
    assert d["action"] == j["action"] == str(arr)
    assert "..." in d["action"] and d["action"].startswith("[0.000e+00 1.000e+00 2.000e+00 ...")


def test_full_step_round_trips_through_json():
    record = TeacherStepData(
        state={"speed": 1.5, "pose": {"x": 1.0}, "pair": (1, 2), "phase": "cruise"},
        action=np.array([0.1, 0.2]), top_selector_action=2, teacher_reward=0.75,
        coordinated_reward={"team": 1.0}, teacher_success=True, teacher_terminal=False)
    assert json.loads(record.model_dump_json()) == {
        "state": {"speed": 1.5, "pose": {"x": 1.0}, "pair": [1, 2], "phase": "cruise"},
        "action": "[0.1 0.2]", "top_selector_action": 2, "teacher_reward": 0.75,
        "coordinated_reward": {"team": 1.0}, "teacher_success": True, "teacher_terminal": False}
    assert record.model_dump()["state"]["pair"] == (1, 2)


def test_float32_state_values_have_a_json_form():
    # A perceptor that yields float32 arrays leaves NumPy scalars in the state.
    record = TeacherStepData(state={"delta": np.array([1.5, -2.0], dtype=np.float32),
                                    "pose": {"x": np.float32(0.25)}})
    assert record.model_dump(mode="json")["state"] == {"delta": [1.5, -2.0], "pose": {"x": 0.25}}
    assert json.loads(record.model_dump_json())["state"] == {"delta": [1.5, -2.0], "pose": {"x": 0.25}}
    assert record.model_dump()["state"]["delta"] == (1.5, -2.0)
    coordinated = CoordinatedTeacherStepData(state={"m": {"x": np.float32(0.5)}})
    assert json.loads(coordinated.model_dump_json())["state"] == {"m": {"x": 0.5}}


@pytest.mark.parametrize("field", ["state", "action", "teacher_reward", "teacher_success", "teacher_terminal"])
def test_explicit_nothing_fails_where_the_type_does_not_admit_it(field):
    with pytest.raises(ValidationError) as info:
        TeacherStepData(**{field: None})
    assert info.value.errors()[0]["loc"][0] == field
    assert getattr(TeacherStepData(), field) is None


@pytest.mark.parametrize("cls, field", [(TeacherStepData, "top_selector_action"),
                                        (TeacherStepData, "coordinated_reward"),
                                        (CoordinatedTeacherStepData, "coordinated_reward")])
def test_optional_fields_accept_nothing(cls, field):
    assert getattr(cls(**{field: None}), field) is None


@pytest.mark.parametrize("cls, kwargs, field", [
    (TeacherStepData, {"teacher_reward": "high"}, "teacher_reward"),
    (TeacherStepData, {"action": "left"}, "action"),
    (TeacherStepData, {"teacher_success": "maybe"}, "teacher_success"),
    (TeacherStepData, {"state": {"speed": None}}, "state"),
    (CoordinatedTeacherStepData, {"action": {"a": "left"}}, "action"),
    (CoordinatedTeacherStepData, {"teacher_reward": {"a": None}}, "teacher_reward"),
    (CoordinatedTeacherStepData, {"state": {"a": 1.0}}, "state"),
    (CoordinatedTeacherStepData, {"action": None}, "action"),
])
def test_bad_values_fail_naming_the_field(cls, kwargs, field):
    with pytest.raises(ValidationError) as info:
        cls(**kwargs)
    assert info.value.errors()[0]["loc"][0] == field


def test_undeclared_fields_are_dropped():
    record = TeacherStepData(reward=3.0, teacher_reward=1.0)
    assert record.model_dump() == {**dict.fromkeys(TEACHER_FIELDS), "teacher_reward": 1.0}
    assert not hasattr(record, "reward")


def test_coordinated_members_keep_their_own_kinds():
    record = CoordinatedTeacherStepData(
        state={"a": {"speed": 1.0, "phase": "go"}}, action={"a": np.array([1, 0]), "b": 2, "c": (1, 2)},
        teacher_reward={"a": 1.0, "b": 0.5}, teacher_success={"a": True}, teacher_terminal={"a": False},
        coordinated_reward={"a": {"team": 2.0}})
    d, j = dumps(record)
    assert d["action"] == {"a": "[1 0]", "b": 2, "c": (1, 2)}
    assert j["action"] == {"a": "[1 0]", "b": 2, "c": [1, 2]}
    assert j["coordinated_reward"] == {"a": {"team": 2.0}}
    assert list(j) == COORDINATED_FIELDS


def test_array_functions():
    arr = np.array([1.5, 2.5])
    assert nd_array_custom_before_validator(arr) is arr
    assert nd_array_custom_before_validator(x=None) is None
    assert nd_array_custom_serializer(arr) == "[1.5 2.5]"
    assert nd_array_custom_serializer(x="[1 2]") == "[1 2]"
    with pytest.raises(TypeError):
        nd_array_custom_serializer()


def test_nd_array_type_in_another_record():
    class Frame(BaseModel):
        model_config = ConfigDict(arbitrary_types_allowed=True)
        pixels: NdArray
        depth: NdArray = None

    frame = Frame(pixels=np.zeros((2, 2), dtype=np.uint8))
    assert frame.model_dump() == {"pixels": "[[0 0]\n [0 0]]", "depth": None}
    assert json.loads(frame.model_dump_json()) == {"pixels": "[[0 0]\n [0 0]]", "depth": None}
    with pytest.raises(ValidationError):
        Frame(pixels=[[0, 0], [0, 0]])  # a list is not an array


def test_pickles_by_reference():
    record = TeacherStepData(action=np.array([1.0, 2.0]), teacher_reward=0.5)
    back = pickle.loads(pickle.dumps(record))
    assert type(back) is TeacherStepData and back.model_dump() == record.model_dump()
    assert sf.TeacherStepData is TeacherStepData


class ListedItems(dict):
    """A mapping whose items() gives lists, not tuples; unpacked as `for k, v in items()` would."""

    def __init__(self, items):
        super().__init__()
        self.listed = items

    def items(self):
        return iter(self.listed)


@pytest.mark.parametrize("items, expected", [
    ([["a", np.zeros(2)], ["b", (1, 2)]], {"a": "[0. 0.]", "b": (1, 2)}),
    ([["a", 1, 2]], "too many values to unpack"),
    ([7], "cannot unpack non-iterable int object"),
], ids=["lists", "three", "not-iterable"])
def test_a_mapping_of_any_item_kind_is_written_or_refused(items, expected):
    # model_construct skips validation: the writer sees the caller's own mapping
    record = TeacherStepData.model_construct(action=ListedItems(items))
    if isinstance(expected, str):
        with pytest.raises(Exception, match=expected):
            record.model_dump(warnings=False)
        return
    assert record.model_dump(warnings=False)["action"] == expected
