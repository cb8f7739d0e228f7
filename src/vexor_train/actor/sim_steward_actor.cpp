// The network-manager actor: the platform's network manager run as the one
// named Ray actor "NetworkMgrActor", through which every training
// environment and the evaluation tools allocate simulators, set their
// statuses and obtain clients. `create_actor` starts it under its fixed name
// (a second creation under that name fails); `terminate` stops the
// manager's watchdogs and ends the actor's process.
#include "vexor/bind/common.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

Globals G;
ModuleLogger log_("vexor_train.actor.sim_steward_actor");
Pinned cls_;

}  // namespace

NB_MODULE(sim_steward_actor, m) {
  m.doc() = "The platform's network manager run as the named Ray actor \"NetworkMgrActor\".";
  G.bind(m);
  m.attr("ray") = import("ray");
  log_.bind(m);
  nb::object network_mgr = late("vexor_core.networking.network_mgr", "NetworkMgr");
  m.attr("NetworkMgr") = network_mgr;

  PyClass cls(m, "NetworkMgrActor", {network_mgr});
  cls.doc(
         "The platform's network manager as the named Ray actor \"NetworkMgrActor\".\n"
         "\n"
         "`NetworkMgrActor.create_actor(config)` starts it and returns its handle at\n"
         "once; holders call the manager through the handle (`call_sim_mgr.remote(...)`).\n"
         "`terminate.remote()` stops the watchdogs and ends the actor.")
      .def(
          "__init__",
          [](nb::handle self, nb::handle config) { super_(cls_.get(), self).attr("__init__")(config); },
          nb::arg("config"))
      .def_static(
          "create_actor",
          [](nb::handle config) {
            return G("ray")
                .attr("remote")(G("NetworkMgrActor"))
                .attr("options")(nb::arg("name") = "NetworkMgrActor")
                .attr("remote")(config);
          },
          nb::arg("config"))
      .def("terminate", [](nb::handle self) {
        log_.debug("Terminating sim watchdog on actor");
        self.attr("stop_watchdogs")();
        log_.debug("Terminating actor");
        import("ray.actor").attr("exit_actor")();
      });
  cls_ = cls.finish();
  vexor::bind::document(
      m.attr("NetworkMgrActor"),
      {{"create_actor", "Start the actor under its fixed name and return its handle at once."},
       {"terminate", "Stop the manager's watchdogs and end the actor's process."}});
}
