import inspect
import json

import pytest
from pydantic import BaseModel, ValidationError

from vexor_core.networking.sim.client_config import ClientConfig
from vexor_train.config.env_setup import EnvSetup, EnvSetupBase


def test_records_and_settings():
    assert issubclass(EnvSetupBase, BaseModel) and issubclass(EnvSetup, EnvSetupBase)
    for cls in (EnvSetupBase, EnvSetup):
        assert list(cls.model_fields) == ["vexor", "render"]
        assert cls.model_config == {"arbitrary_types_allowed": True}
        assert "Config" not in cls.__dict__
    assert str(inspect.signature(EnvSetup.__init__)) == "(self, config={})"


@pytest.mark.parametrize("make", [lambda: EnvSetup(), lambda: EnvSetup({}), lambda: EnvSetup(config={}),
                                  lambda: EnvSetupBase()])
def test_empty_configuration(make):
    setup = make()
    assert setup.vexor is None and setup.render is None
    assert setup.model_dump() == {"vexor": None, "render": None}
    assert setup.model_dump_json() == '{"vexor":null,"render":null}'


def test_render_only_and_other_entries_dropped():
    setup = EnvSetup({"render": "rgb_array", "fps": 30})
    assert setup.render == "rgb_array" and setup.vexor is None
    assert not hasattr(setup, "fps") and setup.model_dump() == {"vexor": None, "render": "rgb_array"}


@pytest.mark.parametrize("vexor", [
    {"id": "sim-1", "historian_topic": "t"},
    ClientConfig(id="sim-1", historian_topic="t"),
])
def test_client_configuration_from_dict_or_record(vexor):
    setup = EnvSetup({"vexor": vexor, "render": None})
    assert isinstance(setup.vexor, ClientConfig)
    assert setup.vexor.id == "sim-1" and setup.render is None
    as_json = json.loads(setup.model_dump_json())
    assert as_json["vexor"]["id"] == "sim-1" and as_json["vexor"]["historian_topic"] == "t"
    assert setup.model_dump() == EnvSetupBase(vexor=vexor, render=None).model_dump()


def test_mapping_like_values_are_converted():
    assert EnvSetup([("render", "human")]).render == "human"


@pytest.mark.parametrize("call", [
    lambda: EnvSetup(render="human"),  # fields are not keywords of the constructor
    lambda: EnvSetup({}, {}),
    lambda: EnvSetup(None),
    lambda: EnvSetup(5),
    lambda: EnvSetup("ab"),
    lambda: EnvSetup([1, 2]),
    lambda: EnvSetup({1: "human"}),
])
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("config, field", [
    ({"vexor": None}, "vexor"),
    ({"vexor": "sim-1"}, "vexor"),
    ({"vexor": {"id": ["not", "text"]}}, "vexor"),
    ({"render": 5}, "render"),
])
def test_bad_entries_fail_validation_naming_the_field(config, field):
    for build in (lambda: EnvSetup(config), lambda: EnvSetupBase(**config)):
        with pytest.raises(ValidationError) as info:
            build()
        assert info.value.errors()[0]["loc"][0] == field


def test_constructor_never_changes_its_input_or_default():
    config = {"render": "human", "extra": 1}
    EnvSetup(config)
    assert config == {"render": "human", "extra": 1}
    EnvSetup({"render": "x"})
    assert inspect.signature(EnvSetup.__init__).parameters["config"].default == {}
    assert EnvSetup().render is None


def test_validates_from_its_own_written_forms():
    setup = EnvSetup({"vexor": {"id": "sim-2"}, "render": "human"})
    for back in (EnvSetup.model_validate(setup.model_dump()), EnvSetup.model_validate_json(setup.model_dump_json())):
        assert type(back) is EnvSetup and back == setup
    with pytest.raises(ValidationError):
        EnvSetup.model_validate({"vexor": None})
