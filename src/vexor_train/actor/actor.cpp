// The named-actor proxy: `Actor` runs any plain class as a named Ray actor
// and lets callers use it like a local object. Every method call is
// submitted to the actor and, when it yields an object reference, waited
// for, so synchronous and asynchronous methods of the wrapped class are
// called alike and only finished values reach the caller. A proxy survives
// pickling and copying: the receiving process attaches to the running actor
// by name, or starts it again from the stored class, options and arguments.
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/records.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

Globals G;
ModuleLogger log_("vexor_train.actor.actor");
Pinned options_cls;

constexpr const char* kReserved[] = {"_cls", "_name", "_handle"};

// ray.remote(cls).options(name=..., lifetime=..., get_if_exists=True).remote(*args, **kwargs)
nb::object start_actor(nb::handle cls, nb::handle options, nb::handle args, nb::handle kwargs) {
  nb::object remote_cls = G("ray").attr("remote")(cls);
  nb::object lifetime = truthy(options.attr("is_detached")) ? nb::object(nb::str("detached")) : nb::none();
  nb::object configured =
      remote_cls.attr("options")(nb::arg("name") = options.attr("name"), nb::arg("lifetime") = lifetime,
                                 nb::arg("get_if_exists") = true);
  return configured.attr("remote")(*as_tuple(args), **checked<nb::dict>(kwargs, "actor_kwargs"));
}

void construct(nb::handle self, nb::handle cls, nb::handle name_or_options, nb::args actor_args,
               nb::kwargs actor_kwargs) {
  self.attr("_cls") = cls;
  self.attr("_actor_args") = actor_args;
  self.attr("_actor_kwargs") = actor_kwargs;
  nb::object options = isinstance(name_or_options, options_cls.get())
                           ? nb::borrow(name_or_options)
                           : options_cls.obj()(nb::arg("name") = name_or_options);
  self.attr("_options") = options;
  self.attr("_handle") = start_actor(cls, options, actor_args, actor_kwargs);
}

// The call wrapper: submit, then wait for an object reference. An ordinary
// error of the wait (the actor method's own error among them) is logged with
// its own text and raised again as the same object; a submission failure
// reaches the caller unlogged. `remote` is read in the submission step, not
// when the wrapper is made: any member the handle offers gets a wrapper, and
// one that is no remote method fails only when called.
nb::object make_sync_proxy(nb::handle /*self*/, nb::handle method) {
  nb::object target = nb::borrow(method);
  return nb::cpp_function(
      [target](nb::args args, nb::kwargs kwargs) -> nb::object {
        nb::object result_id = target.attr("remote")(*args, **kwargs);
        try {
          if (isinstance(result_id, G("ray").attr("ObjectRef"))) return G("ray").attr("get")(result_id);
          return result_id;
        } catch (nb::python_error& e) {
          if (is_exception(e)) log_.py().attr("error")(e.value());
          throw;
        }
      },
      nb::name("proxy"));
}

nb::object member_access(nb::handle self, nb::handle attr_name) {
  for (const char* reserved : kReserved) {
    if (eq(attr_name, nb::str(reserved))) {
      raise(PyExc_AttributeError, "'" + py_str(nb::handle(self.type()).attr("__name__")) +
                                      "' object has no attribute '" + reserved + "'");
    }
  }
  nb::object handle = self.attr("_handle");
  return self.attr("_make_sync_proxy")(nb::getattr(handle, attr_name));
}

void terminate_actor(nb::handle self) {
  nb::object handle = self.attr("_handle");
  handle.attr("__ray_terminate__").attr("remote")();
  G("ray").attr("kill")(handle);
}

// A Ray actor handle pickles through __reduce__; since Python 3.11 every
// object also answers __getstate__ (object's own, giving its __dict__), while
// the handle has no __setstate__ to take it back. The handle offers a state
// of its own only when its class itself defines both operations; otherwise
// the proxy re-attaches by name alone.
bool handle_offers_state(nb::handle handle) {
  nb::object object_type = nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  for (nb::handle klass : nb::handle(handle.type()).attr("__mro__")) {
    if (klass.is(object_type)) continue;
    nb::object ns = klass.attr("__dict__");
    if (contains(ns, "__getstate__") && contains(ns, "__setstate__")) return true;
  }
  return false;
}

