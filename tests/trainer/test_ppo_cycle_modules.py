"""The PPO cycle as the three modules that train in process run it: the v2
episode steward, the PPO tutor and the legacy episode steward, each through
its own entry point, on the same inputs. A row per input on which their
behaviour could part; where a module's own rule makes it answer differently,
the row says so per module."""
import asyncio
import os
import pathlib

import numpy as np
import pytest
import torch
import vexor_core.spaces as z
from ray.rllib.policy.sample_batch import SampleBatch, concat_samples

from harness.legacy_fakes import ledger_with
from vexor_train.networking import episode_steward_legacy as legacy_module
from vexor_train.trainer import ppo_tutor as tutor_module
from vexor_train.v2 import episode_steward as v2_module

MODULES = ("v2", "tutor", "legacy")


# ------------------------------------------------------------- the policy --

class Distribution:
    """Records the actions it is asked about."""
    seen = []

    def __init__(self, inputs):
        self.inputs = inputs

    @classmethod
    def from_logits(cls, inputs):
        return cls(inputs)

    def logp(self, actions):
        Distribution.seen.append(actions)
        return torch.full((len(actions),), -1.0)


def values_of(obs):
    # The value of a row is read off its observation, so a bootstrapped
    # value shows which observation it came from.
    return obs["observation"][:, 0] * 10 + 1


class TupleModel:
    """Gives (logits, state) and its values through value_function()."""

    def forward_train(self, batch):
        self._values = values_of(batch["obs"])
        return torch.zeros(len(self._values), 3), []

    def value_function(self):
        return self._values

    def get_exploration_action_dist_cls(self):
        return Distribution


class NoValueModel:
    """Gives distribution inputs only, and has no value function."""

    def forward_train(self, batch):
        return {"action_dist_inputs": torch.zeros(len(batch["obs"]["observation"]), 3)}

    def get_exploration_action_dist_cls(self):
        return Distribution


class ListModel(TupleModel):
    """Gives a list, which is neither a tuple nor a dictionary."""

    def forward_train(self, batch):
        return list(super().forward_train(batch))


class NoDistributionModel:
    """Gives inputs and values but offers no distribution class."""

    def forward_train(self, batch):
        obs = batch["obs"]
        return {"action_dist_inputs": torch.zeros(len(obs["observation"]), 3), "vf_preds": values_of(obs)}


class Policy:
    dist_class = None

    def __init__(self, model):
        self.model = model

    def export_checkpoint(self, path):
        with open(os.path.join(path, "policy_state.pkl"), "wb") as f:
            f.write(b"state")


class Config(dict):
    _enable_new_api_stack = False


class Algorithm:
    def __init__(self, policy):
        self.policy = policy
        self.config = Config(num_sgd_iter=1, sgd_minibatch_size=4)

    def get_policy(self, policy_id=None):
        return self.policy


# --------------------------------------------------------------- episodes --

def episode_rows(episode_id, n, done_at=None):
    """The rows the legacy steward assembles from ledger_with(episode_id, n):
    observation [step, 1], the next step's observation (the last row its
    own), action 1, reward step + 1."""
    obs = np.array([[float(s), 1.0] for s in range(n)], np.float32)
    nxt = np.concatenate([obs[1:], obs[-1:]])
    mask = np.ones((n, 3), np.float32)
    return SampleBatch({
        "obs": {"observation": obs, "action_mask": mask},
        "new_obs": {"observation": nxt, "action_mask": mask},
        "actions": np.ones(n, np.int64),
        "rewards": np.arange(1, n + 1, dtype=np.float32),
        "terminateds": np.array([s == done_at for s in range(n)]),
        "truncateds": np.zeros(n, bool),
        "eps_id": np.full(n, abs(hash(episode_id)) % 2**31, np.int64),
    })


class Episode:
    """An episode ledger as the v2 steward and the tutor read it."""

    def __init__(self, batch):
        self.batch = batch

    def to_sample_batch(self, *args, **kwargs):
        return self.batch.copy()


# A cut-off episode (three rows, not terminated) followed by a terminated one.
def v2_or_tutor_episodes():
    return [Episode(episode_rows("a", 3)), Episode(episode_rows("b", 3, done_at=2))]


def legacy_episodes():
    return [ledger_with("a", 3), ledger_with("b", 3, done_at=2)]


# ---------------------------------------------------------------- runners --

