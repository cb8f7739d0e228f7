// PPO configuration that builds the system's own algorithm class.
#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

// Adjusts RLlib's PPO configuration in two places: the default algorithm class, and the check of
// the policies named for training. Both module variables are filled while the module loads,
// because the constructor reads the default from g_module and finds its base through g_cls.
Pinned g_module;
Pinned g_cls;

void init(nb::handle self, nb::handle algo_class) {
  // VexorPPO is read from this module now, so it can be replaced.
  nb::object chosen = truthy(algo_class) ? nb::borrow(algo_class) : g_module.obj().attr("VexorPPO");
  super_(g_cls.get(), self).attr("__init__")(nb::arg("algo_class") = chosen);
}

// The only multi-agent check: every policy named for training is defined.
void validate_multi_agent_settings(nb::handle self) {
  nb::object to_train = self.attr("policies_to_train");
  // RLlib also accepts None or a function here; neither lists policy IDs, so they pass unchecked.
  // With policies a and b defined, a list of a and c raises for c.
  PyObject* p = to_train.ptr();
  if (!PyList_Check(p) && !PySet_Check(p) && !PyTuple_Check(p)) return;
  nb::object policies = self.attr("policies");
  for (nb::handle pid : to_train) {
    if (contains(policies, pid)) continue;
    // Formats the ID as an f-string would. A null result means that Python already holds an
    // exception, which is passed on.
    nb::object shown = nb::steal(PyObject_Format(pid.ptr(), nullptr));
    if (!shown.is_valid()) throw nb::python_error();
    raise_value_error("`config.multi_agent(policies_to_train=..)` contains policy ID (" + py_str(shown) +
                      ") that was not defined in `config.multi_agent(policies=..)`!");
  }
}

}  // namespace

NB_MODULE(algorithm_setup, m) {
  m.doc() = "PPO configuration that builds the system's own algorithm class.";
  g_module = m;
  nb::object ppo_config = import("ray.rllib.algorithms.ppo.ppo").attr("PPOConfig");
  m.attr("PPOConfig") = ppo_config;
  m.attr("VexorPPO") = import("vexor_train.trainer.vexor_ppo").attr("VexorPPO");

  PyClass cls(m, "VexorPPOConfig", {ppo_config});
  cls.doc("RLlib's PPO configuration building VexorPPO unless told another algorithm class.")
      .def("__init__", &init, nb::arg("algo_class").none() = nb::none())
      .def("_validate_multi_agent_settings", &validate_multi_agent_settings);
  g_cls = cls.finish();
}