nb::object capture_state(nb::handle self) {
  nb::dict state;
  state["_cls"] = self.attr("_cls");
  state["_options"] = self.attr("_options");
  state["actor_args"] = self.attr("_actor_args");
  state["actor_kwargs"] = self.attr("_actor_kwargs");
  nb::object handle = self.attr("_handle");
  try {
    if (handle_offers_state(handle)) state["additional_state"] = handle.attr("__getstate__")();
  } catch (nb::python_error&) {
    // The handle's own state is optional: any failure leaves it out.
  }
  return state;
}

void restore_state(nb::handle self, nb::handle state) {
  self.attr("_cls") = getitem(state, "_cls");
  self.attr("_options") = getitem(state, "_options");
  self.attr("_actor_args") = getitem(state, "actor_args");
  self.attr("_actor_kwargs") = getitem(state, "actor_kwargs");
  nb::object options = self.attr("_options");
  nb::object handle;
  try {
    handle = G("ray").attr("get_actor")(options.attr("name"));
  } catch (nb::python_error&) {
    // No running actor under that name: start it again.
  }
  if (!handle.is_valid()) {
    handle = start_actor(self.attr("_cls"), options, self.attr("_actor_args"), self.attr("_actor_kwargs"));
  }
  self.attr("_handle") = handle;
  if (contains(state, "additional_state")) handle.attr("__setstate__")(getitem(state, "additional_state"));
}

}  // namespace

NB_MODULE(actor, m) {
  m.doc() = "The named-actor proxy: run a plain class as a named Ray actor and call it like a local object.";
  G.bind(m);
  m.attr("ray") = import("ray");
  log_.bind(m);

  Record options(m, "ActorOptions");
  options.doc("Names a Ray actor (`name`) and says whether it outlives its creator (`is_detached`).")
      .field("name", py_type::builtin("str"))
      .field("is_detached", py_type::builtin("bool"), nb::bool_(false));
  options_cls = options.finish();

  PyClass cls(m, "Actor");
  cls.doc(
         "Runs a plain class as a named Ray actor behind a synchronous proxy.\n"
         "\n"
         "Actor(cls, name_or_options, *actor_args, **actor_kwargs) starts the actor\n"
         "(or joins a running one of that name) with the construction arguments.\n"
         "Any other member name is a method of the actor: calling it submits the\n"
         "call and returns the finished value, for synchronous and asynchronous\n"
         "methods alike; an error raised in the actor is logged and raised to the\n"
         "caller. `terminate()` ends the actor. A pickled or copied proxy attaches\n"
         "to the running actor by name, or starts it again.")
      .def_sig(
          "__init__",
          Sig().arg("self").arg("cls").arg("name_or_options").varargs("actor_args").varkw("actor_kwargs"),
          &construct, nb::arg("cls").none(), nb::arg("name_or_options").none(), nb::arg("actor_args"),
          nb::arg("actor_kwargs"))
      .def("__getattr__", &member_access, nb::arg("attr_name"))
      .def("_make_sync_proxy", &make_sync_proxy, nb::arg("method"))
      .def("terminate", &terminate_actor)
      // Returned as objects: a chained accessor returned by value would read
      // its base after the temporary holding that base is gone.
      .def("get_id", [](nb::handle self) -> nb::object { return self.attr("_handle").attr("_ray_actor_id"); })
      .def("get_language",
           [](nb::handle self) -> nb::object { return self.attr("_handle").attr("_ray_actor_language"); })
      .def("__getstate__", &capture_state)
      .def("__setstate__", &restore_state, nb::arg("state"));
  cls.finish();
  vexor::bind::document(m.attr("Actor"),
                        {{"terminate", "End the actor's process."},
                         {"get_id", "The id of the running actor."},
                         {"get_language", "The language the actor runs in, as Ray reports it."}});
}
