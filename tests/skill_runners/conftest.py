"""Fixtures of the runner tests: the small agent and its policies."""
import pytest
import torch

from harness.runner_agent import build_agent, fresh_policy
from vexor_train.model import skill_net


@pytest.fixture
def agent():
    return build_agent()


@pytest.fixture
def policies(monkeypatch):
    """Every policy handed out by create_model_from_skill, as (skill name, flag, module):
    a small untrained action-mask module for the skill's action space at that moment."""
    torch.manual_seed(0)
    made = []

    def create(skill, is_coordinated_population=False):
        module = fresh_policy(skill)
        made.append((skill.get_name(), is_coordinated_population, module))
        return module

    monkeypatch.setattr(skill_net, "create_model_from_skill", create)
    return made
