"""The coordinated tutors on the library's own training environment: the
environment steward hands RLlib multi-agent environments over team grid
simulators of the network-manager actor; a coordinated set and a population
train through them, save their checkpoint and export one ONNX model per
child policy."""
import math

import numpy as np
import pytest

from harness.coordinated import small_settings
from vexor_examples.team_grid import build_team_agent
from vexor_train.env.env_steward import EnvSteward
from vexor_train.trainer.skill_tutor_coordinated_population import SkillTutorCoordinatedPopulation
from vexor_train.trainer.skill_tutor_coordinated_set import SkillTutorCoordinatedSet

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


@pytest.fixture
def steward(free_sims):
    """An environment steward registered with RLlib over the module's network manager."""
    return EnvSteward("tutor-run", free_sims)


@pytest.fixture
def team_agent(tmp_path):
    """The team agent, every skill saving under the test's own folder."""
    agent = build_team_agent()
    for name in ("north", "south", "pair", "crowd"):
        agent.get_node_by_name(name).set_checkpoint_uri(str(tmp_path / name))
    return agent


def cycle_results(records):
    return [r["data"]["result"] for r in records if r["category_sub"] == "skill-training-cycle"]


def run_onnx(path, observation_size, n_actions):
    import onnxruntime

    session = onnxruntime.InferenceSession(str(path))
    assert [i.name for i in session.get_inputs()] == ["observation", "action_mask"]
    feeds = {"observation": np.full((1, observation_size), 0.5, np.float32),
             "action_mask": np.ones((1, n_actions), np.float64)}
    return dict(zip([o.name for o in session.get_outputs()], session.run(None, feeds)))


def train_and_export(tutor, telemetry, policies, location, children):
    """Trains two cycles; checks the losses, the checkpoint and the ONNX files."""
    try:
        tutor.train(2)
        results = cycle_results(telemetry)
        assert len(results) == 2
        for result in results:
            learner = result["info"]["learner"]
            assert set(policies) <= set(learner)
            for pid in policies:
                for key in ("total_loss", "policy_loss", "vf_loss"):
                    assert math.isfinite(learner[pid][key]), (pid, key)
            assert result["episodes_this_iter"] > 0
        assert (location / "rllib_checkpoint.json").exists()

        # the children's locations are fresh: the export makes their folders
        assert not any(folder.exists() for _, folder in children)
        tutor.export_to_onnx()
        n_actions = tutor.algo.get_policy(policies[0]).action_space.n
        for child, folder in children:
            model = folder / "policies" / child / f"{child}.onnx"
            assert model.exists()
            outputs = run_onnx(model, 4, n_actions)
            assert outputs["action_dist_inputs"].shape == (1, n_actions)
            assert np.isfinite(outputs["action_dist_inputs"]).all() and np.isfinite(outputs["vf_preds"]).all()
    finally:
        if tutor.algo is not None:
            tutor.algo.stop()


def test_a_set_trains_on_team_grids(steward, trainer_config, team_agent, tmp_path, telemetry):
    pair = team_agent.get_node_by_name("pair")
    pair.skill_config = small_settings(workers=0, batch=32, fc_layers=(8,))
    tutor = SkillTutorCoordinatedSet(team_agent, pair, trainer_config)
    train_and_export(tutor, telemetry, ["north", "south"], tmp_path / "pair",
                     [("north", tmp_path / "north"), ("south", tmp_path / "south")])


def test_a_population_trains_on_team_grids_in_a_rollout_worker(steward, trainer_config, team_agent, tmp_path,
                                                               telemetry):
    crowd = team_agent.get_node_by_name("crowd")
    crowd.skill_config = small_settings(workers=1, batch=32, fc_layers=(8,))
    tutor = SkillTutorCoordinatedPopulation(team_agent, crowd, trainer_config)
    # the population's one policy serves both of its members
    train_and_export(tutor, telemetry, ["north"], tmp_path / "crowd", [("north", tmp_path / "north")])
    assert tutor.policies_to_train == ["north"]
