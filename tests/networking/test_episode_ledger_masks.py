"""Reading, flattening, counting and patching action masks."""
import collections

import gymnasium.spaces as gym
import numpy as np
import pytest
import vexor_core.spaces as z

from vexor_train.networking import episode_ledger as el
from vexor_train.networking.episode_ledger import EpisodeLedger

L = EpisodeLedger


class DefaultMask(gym.Discrete):
    def __init__(self, mask):
        super().__init__(3)
        self.mask = mask

    def get_no_action_mask(self):
        return self.mask


@pytest.mark.parametrize("skill, kwargs, expected", [
    ({"result": {"sensors_filtered": {"action_mask": [1, 0, 1]}}}, {}, [1, 0, 1]),
    ({"sensors_filtered": {"action_mask": [1, 0, 1]}}, {}, [1, 0, 1]),
    ({}, {"action_space": DefaultMask({"x": [1, 1], "y": [1]})}, [1, 1, 1]),
    ({}, {"action_space": DefaultMask(None), "mask_size": 5}, [1] * 5),
    ({}, {"action_space": gym.Discrete(3), "mask_size": 4.7}, [1] * 4),
    ({}, {}, [1, 1]),
    ({"sensors_filtered": {"action_mask": []}}, {"mask_size": 3}, []),
    ({"sensors_filtered": {"action_mask": np.zeros(2)}}, {"mask_size": 3}, [0, 0]),
    ({}, {"action_space": z.Dict({"a": z.Discrete(2), "b": z.Box(0, 1, (1,))})}, [1, 1, 1, 1]),
    ({}, {"action_space": z.Dict({"a": z.Discrete(2), "b": z.MultiBinary(3)})}, [1] * 5),
    # A member without a default mask leaves the whole space without one.
    ({}, {"action_space": z.Tuple((z.Discrete(2), gym.Discrete(3))), "mask_size": 5}, [1] * 5),
])
def test_step_mask(skill, kwargs, expected):
    result = L._extract_action_mask(skill, **kwargs)
    assert result.dtype == np.float32 and result.tolist() == expected


@pytest.mark.parametrize("skill, kwargs, error", [
    (None, {}, TypeError),
    ({}, {"mask_size": "3"}, TypeError),
    ({"sensors_filtered": None}, {}, AttributeError),
    ({"sensors_filtered": {"action_mask": ["no"]}}, {}, ValueError),
])
def test_step_mask_failures(skill, kwargs, error):
    with pytest.raises(error):
        L._extract_action_mask(skill, **kwargs)


def reordered():
    mask = collections.OrderedDict([("a", [1]), ("b", [0])])
    mask.move_to_end("a")
    return mask


@pytest.mark.parametrize("mask, expected", [
    ({}, []), ([], []), (3, [3]), (True, [1]),
    (np.array([[1, 0], [0, 1]]), [1, 0, 0, 1]),
    ([1, [0, 1]], [1, 0, 1]), ([[1, 0], [1]], [1, 0, 1]),
    ({"b": [0, 1], "a": (1,)}, [0, 1, 1]),
    ((np.array([1.0]), {"k": [0, [1]]}), [1, 0, 1]),
    (reordered(), [0, 1]),  # a dictionary's own iteration order
    ([reordered(), 1], [0, 1, 1]),
])
def test_flattening(mask, expected):
    result = L._flatten_action_mask(mask)
    assert result.dtype == np.float32 and result.tolist() == expected


@pytest.mark.parametrize("space, box_mult, expected", [
    (z.Discrete(4), 2, 4),
    (gym.Box(0, 1, (2, 3)), 2, 12),
    (z.Box(0, 1, (2, 3)), 1, 6),
    (gym.Box(0, 1, ()), 2, 2),
    (z.MultiDiscrete([[2, 3], [4, 1]]), 2, 10),
    (z.Dict({"d": z.Discrete(3), "b": z.Box(0, 1, (2,))}), 2, 7),
    (gym.Tuple((gym.Discrete(2), gym.MultiDiscrete([3, 3]))), 2, 8),
    (z.MultiBinary(5), 2, 5),
    (gym.Dict({}), 2, 0),
    (gym.Text(4), 2, 1),
    (z.Dict({"t": gym.Tuple((z.Discrete(2), gym.Box(0, 1, (3,))))}), 1.9, 5),
])
def test_mask_width_rule(space, box_mult, expected):
    assert L._count_mask_slots(space, box_mult) == expected


def test_mask_width_rule_failures():
    with pytest.raises(TypeError):
        L._count_mask_slots(z.Discrete(3), "2")
    with pytest.raises(TypeError):
        L._count_mask_slots(z.MultiBinary([2, 2]))  # its n is no single number


def test_patching_permits_taken_actions_on_a_copy():
    masks = np.array([[0, 0, 1], [1, 0, 0]], dtype=np.float32)
    out = L._ensure_mask_permits_action(masks, np.array([0, 2]), z.Discrete(3))
    assert out.tolist() == [[1, 0, 1], [1, 0, 1]]
    assert masks.tolist() == [[0, 0, 1], [1, 0, 0]]
    same = L._ensure_mask_permits_action(masks, np.array([3, -1]), z.Discrete(3))
    assert same.tolist() == masks.tolist() and same is not masks
    frac = L._ensure_mask_permits_action(np.zeros((1, 3), np.float32), np.array([1.7]), z.Discrete(3))
    assert frac.tolist() == [[0, 1, 0]]


