// Auto-grow: decide from throughput figures whether one more replica set
// (a simulator and its skill runner, optionally a perceptor) is worth adding,
// and add one locally from factories the caller supplies. The cluster
// variants only probe for the controller service and answer fixed results.
#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

constexpr const char* kModule = "vexor_train.v2.auto_grow";

ModuleLogger g_log(kModule);
// Filled once at module load. Every mapping check in this module tests against this class, so an
// argument need not be a dict as long as it counts as a Mapping.
Pinned g_mapping;  // collections.abc.Mapping

void require_mapping(nb::handle v, const char* what) {
  if (!isinstance(v, g_mapping)) refuse_kind(v, what, "a mapping");
}

// Current replica-set count: `replicas`, else `sim`, else 0.
nb::object replica_sets(nb::handle counts) {
  // Presence decides here, not truth: {"replicas": 0, "sim": 3} gives 0, because an explicit zero
  // is still the caller's count.
  if (contains(counts, "replicas")) return getitem(counts, "replicas");
  if (contains(counts, "sim")) return getitem(counts, "sim");
  return nb::int_(0);
}

std::string fixed1(double value) { return py_percent("%.1f", nb::make_tuple(value)); }

nb::tuple verdict(bool grow, const std::string& reason) {
  return nb::make_tuple(nb::bool_(grow), nb::str(reason.c_str(), reason.size()));
}

// Runs a chain of gates in which the first one to refuse supplies the reason: the enable switch,
// the target, the replica ceiling, then the gain since the last figure. Only passing them all
// gives a true verdict. It changes nothing itself, and scale_up_local neither calls it nor expects
// its result.
nb::object should_scale_up(nb::handle config, nb::handle stats, nb::handle current_replicas,
                           nb::handle last) {
  require_mapping(stats, "stats");
  require_mapping(current_replicas, "current_replicas");
  if (!last.is_none() && !is_real(last)) {
    refuse_kind(last, "last_steps_per_second", "a number");
  }

  // Comes after the argument checks, so wrong kinds raise even when growing is switched off, but
  // before the throughput is read, so a malformed throughput entry goes unnoticed in that case.
  if (!truthy(config.attr("enable_auto_grow"))) return verdict(false, "auto_grow disabled");

  nb::object throughput = get(stats, "throughput", nb::dict());
  if (!isinstance(throughput, g_mapping)) {
    refuse_kind(throughput, "stats['throughput']", "a mapping");
  }
  // A missing figure reads as 0.0, which lies below any positive target. The absence of
  // measurements therefore speaks for growing, and only the ceiling or the improvement gate can
  // still refuse.
  nb::object steps = get(throughput, "steps_per_second", nb::float_(0.0));
  if (!is_real(steps)) {
    refuse_kind(steps, "throughput['steps_per_second']", "a number");
  }
  double t = as_float(steps);
  nb::object target = config.attr("auto_grow_target_steps_per_second");
  // Compares the caller's own objects; the double is used only for the text and the ratio.
  // Reaching the target exactly counts as enough. The text is rounded and the comparison is not,
  // so 99.96 against a target of 100 still grows, with the reason "throughput 100.0 < target 100".
  if (ge(steps, target)) {
    return verdict(false, "throughput " + fixed1(t) + " >= target " + py_str(target));
  }

  nb::object ceiling = config.attr("auto_grow_max_replicas");
  if (ge(replica_sets(current_replicas), ceiling)) {
    return verdict(false, "at max replicas " + py_str(ceiling));
  }

  // With no earlier figure, or one that is zero or negative, no ratio can be formed, so this gate
  // is skipped. The test also keeps the division below from dividing by zero.
  if (!last.is_none() && gt(last, nb::int_(0))) {
    double l = as_float(last);
    // Relative gain: from 100 to 108 steps per second gives (108 - 100) / 100 = 0.08. With a
    // minimum ratio of 0.1 that refuses with "improvement 8.0% below min 0.1", where the left
    // figure is a percentage and the right one the configured ratio. A drop gives a negative gain,
    // and a gain equal to the minimum passes.
    double improvement = (t - l) / l;
    nb::object min_ratio = config.attr("auto_grow_min_improvement_ratio");
    if (lt(nb::float_(improvement), min_ratio)) {
      return verdict(false,
                     "improvement " + fixed1(improvement * 100.0) + "% below min " + py_str(min_ratio));
    }
  }
  return verdict(true, "throughput " + fixed1(t) + " < target " + py_str(target));
}

