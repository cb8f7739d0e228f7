// The ledger's own state: the join of the two halves of every step, and the
// three maps (simulator halves, skill halves, joined steps) as views that
// behave like insertion-ordered dictionaries keyed by step number.
#include "ledger.hpp"

namespace episode_ledger {

using namespace vexor::bind;
using namespace vexor::train;

namespace {

// An empty dict stored as a half counts as unset and leaves the step incomplete. Validity is
// tested first so that truthy is not called on a null handle.
auto is_set = [](const nb::object& half) { return half.is_valid() && truthy(half); };

// The joined record's simulator id: the simulator half's own when set, else
// the skill half's own (none when absent).
nb::object choose_sim_id(nb::handle sim, nb::handle skill) {
  auto top = [](nb::handle half) -> nb::object {
    if (is_dict(half)) {
      nb::handle v = dict_get(half, shared().k.sim_id);
      return v.is_valid() ? nb::borrow(v) : nb::none();
    }
    return nb::borrow(half).attr("get")(shared().k.sim_id.get());
  };
  // The test is truth, not presence: with "" in the simulator half and "b" in the skill half the
  // result is "b". When neither is true, the skill half's value is returned as it is, so the
  // result can be none or empty.
  nb::object from_sim = top(sim);
  if (truthy(from_sim)) return from_sim;
  return top(skill);
}

}  // namespace

Ledger::Ledger(nb::object id) : episode_id(std::move(id)) {
  created_at = now();
  last_updated = now();
}

// Returns true when this call joined the step. False covers a refused half as well as a step still
// waiting for its other half, so a caller cannot tell those two apart.
bool Ledger::add(nb::handle step_number, nb::handle data, vl::Half half) {
  vl::StepNumber s = step_arg(step_number);
  if (table.is_joined(s)) {
    if (table.policy().refuse_after_join) return false;
    // The record keeps the halves it was joined with until the step joins
    // again: a late half that leaves the pair unset changes no record.
    record(s);
  }
  vl::StoreOutcome outcome = table.store(s, half, nb::borrow(data), is_set);
  if (outcome == vl::StoreOutcome::refused) return false;
  // One clock reading serves both, so the join time equals the ledger's last update. last_updated
  // moves even while the other half is absent.
  double t = now();
  last_updated = t;
  if (outcome != vl::StoreOutcome::complete) return false;
  join(s, t);
  return true;
}

// Joins again from the halves already stored. The refuse_after_join policy is not consulted here,
// and last_updated stays as it was.
bool Ledger::update_combined_step(nb::handle step_number) {
  vl::StepNumber s = step_arg(step_number);
  if (table.check(s, is_set) != vl::StoreOutcome::complete) return false;
  join(s, now());
  return true;
}

// The step must already have an entry with both halves set, since the result of find is used
// unchecked; both callers get here after the table has reported complete.
void Ledger::join(vl::StepNumber s, double at) {
  auto* e = table.find(s);
  // A step joined again keeps whether its holder had processed it.
  bool processed = false;
  if (e->joined) {
    // A holder of the record may have changed the flag in it, so once a record exists its value
    // wins over the entry's own. A record without the key reads as not processed.
    if (e->has_record) {
      nb::object rec = e->record;
      nb::object p = is_dict(rec) ? nb::borrow(dict_get(rec, shared().k.processed))
                                  : rec.attr("get")(shared().k.processed.get());
      processed = p.is_valid() && truthy(p);
    } else {
      processed = e->processed;
    }
  }
  nb::object sim_id = choose_sim_id(e->get(vl::Half::sim), e->get(vl::Half::skill));
  table.join(s, at, std::move(sim_id), processed);
}

// Builds the dict of a joined step on first request and keeps it in the entry, so later calls
// return the same object, including edits made by its holders. A step that is not joined raises
// KeyError.
nb::object Ledger::record(vl::StepNumber s) {
  auto* e = table.find(s);
  if (!e || !e->joined) throw nb::key_error(std::to_string(s).c_str());
  if (e->has_record) return e->record;
  const Keys& k = shared().k;
  nb::dict d;
  PyObject* o = d.ptr();
  auto put = [&](const Pinned& key, nb::handle v) {
    if (PyDict_SetItem(o, key.get().ptr(), v.ptr()) < 0) throw nb::python_error();
  };
  put(k.episode_id, episode_id);
  put(k.step_number, nb::int_(s));
  put(k.timestamp, nb::float_(e->joined_at));
  // A null note is written as None, because a dict cannot hold a null value.
  put(k.sim_id, e->note.is_valid() ? nb::handle(e->note) : nb::handle(Py_None));
  put(k.sim_data, e->get(vl::Half::sim));
  put(k.skill_data, e->get(vl::Half::skill));
  put(k.processed, e->processed ? Py_True : Py_False);
  e->record = d;
  e->has_record = true;
  return d;
}

// Avoids building a record that does not exist yet. When there is one, the halves come from it, so
// changes made in the record are what the caller gets, and a missing key yields an empty dict.
std::pair<nb::object, nb::object> Ledger::halves(vl::StepNumber s) {
  auto* e = table.find(s);
  if (!e || !e->joined) throw nb::key_error(std::to_string(s).c_str());
  if (!e->has_record) return {e->get(vl::Half::sim), e->get(vl::Half::skill)};
  nb::object rec = e->record;
  auto half_of = [&](const Pinned& key) -> nb::object {
    if (is_dict(rec)) {
      nb::handle v = dict_get(rec, key);
      return v.is_valid() ? nb::borrow(v) : nb::object(nb::dict());
    }
    return rec.attr("get")(key.get(), nb::dict());
  };
  return {half_of(shared().k.sim_data), half_of(shared().k.skill_data)};
}

void Ledger::materialize_all() {
  std::vector<vl::StepNumber> keys = table.joined_keys();
  for (vl::StepNumber s : keys) record(s);
}

// ----------------------------------------------------------------- views ----

namespace {

// kSim and kSkill are cast straight to vl::Half below, so their values must match that enum.
// kSteps is tested for before each cast.
enum Which : int { kSim = 0, kSkill = 1, kSteps = 2 };

// A live window, not a copy: the reference to the ledger's Python object keeps the ledger alive as
// long as the view, and each call reads the table anew.
struct MapView {
  nb::object owner;  // the EpisodeLedger
  int which;
  Ledger& ledger() const { return nb::cast<Ledger&>(owner); }
};

// The result refers to the table's own list, so a caller that removes entries while looping must
// copy it first.
const std::vector<vl::StepNumber>& keys_of(Ledger& l, int which) {
  return which == kSteps ? l.table.joined_keys() : l.table.keys(static_cast<vl::Half>(which));
}

bool holds(Ledger& l, int which, vl::StepNumber s) {
  return which == kSteps ? l.table.is_joined(s) : l.table.contains(s, static_cast<vl::Half>(which));
}

// The step must be known to be present, as the result of find is used unchecked for a half.
// Reading a joined step can build its record.
nb::object value_at(Ledger& l, int which, vl::StepNumber s) {
  if (which == kSteps) return l.record(s);
  return l.table.find(s)->get(static_cast<vl::Half>(which));
}

nb::object lookup(MapView& v, nb::handle key) {
  Ledger& l = v.ledger();
  // A key that gives no step number ends as the same KeyError as an absent step, carrying the
  // caller's own key.
  std::optional<vl::StepNumber> s = step_key(key);
  if (!s || !holds(l, v.which, *s)) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
  }
  return value_at(l, v.which, *s);
}

// Before a half of a joined step changes, its record is built from the halves
// it was joined with, so the record keeps them.
void keep_record(Ledger& l, int which, vl::StepNumber s) {
  if (which != kSteps && l.table.is_joined(s)) l.record(s);
}

// Stores a half without calling Ledger::join or moving last_updated; a step whose halves were both
// set this way can be joined afterwards with update_combined_step.
void assign(Ledger& l, int which, nb::handle key, nb::handle value) {
  vl::StepNumber s = step_arg(key);
  if (which == kSteps) {
    l.table.put_record(s, nb::borrow(value));
  } else {
    keep_record(l, which, s);
    l.table.put_half(s, static_cast<vl::Half>(which), nb::borrow(value));
  }
}

bool remove(Ledger& l, int which, vl::StepNumber s) {
  if (which == kSteps) return l.table.unjoin(s);
  keep_record(l, which, s);
  return l.table.erase(s, static_cast<vl::Half>(which));
}

// The new dict shares its values with the ledger. For joined steps it builds the records not built
// yet, so even repr or a comparison has that effect.
nb::dict as_dict(MapView& v) {
  Ledger& l = v.ledger();
  nb::dict out;
  std::vector<vl::StepNumber> keys = keys_of(l, v.which);
  for (vl::StepNumber s : keys) out[nb::int_(s)] = value_at(l, v.which, s);
  return out;
}

}  // namespace

