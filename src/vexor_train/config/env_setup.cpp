// The configuration record of a training environment: the simulator client's
// configuration and the render setting.
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/records.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

Pinned g_env_setup;     // EnvSetup, for super() in its constructor
Pinned g_empty_config;  // the default of EnvSetup(config): never changed

// dict(config), with every failure to convert reported as a type error.
nb::dict copy_config(nb::handle config) {
  nb::object made;
  try {
    made = py_type::builtin("dict")(config);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    std::string text = error_text(e);
    e.restore();
    PyErr_Clear();
    raise_type_error(text);
  }
  nb::dict entries = checked<nb::dict>(made, "config");
  for (nb::handle key : entries.keys())
    if (!is_text(key)) raise_type_error("keywords must be strings");
  return entries;
}

}  // namespace

NB_MODULE(env_setup, m) {
  m.doc() = "The configuration record of a training environment: simulator client and render setting.";
  nb::object str_t = py_type::builtin("str");
  nb::object client_config = import("vexor_core.networking.sim.client_config").attr("ClientConfig");
  nb::none nothing;

  Record base(m, "EnvSetupBase");
  base.setting("arbitrary_types_allowed", nb::bool_(true))
      .field("vexor", client_config, nothing)
      .field("render", py_type::optional(str_t), nothing);
  nb::object base_cls = base.finish();

  g_empty_config = nb::dict();
  nb::object init = PyClass::function(
      m, "__init__", false,
      [](nb::handle self, nb::handle config) {
        nb::dict fields = copy_config(config);
        super_(g_env_setup.get(), self).attr("__init__")(**fields);
      },
      nb::arg("self"), nb::arg("config").none() = g_empty_config.get());
  init.attr("__qualname__") = "EnvSetup.__init__";
  // Pydantic validates a dictionary of fields (model_validate, JSON, nested
  // records) straight into the record instead of through this one-argument
  // constructor, as it does for EnvSetupBase.
  init.attr("__pydantic_base_init__") = true;

  Record setup(m, "EnvSetup", base_cls);
  setup.cls().attr("__init__", init);
  g_env_setup = setup.finish();
}