// Calls a component factory: a (name, component) pair.
nb::tuple make_component(nb::handle factory, const char* role) {
  nb::tuple pair = as_tuple(factory());
  // Checked before the caller appends the pair or raises a count, and it keeps the later reads of
  // element 0 for the log message in range.
  if (pair.size() != 2) {
    raise_value_error(std::string("factory for '") + role + "' must return a (name, component) pair, got " +
                      std::to_string(pair.size()) + " items");
  }
  return pair;
}

// Computes the raised count without storing it, so the caller must assign the result. A role not
// yet in the table starts at 0 and becomes 1.
nb::object bump(nb::handle counts, const char* key) {
  return add(get(counts, key, nb::int_(0)), nb::int_(1));
}

// The operations below check the kinds of their arguments when called, then
// return a coroutine that never suspends: it does its work when first resumed
// and finishes there. It needs no event loop, so awaiting works under any
// loop, or with none (driving the coroutine by hand).

Task<nb::object> scale_up_local_run(nb::object config, nb::object current_replicas, nb::object factories) {
  nb::list made;
  // A fresh dict filled from the caller's mapping: the increments below never touch the argument,
  // and the caller has to take the new counts from the returned pair.
  nb::dict counts;
  counts.attr("update")(current_replicas);
  // None and an empty mapping both become an empty dict, so they end in the same "missing
  // factories" result as a table without the required roles.
  nb::object registry =
      (factories.is_none() || !truthy(factories)) ? nb::object(nb::dict()) : nb::borrow(factories);
  // An absent role and a role mapped to None look the same to the code below.
  auto factory = [&](const char* role) -> nb::object { return get(registry, role, nb::none()); };

  // Both required roles are looked up before any factory is called, so a lone simulator is never
  // built when the skill factory is missing. With only "sim" supplied, the list becomes ["skill"]
  // and the call returns no components and unchanged counts.
  nb::list missing;
  for (const char* role : {"sim", "skill"}) {
    if (factory(role).is_none()) missing.append(role);
  }
  if (missing.size() > 0) {
    g_log.warning("Auto-grow (local): missing factories for %s \xe2\x80\x94 cannot add replica set", missing);
    co_return nb::make_tuple(made, counts);
  }

  // Must be read before the "sim" count is raised, because replica_sets falls back to that count.
  // From {"sim": 2} this gives 2, and the table ends with sim 3 and replicas 3; read after the
  // increment, the new simulator would count twice and replicas would be 4.
  nb::object sets = replica_sets(counts);
  nb::object ceiling = config.attr("auto_grow_max_replicas");
  // The ceiling is tested here as well, since this operation can be called without asking
  // should_scale_up first.
  if (ge(sets, ceiling)) {
    g_log.info("Auto-grow (local): already at max replicas (%d), skipping", ceiling);
    co_return nb::make_tuple(made, counts);
  }

  nb::tuple sim = make_component(factory("sim"), "sim");
  made.append(sim);
  counts["sim"] = bump(counts, "sim");
  nb::tuple skill = make_component(factory("skill"), "skill");
  made.append(skill);
  counts["skill"] = bump(counts, "skill");
  // Stays empty without a perceptor factory, so one log format serves both cases and the
  // "perceptor" count is left as it was.
  std::string suffix;
  nb::object perceptor_factory = factory("perceptor");
  if (!perceptor_factory.is_none()) {
    nb::tuple perceptor = make_component(perceptor_factory, "perceptor");
    made.append(perceptor);
    counts["perceptor"] = bump(counts, "perceptor");
    suffix = ", " + py_str(perceptor[0]);
  }
  // Written even when the table came in without this key, and replica_sets will prefer it over
  // "sim" from then on.
  counts["replicas"] = add(sets, nb::int_(1));
  g_log.info("Auto-grow (local): added 1 replica set \xe2\x80\x94 %s, %s%s", nb::object(sim[0]),
             nb::object(skill[0]), suffix);
  co_return nb::make_tuple(made, counts);
}

// An ordinary function without co_await, which is what makes the kind checks raise at the call.
// The components and stats go no further than their checks: new pairs come back in the result and
// are not appended to the caller's list.
Task<nb::object> scale_up_local(nb::object config, nb::object components, nb::object current_replicas,
                                nb::object stats, nb::object factories) {
  if (!is_list(components)) refuse_kind(components, "components", "list");
  require_mapping(current_replicas, "current_replicas");
  require_mapping(stats, "stats");
  if (!factories.is_none()) require_mapping(factories, "factories");
  return scale_up_local_run(std::move(config), std::move(current_replicas), std::move(factories));
}

