// vexor_train.networking.episode_ledger: the per-episode store of the
// event-driven pipeline. It joins the simulator half and the skill half of
// every step and turns a finished episode into a training batch or a
// single-agent episode.
#include "ledger.hpp"
#include "vexor/bind/args.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/train/ledger_members.hpp"

namespace episode_ledger {

using namespace vexor::bind;
using namespace vexor::train;

namespace {

// Fills the shared table of Python objects that the binding code and the readers use. It has to
// run before the classes are bound: the classmethod helper takes the builtin from here, and the
// flattening of observations looks up its function on the stored module.
void load_globals(nb::module_& m) {
  Shared& g = shared();
  g.module = m;

  nb::module_ np = nb::module_::import_("numpy");
  g.np = np;
  g.np_asarray = np.attr("asarray");
  g.np_array = np.attr("array");
  g.np_empty = np.attr("empty");
  g.np_clip = np.attr("clip");
  g.np_concatenate = np.attr("concatenate");
  g.np_ndarray = np.attr("ndarray");
  g.np_generic = np.attr("generic");
  g.np_isscalar = np.attr("isscalar");
  g.np_float32 = np.attr("float32");
  g.np_int64 = np.attr("int64");
  g.np_int8 = np.attr("int8");
  g.np_bool = np.attr("bool_");
  g.np_object = np.attr("dtype")("O");
  g.numbers_real = nb::module_::import_("numbers").attr("Real");
  g.time_module = nb::module_::import_("time");
  g.time_time = g.time_module.obj().attr("time");
  g.builtins_classmethod = nb::module_::import_("builtins").attr("classmethod");
}

// Only a missing library (or a missing name in it) counts as unavailable.
bool missing(const nb::python_error& e) {
  // ModuleNotFoundError is a subclass of ImportError and so matches too. Other errors raised while
  // a library is being imported are passed on and stop the import of this module.
  return e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError);
}

// Publishes what the optional libraries offer as module attributes. The attributes exist even when
// a library is missing, with False, None or a local function in its place, so Python code can test
// them without catching AttributeError.
void bind_optional_libraries(nb::module_& m) {
  bool ppo = false;
  try {
    // Both classes are fetched into locals and stored once both are there. If the second import
    // fails, neither is shared and PPO_AVAILABLE is False.
    nb::object episode =
        nb::module_::import_("ray.rllib.env.single_agent_episode").attr("SingleAgentEpisode");
    nb::object batch = nb::module_::import_("ray.rllib.policy.sample_batch").attr("SampleBatch");
    shared().single_agent_episode = episode;
    shared().sample_batch = batch;
    ppo = true;
  } catch (nb::python_error& e) {
    if (!missing(e)) throw;
  }
  m.attr("PPO_AVAILABLE") = nb::bool_(ppo);

  // The two space modules are also taken as a pair: if gymnasium cannot be imported, both
  // attributes are None even though the first import worked.
  nb::object outside = nb::none(), gym = nb::none();
  try {
    nb::object o = nb::module_::import_("vexor_core.spaces");
    nb::object g = nb::module_::import_("gymnasium.spaces");
    outside = o;
    gym = g;
  } catch (nb::python_error& e) {
    // Narrower than the test above because no name is looked up in these modules. An
    // AttributeError here comes from inside the library and is passed on.
    if (!e.matches(PyExc_ImportError)) throw;
  }
  m.attr("zantrel_spaces") = outside;
  m.attr("gym_spaces") = gym;

  nb::object flatten;
  try {
    flatten = nb::module_::import_("vexor_core.utils.space_kit").attr("flatten_object_numpy");
  } catch (nb::python_error& e) {
    if (!missing(e)) throw;
  }
  // Either way the function ends up as a module attribute, and the readers fetch it from there at
  // the time of use. The local version is bound just when the library does not provide one.
  if (flatten.is_valid()) {
    m.attr("flatten_object_numpy") = flatten;
  } else {
    m.def("flatten_object_numpy", &own_flatten_object_numpy, nb::arg("obj").none(),
          "The values of a nested numeric value as one float32 vector, row-major.");
  }
}

// The cast throws if the object is not an EpisodeLedger or a subclass of it. The reference is
// valid as long as the Python object lives.
Ledger& ledger_of(nb::handle self) { return nb::cast<Ledger&>(self); }

// A subclass whose joined steps take late halves says so with the class
// attribute `_rejoin_late_halves`.
vl::JoinPolicy policy_of(nb::handle self) {
  // Looked up on the type and not on the object, so an attribute set on a single instance has no
  // effect. A class without the attribute counts as False, which hands true to the policy.
  nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  return vl::JoinPolicy{!truthy(attr_or(cls, "_rejoin_late_halves", Py_False))};
}

template <class F, class... Extra>
void classmethod(nb::handle cls, const char* name, F&& f, Extra&&... extra) {
  // The native function gets an explicit leading cls argument and is then wrapped in the Python
  // classmethod builtin. Called on a subclass, it therefore receives that subclass, which lets
  // Dispatch::of find the methods it has replaced.
  nb::object fn =
      nb::cpp_function(std::forward<F>(f), nb::name(name), nb::arg("cls"), std::forward<Extra>(extra)...);
  nb::setattr(cls, name, shared().builtins_classmethod.obj()(fn));
}

nb::object float_vector(std::vector<float>& v) { return f32_vector(v.data(), v.size()); }

// The two add operations are the hot path of a holder: they are plain
// CPython fast-call methods (positional or keyword arguments).
template <vl::Half H>
PyObject* add_half(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One template serves both halves; H selects the name used in argument errors and the side of
  // the join that receives the data.
  const char* name = H == vl::Half::sim ? "add_sim_data" : "add_skill_data";
  try {
    PyObject* given[2];
    bind_fast_args(name, {"step_number", "data"}, args, nargs, kwnames, given);
    // These methods bypass the argument handling of nanobind, so the check for a constructed
    // object has to be made by hand. An object made with __new__ alone, or a subclass whose
    // __init__ skips the base, has no Ledger behind it yet.
    if (!nb::inst_ready(self)) raise_type_error("EpisodeLedger.__init__() was not called");
    // The cast needs no type test of its own: the method descriptor made in bind_ledger rejects a
    // self of another type before this function runs.
    bool joined = nb::inst_ptr<Ledger>(self)->add(given[0], given[1], H);
    return Py_NewRef(joined ? Py_True : Py_False);
  } catch (nb::python_error& e) {
    // No C++ exception may cross into the interpreter, so errors become a pending Python error and
    // a null return. python_error derives from std::exception and has to be caught first,
    // otherwise its original Python type would be lost to RuntimeError.
    e.restore();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// Needs static storage, because the descriptors keep pointers to these entries for the life of the
// class. The line with two dashes in the docstrings is the CPython marker that lets inspect read
// the signature.
PyMethodDef g_add_methods[] = {
    {"add_sim_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&add_half<vl::Half::sim>)),
     METH_FASTCALL | METH_KEYWORDS,
     "add_sim_data(step_number, data)\n--\n\nStores the simulator half of a step; True when this call joined "
     "the step."},
    {"add_skill_data",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&add_half<vl::Half::skill>)),
     METH_FASTCALL | METH_KEYWORDS,
     "add_skill_data(step_number, data)\n--\n\nStores the skill half of a step; True when this call joined "
     "the step."},
};

}  // namespace

