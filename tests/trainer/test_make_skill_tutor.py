"""make_skill_tutor: the tutor class by the skill's kind, coordinated kinds first."""
import sys

import pytest

from vexor_core.agent.agent import Agent
from vexor_core.agent.skill.skill import Skill
from vexor_core.agent.skill.skill_coordinated.skill_coordinated_population import SkillCoordinatedPopulation
from vexor_core.agent.skill.skill_coordinated.skill_coordinated_set import SkillCoordinatedSet
from vexor_core.agent.skill.skill_selector import SkillSelector
from vexor_core.config.trainer_config import TrainerConfig
from vexor_train.trainer.make_skill_tutor import make_skill_tutor
from vexor_train.trainer.skill_tutor import SkillTutor
from vexor_train.trainer.skill_tutor_coordinated_population import SkillTutorCoordinatedPopulation
from vexor_train.trainer.skill_tutor_coordinated_set import SkillTutorCoordinatedSet


class SetAndPopulation(SkillCoordinatedSet, SkillCoordinatedPopulation):
    pass


class PopulationAndSelector(SkillCoordinatedPopulation, SkillSelector):
    pass


@pytest.mark.parametrize("skill, tutor_class", [
    (Skill("plain"), SkillTutor),
    (SkillSelector("pick"), SkillTutor),
    (SkillCoordinatedSet("pair"), SkillTutorCoordinatedSet),
    (SkillCoordinatedPopulation("crowd"), SkillTutorCoordinatedPopulation),
    (SetAndPopulation("both"), SkillTutorCoordinatedSet),
    (PopulationAndSelector("mixed"), SkillTutorCoordinatedPopulation),
])
def test_the_tutor_fits_the_skill_kind(skill, tutor_class):
    agent = Agent("a", skills=[skill])
    config = TrainerConfig()
    tutor = make_skill_tutor(agent, skill, config)
    assert type(tutor) is tutor_class
    assert tutor.agent is agent and tutor.skill is skill and tutor.trainer_config is config
    assert tutor.algo is None  # nothing is built before init


def test_an_absent_trainer_configuration_gives_the_default_one():
    skill = Skill("plain")
    tutor = make_skill_tutor(agent=Agent("a", skills=[skill]), skill=skill, config=None)
    assert tutor.trainer_config == TrainerConfig()


@pytest.mark.parametrize("skill, shown", [("reach", "<class 'str'>"), (object(), "<class 'object'>")])
def test_an_unsupported_skill_is_a_general_error(skill, shown):
    with pytest.raises(Exception) as info:
        make_skill_tutor(None, skill, None)
    assert type(info.value) is Exception
    assert str(info.value) == (f"Could not create an algorithm structure, skill type: '{shown}' "
                               "is not supported for training.")


@pytest.mark.parametrize("call", [
    lambda: make_skill_tutor(None, Skill("plain")),
    lambda: make_skill_tutor(None, Skill("plain"), None, trainer=None),
])
def test_missing_or_unknown_arguments_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_the_tutor_classes_are_read_at_each_call(monkeypatch):
    module = sys.modules[make_skill_tutor.__module__]
    made = []
    monkeypatch.setattr(module, "SkillTutor", lambda *args: made.append(args) or "replaced")
    skill = Skill("plain")
    assert make_skill_tutor(None, skill, None) == "replaced" and made == [(None, skill, None)]
