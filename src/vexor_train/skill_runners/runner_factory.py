"""Stand-in of the agent platform: the runner factory.

``make_skill_runner(config)`` picks the runner class for the context's skill
by the skill's kind, builds it with the context and awaits its ``init``:

| skill kind                         | runner class (module of this package)                    |
|------------------------------------|----------------------------------------------------------|
| coordinated set                    | skill_coordinated_set_runner.SkillCoordinatedSetRunner   |
| coordinated population             | skill_coordinated_population_runner.SkillCoordinatedPopulationRunner |
| selector acting through a controller | skill_selector_controller_runner.SkillSelectorControllerRunner |
| selector                           | skill_selector_runner.SkillSelectorRunner                |
| controller skill                   | skill_controller_runner.SkillControllerRunner            |
| learned skill                      | skill_runner.SkillRunner                                 |

Runner modules are imported when first needed; a kind whose module is not
built raises NotImplementedError naming the module.
"""
import importlib

_PACKAGE = "vexor_train.skill_runners"


def _runner_class_name(skill):
    from vexor_core.agent.skill.skill_coordinated.skill_coordinated_population import SkillCoordinatedPopulation
    from vexor_core.agent.skill.skill_coordinated.skill_coordinated_set import SkillCoordinatedSet
    from vexor_core.agent.skill.skill_selector import SkillSelector

    if isinstance(skill, SkillCoordinatedSet):
        return "skill_coordinated_set_runner", "SkillCoordinatedSetRunner"
    if isinstance(skill, SkillCoordinatedPopulation):
        return "skill_coordinated_population_runner", "SkillCoordinatedPopulationRunner"
    if isinstance(skill, SkillSelector):
        if skill.is_controller():
            return "skill_selector_controller_runner", "SkillSelectorControllerRunner"
        return "skill_selector_runner", "SkillSelectorRunner"
    if skill.is_controller():
        return "skill_controller_runner", "SkillControllerRunner"
    return "skill_runner", "SkillRunner"


def runner_class_for(skill):
    """The runner class for ``skill``'s kind."""
    module_name, class_name = _runner_class_name(skill)
    full = f"{_PACKAGE}.{module_name}"
    try:
        module = importlib.import_module(full)
    except ModuleNotFoundError as exc:
        if exc.name != full:
            raise
        raise NotImplementedError(f"no runner for skill {skill.get_name()!r} yet: module {full} "
                                  f"({class_name}) is not built") from None
    return getattr(module, class_name)


async def make_skill_runner(config):
    """A ready (initialised) runner for ``config.skill``."""
    runner = runner_class_for(config.skill)(config)
    await runner.init()
    return runner