// Two outcomes reach the caller: None when the service is absent or fails, and a dict of empty id
// lists when the probe succeeds. Test for None, not for emptiness, to tell them apart.
Task<nb::object> scale_up_kubernetes_run(nb::object job_id) {
  nb::object result = nb::none();
  try {
    nb::object module = import("importlib").attr("import_module")("vexor_api.controller.service");
    nb::object service_cls = attr_if_present(module, nb::str("ControllerService"));
    if (!service_cls.is_valid()) {
      // A missing class counts like a missing package or module.
      g_log.warning("Auto-grow (K8s): ControllerService not available");
      co_return nb::none();
    }
    // Constructing the service is the probe itself. The instance is dropped at once, but an error
    // from its constructor lands in the handler below.
    service_cls();
    g_log.info("Auto-grow (K8s): would request resources from controller for job %s (stub)", job_id);
    nb::dict ids;
    ids["sim"] = nb::list();
    ids["skill"] = nb::list();
    ids["perceptor"] = nb::list();
    result = ids;
  } catch (nb::python_error& e) {
    // Exceptions that is_exception does not accept travel on to the caller; the others are logged
    // and turned into a None result.
    if (!is_exception(e)) throw;
    // Also matches ModuleNotFoundError, a subclass, and an ImportError raised while the service is
    // being constructed. These are logged as a warning, other failures as an error.
    if (e.matches(PyExc_ImportError)) {
      g_log.warning("Auto-grow (K8s): ControllerService not available");
    } else {
      g_log.error("Auto-grow (K8s): request failed: %s", error_text(e));
    }
    result = nb::none();
  }
  co_return result;
}

Task<nb::object> scale_up_kubernetes(nb::object job_id, nb::object config, nb::object current_replicas,
                                     nb::object stats) {
  if (!is_text(job_id)) refuse_kind(job_id, "job_id", "str");
  require_mapping(current_replicas, "current_replicas");
  require_mapping(stats, "stats");
  return scale_up_kubernetes_run(std::move(job_id));
}

Task<nb::object> link_kubernetes_resources_run(nb::object resource_ids) {
  // An empty mapping only skips the log line; the answer is True either way.
  if (nb::len(resource_ids) > 0) g_log.info("Auto-grow (K8s): would link resources %s (stub)", resource_ids);
  co_return nb::bool_(true);
}

Task<nb::object> link_kubernetes_resources(nb::object resource_ids, nb::object config) {
  require_mapping(resource_ids, "resource_ids");
  return link_kubernetes_resources_run(std::move(resource_ids));
}

}  // namespace

NB_MODULE(auto_grow, m) {
  m.doc() = "Decide whether one more replica set is worth adding, and add one.";
  // The platform's logging module and configuration record are needed at
  // load time; the controller service only when the cluster is asked.
  import("vexor_core.utils.logger");
  m.attr("TrainerTargetV2Config") = late("vexor_core.config.trainer_target_v2", "TrainerTargetV2Config");
  g_log.bind(m);
  g_mapping = late("collections.abc", "Mapping");

  // The arguments accept None at the binding layer, so a None for stats or current_replicas
  // reaches the function's own check and is refused there under the argument's name.
  m.attr("should_scale_up") = PyClass::function(
      m, "should_scale_up", false, &should_scale_up, nb::arg("config").none(), nb::arg("stats").none(),
      nb::arg("current_replicas").none(), nb::arg("last_steps_per_second").none() = nb::none());
  // Plain functions returning a coroutine: their kind checks come at the call.
  def_coroutine_function(m, "scale_up_local", &scale_up_local, nb::arg("config").none(),
                         nb::arg("components").none(), nb::arg("current_replicas").none(),
                         nb::arg("stats").none(), nb::arg("factories").none() = nb::none());
  def_coroutine_function(m, "scale_up_kubernetes", &scale_up_kubernetes, nb::arg("job_id").none(),
                         nb::arg("config").none(), nb::arg("current_replicas").none(),
                         nb::arg("stats").none());
  def_coroutine_function(m, "link_kubernetes_resources", &link_kubernetes_resources,
                         nb::arg("resource_ids").none(), nb::arg("config").none());
  vexor::bind::document(
      m,
      {{"should_scale_up",
        "(verdict, reason): whether one more replica set is worth adding, from throughput, target, ceiling "
        "and the gain since an earlier throughput figure."}});
  vexor::bind::document(m, {{"scale_up_local",
                             "Coroutine: add one replica set from the caller's factories; returns (made, "
                             "replica counts)."},
                            {"scale_up_kubernetes",
                             "Coroutine: probe for the cluster's controller service; a fixed answer, no "
                             "replica set is added."},
                            {"link_kubernetes_resources",
                             "Coroutine: log the cluster resources that would be linked (nothing "
                             "is linked)."}});
}