class Trained:
    """What a cycle handed to the updates, and its result."""

    def __init__(self, result, batch):
        self.result, self.batch = result, batch


def make(module, tmp_path, policy):
    if module == "v2":
        s = v2_module.EpisodeStewardEventBase("cycle", enable_ppo_training=False, checkpoint_dir=str(tmp_path))
        s.enable_ppo_training = True
        s.action_space = z.Discrete(3)
    elif module == "tutor":
        s = tutor_module.PPOTutor(checkpoint_dir=str(tmp_path))
        s._initialized = True
        s._action_space = z.Discrete(3)
        s._action_mask_size = 3
    else:
        s = legacy_module.EpisodeStewardEventBase("cycle")
        s.checkpoint_dir = str(tmp_path)
    s.ppo_algorithm = Algorithm(policy)
    return s


def train(module, tmp_path, model, **settings):
    s = make(module, tmp_path, Policy(model))
    s.ppo_config = dict(s.ppo_config, **settings)
    handed = []

    def keep(policy, combined_batch, num_sgd_iter, sgd_minibatch_size):
        handed.append(combined_batch)
        return {"learned": True}, 0

    async def keep_async(*args):
        return keep(*args)

    if module == "v2":
        s._run_ppo_updates = keep
        result = asyncio.run(s._perform_ppo_training(v2_or_tutor_episodes()))
    elif module == "tutor":
        s._apply_updates = keep
        result = s.train(v2_or_tutor_episodes())
    else:
        s._apply_ppo_updates = keep_async
        result = asyncio.run(s._perform_ppo_training(legacy_episodes()))
    return Trained(result, handed[0] if handed else None)


def save_twice(module, tmp_path):
    s = make(module, tmp_path, Policy(TupleModel()))
    s.checkpoint_dir = tmp_path / "checkpoints"   # a path object, not text
    if module == "tutor":
        return s.save_checkpoint(), s.save_checkpoint()

    async def both():
        return await s._save_checkpoint(), await s._save_checkpoint()
    return asyncio.run(both())


# ------------------------------------------------------------------ table --

def bootstrap_of_cut_off_end(trained):
    """The next value the cut-off episode's last row (row 2) was given."""
    assert trained.result["status"] == "success", trained.result
    column = trained.batch.get("values_bootstrapped")
    return None if column is None else float(column[2])


def status(trained):
    return (trained.result["status"], trained.result.get("message"))


def logp_column(trained):
    assert trained.result["status"] == "success", trained.result
    return trained.batch["action_logp"].tolist()


CASES = [
    # The cut-off end takes the value of its own next observation ([2, 1]:
    # 21), also when the model gives its values through value_function().
    pytest.param(TupleModel, bootstrap_of_cut_off_end, {"v2": 21.0, "tutor": 21.0, "legacy": 21.0},
                 id="cut-off end of a model whose values come from value_function"),
    pytest.param(NoValueModel, status,
                 dict.fromkeys(MODULES, ("error", "NoValueModel forward pass did not return vf_preds")),
                 id="model without value outputs"),
    # A list is not a model output the v2 steward reads; the other two take
    # it as the distribution inputs.
    pytest.param(ListModel, lambda t: t.result["status"],
                 {"v2": "error", "tutor": "success", "legacy": "success"}, id="model output that is a list"),
    # Without a distribution the v2 steward cannot go on; the others train
    # with log-probabilities of 0.
    pytest.param(NoDistributionModel, lambda t: status(t) if t.result["status"] != "success" else logp_column(t),
                 {"v2": ("error", "Unable to construct action distribution for policy model type NoDistributionModel"),
                  "tutor": [0.0] * 6, "legacy": [0.0] * 6},
                 id="model without a distribution class"),
]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("model, observe, expected", CASES)
def test_training_cycle(module, model, observe, expected, tmp_path):
    got = observe(train(module, tmp_path, model()))
    want = expected[module]
    if isinstance(want, tuple) and isinstance(got, tuple) and want[1] and got[1]:
        assert got[0] == want[0] and want[1] in got[1], got
    else:
        assert got == want


@pytest.mark.parametrize("module", MODULES)
def test_a_discount_given_as_text_is_refused(module, tmp_path):
    trained = train(module, tmp_path, TupleModel(), gamma="0.9")
    assert status(trained) == ("error", "must be real number, not str")