nb::dict map_as_dict(Ledger& l, int which) {
  nb::dict out;
  std::vector<vl::StepNumber> keys = keys_of(l, which);
  for (vl::StepNumber s : keys) out[nb::int_(s)] = value_at(l, which, s);
  return out;
}

nb::object make_view(nb::handle ledger, int which) { return nb::cast(MapView{nb::borrow(ledger), which}); }

void replace_map(Ledger& l, int which, nb::handle mapping) {
  nb::list items = as_list(nb::borrow(mapping).attr("items")());  // read fully before clearing
  // Copied, because remove alters the list that keys_of refers to.
  std::vector<vl::StepNumber> keys = keys_of(l, which);
  for (vl::StepNumber s : keys) remove(l, which, s);
  for (nb::handle item : items) assign(l, which, item[0], item[1]);
}

void bind_views(nb::module_& m) {
  nb::class_<MapView> cls(
      m, "_StepMap",
      "A map of one episode ledger keyed by step number (simulator halves, skill halves or "
      "joined steps). It behaves like a dictionary in insertion order.");
  cls.def("__len__", [](MapView& v) { return keys_of(v.ledger(), v.which).size(); })
      .def("__contains__",
           [](MapView& v, nb::handle key) {
             std::optional<vl::StepNumber> s = step_key(key);
             return s && holds(v.ledger(), v.which, *s);
           })
      .def("__getitem__", &lookup)
      .def("__setitem__",
           [](MapView& v, nb::handle key, nb::handle value) { assign(v.ledger(), v.which, key, value); })
      .def("__delitem__",
           [](MapView& v, nb::handle key) {
             std::optional<vl::StepNumber> s = step_key(key);
             if (!s || !remove(v.ledger(), v.which, *s)) {
               PyErr_SetObject(PyExc_KeyError, key.ptr());
               throw nb::python_error();
             }
           })
      .def("__iter__",
           [](MapView& v) {
             // Iteration runs over a list made now, so entries may be added or removed during the
             // loop without disturbing it.
             nb::list keys;
             for (vl::StepNumber s : keys_of(v.ledger(), v.which)) keys.append(nb::int_(s));
             return nb::iter(keys);
           })
      .def("keys",
           [](MapView& v) {
             nb::list keys;
             for (vl::StepNumber s : keys_of(v.ledger(), v.which)) keys.append(nb::int_(s));
             return keys;
           })
      .def("values",
           [](MapView& v) {
             Ledger& l = v.ledger();
             nb::list out;
             std::vector<vl::StepNumber> keys = keys_of(l, v.which);
             for (vl::StepNumber s : keys) out.append(value_at(l, v.which, s));
             return out;
           })
      .def("items",
           [](MapView& v) {
             Ledger& l = v.ledger();
             nb::list out;
             std::vector<vl::StepNumber> keys = keys_of(l, v.which);
             for (vl::StepNumber s : keys) out.append(nb::make_tuple(nb::int_(s), value_at(l, v.which, s)));
             return out;
           })
      .def(
          "get",
          [](MapView& v, nb::handle key, nb::handle fallback) -> nb::object {
            std::optional<vl::StepNumber> s = step_key(key);
            if (!s || !holds(v.ledger(), v.which, *s)) return nb::borrow(fallback);
            return value_at(v.ledger(), v.which, *s);
          },
          nb::arg("key"), nb::arg("default").none() = nb::none())
      .def(
          "pop",
          [](MapView& v, nb::handle key, nb::args rest) -> nb::object {
            if (rest.size() > 1) raise_type_error("pop expected at most 2 arguments");
            std::optional<vl::StepNumber> s = step_key(key);
            Ledger& l = v.ledger();
            if (!s || !holds(l, v.which, *s)) {
              if (rest.size() == 1) return nb::borrow(rest[0]);
              PyErr_SetObject(PyExc_KeyError, key.ptr());
              throw nb::python_error();
            }
            // Taken before the removal, since the entry may no longer be readable after it.
            nb::object value = value_at(l, v.which, *s);
            remove(l, v.which, *s);
            return value;
          },
          nb::arg("key").none(), nb::arg("default"))
      .def("clear",
           [](MapView& v) {
             Ledger& l = v.ledger();
             std::vector<vl::StepNumber> keys = keys_of(l, v.which);
             for (vl::StepNumber s : keys) remove(l, v.which, s);
           })
      .def(
          "setdefault",
          [](MapView& v, nb::handle key, nb::handle fallback) -> nb::object {
            Ledger& l = v.ledger();
            std::optional<vl::StepNumber> s = step_key(key);
            // Presence decides, so a stored none is returned as it is. Otherwise the key goes to
            // assign, where step_arg deals with one that step_key could not read.
            if (s && holds(l, v.which, *s)) return value_at(l, v.which, *s);
            assign(l, v.which, key, fallback);
            return nb::borrow(fallback);
          },
          nb::arg("key").none(), nb::arg("default").none() = nb::none())
      .def("popitem",
           [](MapView& v) -> nb::object {
             Ledger& l = v.ledger();
             const std::vector<vl::StepNumber>& keys = keys_of(l, v.which);
             if (keys.empty()) {
               PyErr_SetString(PyExc_KeyError, "popitem(): dictionary is empty");
               throw nb::python_error();
             }
             // The number is copied out because keys refers to the table's list, which remove
             // changes.
             vl::StepNumber s = keys.back();  // the last inserted, as a dictionary pops
             nb::object value = value_at(l, v.which, s);
             remove(l, v.which, s);
             return nb::make_tuple(nb::int_(s), value);
           })
      .def(
          "update",
          [](MapView& v, nb::handle other) {
            // A mapping, or an iterable of (step number, value) pairs.
            nb::list items;
            if (nb::hasattr(other, "keys")) {
              items = as_list(nb::borrow(other).attr("items")());
            } else {
              // Pairs are collected before the first assign, so a malformed one changes nothing:
              // for [(1, a), (2,)] the error names element #1 with length 1, and step 1 is not
              // stored.
              Py_ssize_t i = 0;
              for (nb::handle pair : nb::iter(other)) {
                nb::object p = nb::steal(PySequence_Tuple(pair.ptr()));
                if (!p.is_valid()) throw nb::python_error();
                if (PyTuple_GET_SIZE(p.ptr()) != 2) {
                  raise_value_error("update sequence element #" + std::to_string(i) + " has length " +
                                    std::to_string(PyTuple_GET_SIZE(p.ptr())) + "; 2 is required");
                }
                items.append(p);
                ++i;
              }
            }
            for (nb::handle item : items) assign(v.ledger(), v.which, item[0], item[1]);
          },
          nb::arg("other"))
      .def("copy", &as_dict)
      .def("__eq__",
           [](MapView& v, nb::handle other) -> nb::object {
             // Both sides are compared as plain dicts, so insertion order does not count.
             // NotImplemented for other types lets Python try the other operand's comparison.
             if (nb::isinstance<MapView>(other))
               return nb::bool_(as_dict(v).equal(as_dict(nb::cast<MapView&>(other))));
             if (!is_dict(other)) return nb::borrow(Py_NotImplemented);
             return nb::bool_(as_dict(v).equal(other));
           })
      .def("__repr__", [](MapView& v) { return nb::repr(as_dict(v)); });
  // Adding __eq__ to a class that already exists does not clear its hash, so it is disabled
  // explicitly, as for dict.
  cls.attr("__hash__") = nb::none();
  // Registration makes isinstance checks succeed but supplies no methods, so the mapping methods
  // have to be bound above.
  nb::module_::import_("collections.abc").attr("MutableMapping").attr("register")(cls);
}

}  // namespace episode_ledger
