// The one entry every tutor writes into RLlib's environment configuration:
// under "zantrel", what the training environments are built from (the skill
// and the agent themselves, the environment id, the historian's moniker and
// topic, the trainer configuration), taken when the tutor's init runs.
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor_trainer {

namespace nb = nanobind;

// {"zantrel": {skill, id, agent, historian_moniker, historian_topic, trainer}}
inline nb::dict env_config_of(nb::handle tutor, nb::handle settings) {
  nb::object trainer = tutor.attr("trainer_config");
  nb::dict client;
  client["skill"] = tutor.attr("skill");
  client["id"] = trainer.attr("env").attr("name");
  client["agent"] = tutor.attr("agent");
  client["historian_moniker"] = settings.attr("VEXOR_HISTORIAN_MONIKER");
  client["historian_topic"] = settings.attr("VEXOR_HISTORIAN_TOPIC");
  client["trainer"] = trainer;
  nb::dict env_config;
  env_config["zantrel"] = client;
  return env_config;
}

}  // namespace vexor_trainer