@pytest.mark.parametrize("module, dtype", [("v2", torch.int64), ("tutor", torch.float32), ("legacy", torch.int64)])
def test_actions_reach_the_distribution_in_each_modules_element_type(module, dtype, tmp_path):
    Distribution.seen.clear()
    assert train(module, tmp_path, TupleModel()).result["status"] == "success"
    assert [a.dtype for a in Distribution.seen] == [dtype]


@pytest.mark.parametrize("module, message", [("v2", "No policy available"), ("tutor", "No policy available"),
                                             ("legacy", "No policy available for training")])
def test_an_algorithm_without_a_policy(module, message, tmp_path):
    s = make(module, tmp_path, None)
    if module == "tutor":
        result = s.train(v2_or_tutor_episodes())
    else:
        episodes = v2_or_tutor_episodes() if module == "v2" else legacy_episodes()
        result = asyncio.run(s._perform_ppo_training(episodes))
    assert result == {"status": "error", "message": message}


@pytest.mark.parametrize("module", MODULES)
def test_checkpoints_under_a_path_object_two_in_one_second(module, tmp_path):
    first, second = save_twice(module, tmp_path)
    assert first != second
    for path in (first, second):
        assert pathlib.Path(path).parent == tmp_path / "checkpoints"
        assert os.listdir(path) == ["policy_state.pkl"]


class RecordingConfig:
    """Stands for RLlib's PPOConfig: keeps what update_from_dict was given."""
    settings = None

    def __init__(self, *args, **kwargs):
        pass

    def update_from_dict(self, settings):
        RecordingConfig.settings = dict(settings)
        return self

    def __getattr__(self, name):
        return lambda *args, **kwargs: self

    def build(self):
        return Algorithm(Policy(TupleModel()))


@pytest.mark.parametrize("module", MODULES)
def test_the_learning_rate_reaches_the_framework(module, tmp_path, monkeypatch):
    target = {"v2": v2_module, "tutor": tutor_module, "legacy": legacy_module}[module]
    monkeypatch.setattr(target, "PPOConfig", RecordingConfig, raising=False)
    obs, act = z.Box(-1, 1, (2,), np.float32), z.Discrete(3)
    if module == "v2":
        s = v2_module.EpisodeStewardEventBase("cycle", observation_space=obs, action_space=act,
                                              ppo_config={"learning_rate": 0.01}, checkpoint_dir=str(tmp_path))
    elif module == "tutor":
        s = tutor_module.PPOTutor({"learning_rate": 0.01}, str(tmp_path))
        assert s.initialize_with_spaces(obs, act)
    else:
        s = legacy_module.EpisodeStewardEventBase("cycle", ppo_config={"learning_rate": 0.01})
        s._initialize_ppo_with_spaces(obs, act)
    assert s.ppo_algorithm is not None
    # Handed over as given, and under RLlib's own name as well.
    assert {k: RecordingConfig.settings.get(k) for k in ("learning_rate", "lr")} == {"learning_rate": 0.01, "lr": 0.01}


@pytest.mark.parametrize("module, counts, outcome", [
    ("v2", (2.0, 4), 4), ("tutor", (2.0, 4), 4), ("legacy", (2.0, 4), TypeError),
    ("v2", (2, 4), 4), ("tutor", (2, 4), 4), ("legacy", (2, 4), 4),
])
def test_per_policy_updates(module, counts, outcome, tmp_path):
    calls = []
    policy = Policy(TupleModel())
    policy.learn_on_batch = lambda minibatch: calls.append(len(minibatch)) or {"step": len(calls)}
    s = make(module, tmp_path, policy)
    batch = concat_samples([SampleBatch({"rewards": np.zeros(8, np.float32)})])
    run = {"v2": lambda: s._run_ppo_updates(policy, batch, *counts),
           "tutor": lambda: s._apply_updates(policy, batch, *counts),
           "legacy": lambda: asyncio.run(s._apply_ppo_updates(policy, batch, *counts))}[module]
    if outcome is TypeError:
        with pytest.raises(TypeError):
            run()
        return
    info, count = run()
    assert (info, count, calls) == ({"step": outcome}, outcome, [4] * outcome)


# ------------------------------------------------------------ checkpoints --

class RecordingPolicy(Policy):
    """Writes its state and a record beside it, as RLlib's export does."""

    def export_checkpoint(self, path):
        super().export_checkpoint(path)
        with open(os.path.join(path, "rllib_checkpoint.json"), "w") as f:
            f.write('{"type": "Policy"}')


