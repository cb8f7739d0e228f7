// vexor_train.trainer.ppo_tutor: shared declarations of the module's sources.
//
// setup.cpp    the module, its configuration record, construction and set-up
// training.cpp one training cycle: batch, forward pass, advantages, updates
// persist.cpp  checkpoints, ONNX export and shutdown
#pragma once

#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/trace.hpp"
#include "vexor/train/policy_pass.hpp"
#include "vexor/train/ppo_cycle.hpp"
#include "vexor/train/ppo_ops.hpp"

namespace ppo_tutor {

namespace nb = nanobind;
using namespace vexor::bind;
using namespace vexor::train;

inline constexpr const char* kModuleName = "vexor_train.trainer.ppo_tutor";

extern ModuleLogger g_log;
// The module's names, read at each use (tests and callers may replace them).
extern Globals G;

// Stops an algorithm that is being dropped, so its workers and learners do
// not outlive it; a failure is logged as a warning.
void stop_algorithm(nb::handle algorithm);

void add_setup(PyClass& cls);
void add_training(PyClass& cls);
void add_persistence(PyClass& cls);

}  // namespace ppo_tutor
