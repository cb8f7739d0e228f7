// Shared declarations of the episode ledger module.
//
// The ledger keeps the halves of every step as the very Python objects its
// holder handed in; the join table and the step bookkeeping live in the core
// engine (vexor/ledger/join_table.hpp). Readers, action coercion and mask
// handling are class-level operations: they call one another through the
// class, so a subclass that replaces one of them is honoured by the others and
// by the conversions. On the class itself (the usual case) the calls stay in
// C++.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/ledger/action_space.hpp"
#include "vexor/ledger/columns.hpp"
#include "vexor/ledger/join_table.hpp"
#include "vexor/train/action_mask.hpp"
#include "vexor/train/interned_keys.hpp"

namespace episode_ledger {

namespace nb = nanobind;
namespace vl = vexor::ledger;
using vexor::bind::isinstance;
using vexor::bind::Pinned;
using vexor::bind::RecursionGuard;

inline constexpr const char* kModuleName = "vexor_train.networking.episode_ledger";
inline vexor::bind::ModuleLogger g_log(kModuleName);

// ------------------------------------------------------------- globals ----

// The payload keys and attribute names the readers look up, interned.
using Keys = vexor::train::InternedKeys;

// Objects the module uses everywhere, imported once.
struct Shared {
  Pinned module;       // this extension module (late look-ups of its names)
  Pinned ledger_type;  // EpisodeLedger
  Pinned np, np_asarray, np_array, np_empty, np_clip, np_concatenate, np_ndarray, np_generic, np_isscalar,
      np_float32, np_int64, np_int8, np_object, np_bool;
  Pinned numbers_real;
  Pinned time_module, time_time;
  Pinned builtins_classmethod;
  Pinned sample_batch, single_agent_episode;  // absent without the RL framework
  const Keys& k = vexor::train::interned_keys();
};

Shared& shared();

// --------------------------------------------------------------- helpers ---

// d[key] for a dict (borrowed; null when absent).
nb::handle dict_get(nb::handle d, const Pinned& key);
bool dict_has(nb::handle d, const Pinned& key);
// The values of a dict in its iteration order (a subclass such as an
// OrderedDict keeps its own order).
nb::list dict_values(nb::handle d);
bool is_ndarray(nb::handle v);
// An integer parameter: int() of any number (a bool included), TypeError
// naming it for anything else; OverflowError beyond 64 bits.
inline std::int64_t int_param(nb::handle v, const char* arg_name) {
  return vexor::bind::as_int(vexor::bind::int_value(v, arg_name));
}
// A step number: an int (or an object with __index__, or an integral float).
std::optional<vl::StepNumber> step_key(nb::handle v);
vl::StepNumber step_arg(nb::handle v);
double now();

// NumPy arrays from C++ buffers (copies).
nb::object f32_vector(const float* data, std::size_t n);
nb::object f32_matrix(std::vector<float>&& data, std::size_t rows, std::size_t width);
nb::object typed_array(const vl::TypedRun& run);

// A C-contiguous read view of an ndarray of a numeric element type.
struct ArrayView {
  Py_buffer buf{};
  bool ok = false;
  vexor::DType dtype = vexor::DType::Float64;
  std::vector<std::int64_t> shape;
  explicit ArrayView(nb::handle array, bool writable = false);
  ~ArrayView();
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;
  std::size_t count() const;
  const void* data() const { return buf.buf; }
};

// Appends the values of `value` converted to float32 and flattened row-major,
// as numpy.asarray(value, dtype=float32).reshape(-1) gives them.
using vexor::train::append_f32;
// The same as a TypedRun of the array's own element type, when it is numeric.
std::optional<vl::TypedRun> run_of_array(nb::handle array);

// ------------------------------------------------------------ dispatch ----

enum Op : int {
  op_skill_result,
  op_sim_result,
  op_reward_to_float,
  op_extract_observation,
  op_extract_action_mask,
  op_flatten_action_mask,
  op_ensure_mask_permits_action,
  op_count_mask_slots,
  op_patch_mask_recursive,
  op_coerce_action_to_space,
  op_flatten_action_for_rllib,
  op_extract_action,
  op_extract_termination,
  op_count
};

const char* op_name(Op op);
void remember_original(Op op, nb::handle descriptor);

// Which class-level operations a class replaces.
struct Dispatch {
  nb::handle cls;
  bool replaced[op_count] = {};
  bool any = false;
  static Dispatch of(nb::handle cls);
  bool native(Op op) const { return !replaced[op]; }
  nb::object attr(Op op) const { return nb::borrow(cls).attr(op_name(op)); }
};

// The space classes of both libraries, read from the module's bindings.
struct Kinds {
  bool loaded = false;
  nb::object outside[6], gym[6];  // Discrete, Box, MultiDiscrete, MultiBinary, Tuple, Dict
  static Kinds current();
  // The kind of a space; `other` for an unrecognised one (and for every space
  // when the libraries are not loaded).
  vl::SpaceKind kind(nb::handle space) const;
  bool outside_composite(nb::handle space) const;
};

// ------------------------------------------------------------- readers ----

nb::object unwrap(nb::handle half, const char* arg_name);
nb::object skill_result(const Dispatch& d, nb::handle half);
nb::object sim_result(const Dispatch& d, nb::handle half);

void observation_into(const Dispatch& d, nb::handle skill_half, std::vector<float>& out);
nb::object extract_observation(const Dispatch& d, nb::handle skill_half);
double reward_to_float(nb::handle reward);
double reward_via(const Dispatch& d, nb::handle reward);
std::pair<bool, bool> termination_of_halves(const Dispatch& d, nb::handle sim_half, nb::handle skill_half);
std::pair<bool, bool> extract_termination(const Dispatch& d, nb::handle step_record);
nb::object own_flatten_object_numpy(nb::handle obj);
nb::object extract_episode_step_facts(nb::handle payload);
// The reward value of a skill half ("teacher_reward" of the half, else of its result).
nb::object reward_value(const Dispatch& d, nb::handle skill_half);

// ------------------------------------------------------------- actions ----

// The candidate action of a skill half (none when it carries none).
nb::object action_candidate(const Dispatch& d, nb::handle skill_half);
nb::object coerce_action(const Dispatch& d, const Kinds& k, nb::handle action, nb::handle space);
nb::object flatten_action(const Dispatch& d, const Kinds& k, nb::handle action, nb::handle space);
nb::object extract_action(const Dispatch& d, const Kinds& k, nb::handle skill_half, nb::handle space);

// One row of the actions column: a typed run when the action is plain
// numeric, else the Python value (stacked by NumPy).
struct ActionRow {
  std::optional<vl::TypedRun> run;
  nb::object value;  // the action as _extract_action returns it (may be built lazily)
};
// What a conversion knows of its action space once, for all its rows.
struct ActionShape {
  vl::SpaceKind kind = vl::SpaceKind::other;
  std::int64_t n = 0;                 // discrete: choices
  std::vector<std::int64_t> shape;    // multi-discrete: the space's shape
  std::int64_t elements = 0;          // multi-discrete: element count
  bool plain_multi_discrete = false;  // multi-discrete of 64-bit integers
  static ActionShape of(const Dispatch& d, const Kinds& k, nb::handle space);
};
// The training action of a skill half for the batch, or nothing.
std::optional<ActionRow> action_row(const Dispatch& d, const Kinds& k, nb::handle skill_half,
                                    nb::handle space, const ActionShape& known);

// --------------------------------------------------------------- masks ----

void flatten_mask_into(const Dispatch& d, nb::handle mask, std::vector<float>& out);
// The mask of a step through the class (mask_into) or this module's own reading.
void mask_into(const Dispatch& d, nb::handle skill_half, nb::handle mask_size, nb::handle space,
               std::vector<float>& out);
void mask_into_native(const Dispatch& d, nb::handle skill_half, nb::handle mask_size, nb::handle space,
                      std::vector<float>& out);
std::int64_t count_mask_slots(const Dispatch& d, const Kinds& k, nb::handle space, std::int64_t box_mult);
nb::object ensure_mask_permits_action(const Dispatch& d, const Kinds& k, nb::handle mask, nb::handle actions,
                                      nb::handle space);
vl::Offsets patch_mask(const Dispatch& d, const Kinds& k, nb::handle mask, nb::handle actions,
                       nb::handle space, vl::Offsets at, std::int64_t box_mult);

// ------------------------------------------------------- the ledger ----

struct Ledger {
  nb::object episode_id;
  vl::JoinTable<nb::object> table;
  double created_at = 0.0;
  double last_updated = 0.0;
  bool is_complete = false;