class Skill:
    """A skill as the export reads it: a name and a checkpoint location."""

    def __init__(self, location):
        self.location = location

    def get_name(self):
        return "reach"

    def get_checkpoint_uri(self):
        return self.location

    def set_checkpoint_uri(self, uri):
        self.location = uri


async def write_onnx(policy, skill, agent):
    with open(os.path.join(skill.get_checkpoint_uri(), f"{skill.get_name()}.onnx"), "wb") as f:
        f.write(b"onnx model")


def full_disk_at(name, monkeypatch):
    """Writes to a file called `name` start, then fail as on a full disk
    (a few bytes reach the file first); `rename` fails the folder's rename."""
    import builtins
    if name == "rename":
        def refuse(src, dst, *a, **k):
            raise OSError(28, "No space left on device", dst)
        monkeypatch.setattr(os, "rename", refuse)
        return
    real_open = builtins.open

    def partial(path, mode="r", *args, **kwargs):
        fh = real_open(path, mode, *args, **kwargs)
        if os.path.basename(str(path)) == name and "w" in mode:
            fh.write(b"x" if "b" in mode else "x")
            fh.flush()
            raise OSError(28, "No space left on device", str(path))
        return fh
    monkeypatch.setattr(builtins, "open", partial)


def checkpoint_once(module, s, skill):
    """The module's checkpoint step with the skill's ONNX file: the v2
    steward's training cycle, the tutor's save with export; the legacy
    steward's save (its export runs only from its trigger)."""
    if module == "v2":
        s.skill = skill
        s._run_ppo_updates = lambda **kw: ({"learned": True}, 1)
        result = asyncio.run(s._perform_ppo_training(v2_or_tutor_episodes()))
        return result, s.get_latest_checkpoint_path()
    if module == "tutor":
        path = asyncio.run(s.save_checkpoint_and_export(skill))
        return {"checkpoint_path": path}, path
    path = asyncio.run(s._save_checkpoint())
    return {"checkpoint_path": path}, path


def folders(root):
    """Every entry under the checkpoint root, with each file's size."""
    return {str(p.relative_to(root)): p.stat().st_size for p in pathlib.Path(root).rglob("*")}


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("write", ["policy_state.pkl", "rllib_checkpoint.json", "reach.onnx", "rename"])
def test_a_checkpoint_is_whole_or_absent(module, write, tmp_path, monkeypatch):
    if module == "legacy" and write == "reach.onnx":
        pytest.skip("the legacy steward's save alone writes no ONNX file")
    import vexor_train.utils.onnx_aide as onnx_aide
    monkeypatch.setattr(onnx_aide, "export_policy_and_skill_to_onnx", write_onnx)
    s = make(module, tmp_path, RecordingPolicy(TupleModel()))
    skill = Skill(None)
    _, first = checkpoint_once(module, s, skill)
    whole = folders(tmp_path)
    assert first and all(size > 0 for size in whole.values())
    location = skill.location

    full_disk_at(write, monkeypatch)
    result, latest = checkpoint_once(module, s, skill)
    monkeypatch.undo()
    # No new folder, no hidden one left, no short file; the previous
    # checkpoint stays the latest and the skill's location.
    assert folders(tmp_path) == whole
    assert result["checkpoint_path"] is None and skill.location == location
    if module == "v2":
        # Trained all the same: the record says what was trained and why no
        # checkpoint came.
        assert latest == first
        assert result["samples_trained"] == 6 and "No space left on device" in result["message"]


def test_a_trained_cycle_whose_checkpoint_failed_is_not_trained_again(tmp_path, monkeypatch):
    s = make("v2", tmp_path, RecordingPolicy(TupleModel()))
    s.ppo_training_samples = 1
    s.training_samples_collected = 6

    class Ledger(Episode):
        is_complete = True
        steps, sim_data, skill_data = {}, {}, {}

        def get_step_count(self):
            return 3

    s.episodes = {"a": Ledger(episode_rows("a", 3)), "b": Ledger(episode_rows("b", 3, done_at=2))}
    s._run_ppo_updates = lambda **kw: ({"learned": True}, 1)
    full_disk_at("policy_state.pkl", monkeypatch)
    asyncio.run(s._check_ppo_training_trigger())
    monkeypatch.undo()
    [record] = s.training_cycle_results
    assert record["episodes_trained"] == 2 and record["checkpoint_path"] is None
    assert s.episodes == {}