// Builds the Python class in steps that depend on each other: ordinary members first, then the
// fast add methods and the classmethods, and last the record of the original operations. The three
// maps are addressed by number throughout: 0 is sim_data, 1 is skill_data, 2 is steps.
void bind_ledger(nb::module_& m) {
  // dynamic_attr gives instances a __dict__, which __getstate__ and __setstate__ rely on. It also
  // lets Python code add attributes of its own.
  nb::class_<Ledger> cls(
      m, "EpisodeLedger", nb::dynamic_attr(), nb::is_weak_referenceable(),
      "The store of one episode: the simulator half and the skill half of every step, joined "
      "by step number, and the episode's conversions into training inputs.");
  cls.def(
         "__init__",
         [](nb::pointer_and_handle<Ledger> self, nb::object id) {
           new (self.p) Ledger(std::move(id));
           self.p->table.set_policy(policy_of(self.h));
         },
         nb::arg("episode_id").none())
      .def_prop_rw(
          "episode_id", [](Ledger& l) { return l.episode_id; },
          [](Ledger& l, nb::object id) {
            l.materialize_all();  // records made so far keep the id they were joined under
            l.episode_id = std::move(id);
          },
          nb::arg("value").none())
      .def_prop_rw(
          "steps", [](nb::handle self) { return make_view(self, 2); },
          [](Ledger& l, nb::handle v) { replace_map(l, 2, v); })
      .def_prop_rw(
          "sim_data", [](nb::handle self) { return make_view(self, 0); },
          [](Ledger& l, nb::handle v) { replace_map(l, 0, v); })
      .def_prop_rw(
          "skill_data", [](nb::handle self) { return make_view(self, 1); },
          [](Ledger& l, nb::handle v) { replace_map(l, 1, v); })
      .def(
          "_update_combined_step", [](Ledger& l, nb::handle s) { return l.update_combined_step(s); },
          nb::arg("step_number").none());
  bind_ledger_members<Ledger, &now>(cls);
  cls.def("__getstate__",
          [](nb::handle self) {
            // The state holds the maps as dicts and the plain fields by name. __setstate__ reads
            // the same keys, so a key added or renamed on one side needs the same change on the
            // other.
            Ledger& l = ledger_of(self);
            nb::dict state;
            state["episode_id"] = l.episode_id;
            state["sim_data"] = map_as_dict(l, 0);
            state["skill_data"] = map_as_dict(l, 1);
            state["steps"] = map_as_dict(l, 2);
            state["created_at"] = l.created_at;
            state["last_updated"] = l.last_updated;
            state["is_complete"] = l.is_complete;
            // A shallow copy, so attributes added or removed on the ledger later do not alter a
            // state already taken. The attribute values themselves are shared.
            state["__dict__"] = nb::getattr(self, "__dict__").attr("copy")();
            return state;
          })
      .def("__setstate__",
           [](Ledger& l, nb::dict state) {
             // Unpickling creates the object without running __init__, so the Ledger is
             // constructed in place here before a member is touched. The two times come from the
             // state and not from the clock.
             new (&l) Ledger(state["episode_id"], nb::cast<double>(state["created_at"]),
                             nb::cast<double>(state["last_updated"]));
             l.is_complete = truthy(state["is_complete"]);
             // The policy is not part of the state: it follows from the class and is read again.
             // nb::find is needed because the lambda receives the C++ object, while the policy is
             // read from the Python type.
             l.table.set_policy(policy_of(nb::find(&l)));
             replace_map(l, 0, state["sim_data"]);
             replace_map(l, 1, state["skill_data"]);
             replace_map(l, 2, state["steps"]);
             nb::object self = nb::find(&l);
             // Restored last and by update, which adds the saved attributes to the dict of the new
             // object instead of replacing that dict.
             nb::getattr(self, "__dict__").attr("update")(state["__dict__"]);
           })
      .def_static(
          "_skill_result", [](nb::handle h) { return unwrap(h, "skill_data"); }, nb::arg("skill_data").none())
      .def_static(
          "_sim_result", [](nb::handle h) { return unwrap(h, "sim_data"); }, nb::arg("sim_data").none())
      .def_static(
          "_reward_to_float", [](nb::handle r) { return reward_to_float(r); }, nb::arg("reward").none());

  for (PyMethodDef& def : g_add_methods) {
    // The descriptor is placed on the class like an ordinary method, so subclasses can override it
    // and call it through super(). PyDescr_NewMethod returns a new reference, or null with a
    // Python error set.
    nb::object descr = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
    if (!descr.is_valid()) throw nb::python_error();
    nb::setattr(cls, def.ml_name, descr);
  }

  // This and the classmethods below call the native body instead of the dispatching form. An
  // override may call super(), and the dispatching form would then send that call back to the
  // override without end.
  classmethod(
      cls, "_extract_observation",
      [](nb::handle c, nb::handle skill_data) { return extract_observation(Dispatch::of(c), skill_data); },
      nb::arg("skill_data").none());
  classmethod(
      cls, "_extract_action_mask",
      [](nb::handle c, nb::handle skill_data, nb::handle mask_size, nb::handle space) {
        std::vector<float> out;
        // mask_into_native and not mask_into, for that reason. The steps inside it, unwrapping and
        // flattening, still go through Dispatch, so a subclass that replaces just one of them is
        // respected.
        mask_into_native(Dispatch::of(c), skill_data, mask_size, space, out);
        return float_vector(out);
      },
      nb::arg("skill_data").none(), nb::arg("mask_size").none() = nb::none(),
      nb::arg("action_space").none() = nb::none());
  classmethod(
      cls, "_flatten_action_mask",
      [](nb::handle c, nb::handle mask) {
        std::vector<float> out;
        // The vector starts empty for each call, since the flattening appends. Nested members
        // still reach an override of this method through Dispatch.
        flatten_mask_into(Dispatch::of(c), mask, out);
        return float_vector(out);
      },
      nb::arg("action_mask").none());
  classmethod(
      cls, "_ensure_mask_permits_action",
      [](nb::handle c, nb::handle mask, nb::handle actions, nb::handle space) {
        // The kinds are fetched anew at each call instead of being captured when the class is
        // bound.
        return ensure_mask_permits_action(Dispatch::of(c), Kinds::current(), mask, actions, space);
      },
      nb::arg("mask_array").none(), nb::arg("actions_array").none(), nb::arg("action_space").none());
  classmethod(
      cls, "_count_mask_slots",
      [](nb::handle c, nb::handle space, nb::handle box_mult) {
        // box_mult is accepted as a Python object and parsed by int_param, so an error can name
        // the argument. Left out, it is 2, the convention that the mask check tries first.
        return count_mask_slots(Dispatch::of(c), Kinds::current(), space, int_param(box_mult, "box_mult"));
      },
      nb::arg("space").none(), nb::arg("box_mult").none() = nb::int_(2));
  classmethod(
      cls, "_patch_mask_recursive",
      [](nb::handle c, nb::handle mask, nb::handle actions, nb::handle space, nb::handle mask_offset,
         nb::handle action_offset, nb::handle box_mult) {
        // The offsets have no defaults: a caller starts at 0, 0 and passes on what the previous
        // call returned.
        vl::Offsets at{int_param(mask_offset, "mask_offset"), int_param(action_offset, "action_offset")};
        std::int64_t bm = int_param(box_mult, "box_mult");
        vl::Offsets end = patch_mask(Dispatch::of(c), Kinds::current(), mask, actions, space, at, bm);
        // The order, mask offset and then action offset, is part of the contract: patch_mask reads
        // the pair back by position when a subclass replaces the walk, so an override has to
        // return it the same way.
        return nb::make_tuple(end.mask, end.action);
      },
      nb::arg("mask_array").none(), nb::arg("actions_array").none(), nb::arg("space").none(),
      nb::arg("mask_offset").none(), nb::arg("action_offset").none(),
      nb::arg("box_mult").none() = nb::int_(2));
  classmethod(
      cls, "_coerce_action_to_space",
      [](nb::handle c, nb::handle action, nb::handle space) {
        return coerce_action(Dispatch::of(c), Kinds::current(), action, space);
      },
      nb::arg("action").none(), nb::arg("action_space").none());
  classmethod(
      cls, "_flatten_action_for_rllib",
      [](nb::handle c, nb::handle action, nb::handle space) {
        return flatten_action(Dispatch::of(c), Kinds::current(), action, space);
      },
      nb::arg("action").none(), nb::arg("action_space").none());
  classmethod(
      cls, "_extract_action",
      [](nb::handle c, nb::handle skill_data, nb::handle space) {
        return extract_action(Dispatch::of(c), Kinds::current(), skill_data, space);
      },
      nb::arg("skill_data").none(), nb::arg("action_space").none() = nb::none());
  classmethod(
      cls, "_extract_termination",
      [](nb::handle c, nb::handle step_data) {
        // Takes a joined step record holding both halves and returns a plain (terminated,
        // truncated) tuple.
        auto [terminated, truncated] = extract_termination(Dispatch::of(c), step_data);
        return nb::make_tuple(terminated, truncated);
      },
      nb::arg("step_data").none());

  cls.def(
         "to_sample_batch",
         [](nb::handle self, nb::handle space, nb::handle mask_size) {
           return to_sample_batch(self, space, mask_size);
         },
         nb::arg("action_space").none() = nb::none(), nb::arg("mask_size").none() = nb::none(),
         "The episode as one RLlib SampleBatch (one row per step with a policy action), or None.")
      .def(
          "to_single_agent_episode",
          [](nb::handle self, nb::handle space) { return to_single_agent_episode(self, space); },
          nb::arg("action_space").none() = nb::none(), "The episode as an RLlib SingleAgentEpisode, or None.")
      .def(
          "has_policy_samples", [](nb::handle self) { return has_policy_samples(self); },
          "True when a joined step carries a policy action.");

  // Set once the class has its methods. The loop below must also come last, because it records
  // what the finished class holds under the name of each operation.
  shared().ledger_type = cls;
  for (int op = 0; op < op_count; ++op) {
    nb::object name = nb::str(op_name(static_cast<Op>(op)));
    // _PyType_Lookup gives the raw entry of the class, without binding it. An ordinary getattr on
    // a classmethod would create a new bound object at each lookup, which could not be recognised
    // later by identity. The reference is borrowed from the class.
    remember_original(static_cast<Op>(op),
                      _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr()));
  }
}

}  // namespace episode_ledger

// The order matters: the shared objects have to be loaded before the optional libraries and the
// classes are bound, since binding a classmethod already uses one of them.
NB_MODULE(episode_ledger, m) {
  m.doc() = "The per-episode store of the event-driven pipeline: joins both halves of every step.";
  using namespace episode_ledger;
  register_core_errors();
  load_globals(m);
  bind_optional_libraries(m);
  g_log.bind(m);
  bind_views(m);
  bind_ledger(m);
  m.def("_extract_episode_step_facts", &extract_episode_step_facts, nb::arg("payload").none(),
        "The episode id and step number found in a message payload: (episode_id, step_number), either None.");
}