  explicit Ledger(nb::object id);
  Ledger(nb::object id, double created, double updated)
      : episode_id(std::move(id)), created_at(created), last_updated(updated) {}
  // Stores a half; true when the step was joined by this call. A joined step
  // refuses further halves unless the ledger's class takes late halves
  // (class attribute `_rejoin_late_halves`): then the step is joined again.
  bool add(nb::handle step_number, nb::handle data, vl::Half half);
  bool update_combined_step(nb::handle step_number);
  // Joins (or joins again) a step whose halves are both set.
  void join(vl::StepNumber s, double at);
  // The joined record of a step, built on first request and kept.
  nb::object record(vl::StepNumber s);
  // The halves of a joined step, read from its record once it was built.
  std::pair<nb::object, nb::object> halves(vl::StepNumber s);  // (sim, skill)
  void materialize_all();
};

void bind_ledger(nb::module_& m);
void bind_views(nb::module_& m);
nb::object make_view(nb::handle ledger, int which);
void replace_map(Ledger& l, int which, nb::handle mapping);
nb::dict map_as_dict(Ledger& l, int which);

nb::object to_sample_batch(nb::handle self, nb::handle action_space, nb::handle mask_size);
nb::object to_single_agent_episode(nb::handle self, nb::handle action_space);
bool has_policy_samples(nb::handle self);

}  // namespace episode_ledger