@pytest.mark.parametrize("actions, expected", [
    (np.array([[2, 1]]), [0, 0, 1, 0, 1]),
    (np.array([1]), [0, 1, 0, 0, 1]),
])
def test_patching_multi_discrete(actions, expected):
    out = L._ensure_mask_permits_action(np.zeros((1, 5), np.float32), actions, gym.MultiDiscrete([3, 2]))
    assert out[0].tolist() == expected


@pytest.mark.parametrize("width, column", [(7, 5), (5, 3)])
def test_worked_layout(width, column):
    space = z.Dict({"a_box": z.Box(-1, 1, (2,)), "b_pick": z.Discrete(3)})
    out = L._ensure_mask_permits_action(np.zeros((1, width), np.float32), np.array([[0.3, -0.2, 1]]), space)
    expected = np.zeros(width, np.float32)
    expected[column] = 1.0
    assert out[0].tolist() == expected.tolist()


def test_box_only_space_is_never_patched():
    masks = np.zeros((2, 3), np.float32)
    out = L._ensure_mask_permits_action(masks, np.array([[0.1, 0.2], [0.3, 0.4]]), gym.Box(0, 1, (2,)))
    assert out.tolist() == masks.tolist()


@pytest.mark.parametrize("width", [4, 2, 6])
def test_width_fitting_neither_convention_is_refused(width):
    # Patching such rows would write the wrong columns and could leave the
    # taken action forbidden.
    space = z.Dict({"a_box": z.Box(-1, 1, (2,)), "b_pick": z.Discrete(3)}) if width == 6 else z.Discrete(3)
    actions = np.array([[0.3, -0.2, 2]]) if width == 6 else np.array([2])
    with pytest.raises(ValueError, match=f"action mask width {width} does not fit the action space"):
        L._ensure_mask_permits_action(np.zeros((1, width), np.float32), actions, space)


def test_direct_walk_writes_in_place_and_reports_offsets():
    masks = np.zeros((2, 6), np.float32)
    end = L._patch_mask_recursive(masks, np.array([[1, 0], [2, 1]]), z.Tuple((z.Discrete(3), z.Discrete(3))), 0, 0)
    assert end == (6, 2)
    assert masks.tolist() == [[0, 1, 0, 1, 0, 0], [0, 0, 1, 0, 1, 0]]
    with pytest.raises(IndexError):
        L._patch_mask_recursive(np.zeros((1, 2), np.float32), np.array([2]), z.Discrete(3), 0, 0)
    with pytest.raises(IndexError):
        L._patch_mask_recursive(np.zeros(3, np.float32), np.array([1]), z.Discrete(3), 0, 0)
    with pytest.raises(ValueError):
        L._patch_mask_recursive(np.zeros((1, 3), np.float32), np.array([np.nan]), z.Discrete(3), 0, 0)
    # Other kinds advance by their flat action size (MultiBinary(2): two columns).
    mb = np.zeros((1, 5), np.float32)
    assert L._patch_mask_recursive(mb, np.array([[1, 1, 2]]), z.Tuple((z.MultiBinary(2), z.Discrete(3))), 0, 0,
                                   box_mult=2) == (5, 3)
    assert mb.tolist() == [[0, 0, 0, 0, 1]]


def test_walk_over_other_array_kinds():
    masks = np.zeros((2, 3), np.float64)  # not float32: written through item assignment
    L._patch_mask_recursive(masks, np.array([1, 2], dtype=object), z.Discrete(3), 0, 0)
    assert masks.tolist() == [[0, 1, 0], [0, 0, 1]]
    transposed = np.zeros((3, 2), np.float32).T
    L._patch_mask_recursive(transposed, [0, 1], z.Discrete(3), 0, 0)
    assert transposed.tolist() == [[1, 0, 0], [0, 1, 0]]


def test_no_space_library_leaves_masks_alone(monkeypatch):
    masks = np.zeros((1, 3), np.float32)
    monkeypatch.setattr(el, "gym_spaces", None)
    assert L._ensure_mask_permits_action(masks, np.array([1]), z.Discrete(3)) is masks
    assert L._count_mask_slots(z.Discrete(3)) == 3  # its n, as for any space


class Knob(gym.Space):
    """A space of no kind the ledger knows, two flat action values wide and without an `n`."""

    def flat_action_size(self):
        return 2


class KnobSlots(EpisodeLedger):
    """Counts a knob's mask slots as its walk lays them out (two), where the width rule counts one."""

    @classmethod
    def _count_mask_slots(cls, space, box_mult=2):
        return 2 if isinstance(space, Knob) else super()._count_mask_slots(space, box_mult)


@pytest.mark.parametrize("width, column", [(9, 8), (7, 6), (8, None)])
def test_width_check_counts_through_the_class(width, column):
    # Both conventions are counted by the class's own _count_mask_slots: 4 + 2 + 3 = 9 slots with two per box
    # element, 2 + 2 + 3 = 7 with one.
    space = z.Dict({"a_box": z.Box(-1, 1, (2,)), "b_knob": Knob(), "c_pick": z.Discrete(3)})
    masks, actions = np.zeros((1, width), np.float32), np.array([[0.3, -0.2, 0.0, 0.0, 2]])
    if column is None:
        with pytest.raises(ValueError, match="action mask width 8 does not fit the action space, which has 9 "
                                             r"\(or 7 with one slot per box element\)"):
            KnobSlots._ensure_mask_permits_action(masks, actions, space)
        return
    expected = np.zeros(width, np.float32)
    expected[column] = 1.0
    assert KnobSlots._ensure_mask_permits_action(masks, actions, space)[0].tolist() == expected.tolist()
