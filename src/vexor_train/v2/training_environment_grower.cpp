// Scaling of the Kubernetes training environment (a TrainingEnvironment custom
// resource), discovery of the endpoints its containers publish, and claims on
// the resources it catalogues.
//
// The Kubernetes calls go through the `kubernetes` Python client, looked up at
// call time. The two polling operations are coroutines: each resource read
// runs in a worker thread (asyncio.to_thread) so the event loop keeps running
// while the API server answers, and the loop sleeps between polls.
#include <string>

#include "vexor/bind/args.hpp"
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

constexpr const char* kModule = "vexor_train.v2.training_environment_grower";

ModuleLogger g_log(kModule);
Pinned g_module;

// ------------------------------------------------------------ JSON values ---

// Member `key` of the JSON object `obj` (None when missing). Looking a member
// up in anything that is not an object is an error.
nb::object member(nb::handle obj, const char* key, const char* what) {
  return get(checked<nb::dict>(obj, what), key);
}

// The members of a JSON object as (key, value) pairs held for the walk: a
// callback that changes the object while it is walked cannot pull a value
// from under it.
nb::list members(nb::handle obj, const char* what) {
  return as_list(checked<nb::dict>(obj, what).attr("items")());
}

// `obj.key` when it is non-empty, else a new empty object.
nb::object member_or_empty(nb::handle obj, const char* key, const char* what) {
  nb::object v = member(obj, key, what);
  return truthy(v) ? v : nb::object(nb::dict());
}

// Identifiers and service names as text: a text unchanged, an integer in
// plain decimal, anything else as str() gives it.
nb::object as_text(nb::handle v) { return is_text(v) ? nb::borrow(v) : nb::object(as_str(v)); }

// An endpoint value found under a key that holds endpoints verbatim.
nb::object endpoint_text(nb::handle v, const char* key) {
  std::string what = std::string("endpoint '") + key + "'";
  return checked<nb::str>(v, what.c_str());
}

// Cluster DNS name of a service: "<service>.<namespace><suffix>".
struct Dns {
  std::string ns;
  std::string suffix;

  static Dns current(nb::handle namespace_) {
    checked<nb::str>(namespace_, "namespace");
    nb::object suffix = g_module.obj().attr("CLUSTER_DNS_SUFFIX");
    checked<nb::str>(suffix, "CLUSTER_DNS_SUFFIX");
    return Dns{nb::cast<std::string>(namespace_), nb::cast<std::string>(suffix)};
  }

  nb::object name(nb::handle service) const {
    std::string s = nb::cast<std::string>(as_text(service));
    s += ".";
    s += ns;
    s += suffix;
    return nb::str(s.c_str(), s.size());
  }
};

// ------------------------------------------------------- resource claims ---

struct Alias {
  const char* form;
  const char* canonical;
};
constexpr Alias kAliases[] = {
    {"sim", "sim"},
    {"simulator", "sim"},
    {"perceptor", "remote_perceptor"},
    {"remote_perceptor", "remote_perceptor"},
    {"skill", "remote_skill"},
    {"teacher", "remote_skill"},
    {"remote_skill", "remote_skill"},
    {"controller", "remote_controller"},
    {"remote_controller", "remote_controller"},
};

nb::object canonical_resource_type(nb::handle resource_type) {
  checked<nb::str>(resource_type, "resource_type");
  // Python's own replace/strip/lower, in this order: hyphens become
  // underscores before white space is stripped.
  nb::object norm = resource_type.attr("replace")("-", "_").attr("strip")().attr("lower")();
  std::string text = nb::cast<std::string>(norm);
  for (const Alias& a : kAliases) {
    if (text == a.form) return nb::str(a.canonical);
  }
  return norm;
}

nb::object extract_endpoint(nb::handle entry, nb::handle namespace_) {
  checked<nb::dict>(entry, "entry");
  checked<nb::str>(namespace_, "namespace");
  nb::object dns = member(entry, "dns", "entry");
  const char* dns_key = "dns";
  if (!truthy(dns)) {
    dns = member(entry, "serviceDns", "entry");
    dns_key = "serviceDns";
  }
  if (truthy(dns)) return endpoint_text(dns, dns_key);

  nb::object service = member(entry, "service", "entry");
  if (!truthy(service)) service = member(entry, "service_name", "entry");
  if (truthy(service)) return Dns::current(namespace_).name(service);

  for (const char* key : {"host", "address", "url", "ip"}) {
    nb::object v = member(entry, key, "entry");
    if (truthy(v)) return endpoint_text(v, key);
  }
  return nb::none();
}

nb::object extract_training_environment_resources(nb::handle resource, nb::handle namespace_) {
  checked<nb::dict>(resource, "resource");
  checked<nb::str>(namespace_, "namespace");
  nb::object mod = g_module.obj();
  nb::object claim_cls = mod.attr("ResourceClaim");
  nb::object canonical = mod.attr("_canonical_resource_type");
  nb::object endpoint_of = mod.attr("_extract_endpoint");

  nb::list out;
  nb::object status =
      truthy(resource) ? member_or_empty(resource, "status", "resource") : nb::object(nb::dict());
  nb::object catalogue = member_or_empty(status, "resources", "status");
  if (!is_dict(catalogue)) return out;

  // Catalogue order as received: type keys in member order, entries in list order.
  for (nb::handle pair : members(catalogue, "status.resources")) {
    nb::object type_key = pair[0], entries = pair[1];
    if (!is_list(entries)) continue;
    nb::object type = canonical(type_key);
    for (nb::handle item : entries) {
      if (!is_dict(item)) continue;
      nb::object ident = member(item, "resource_id", "entry");
      if (!truthy(ident)) ident = member(item, "claim_id", "entry");
      if (!truthy(ident)) continue;
      nb::object id_text = as_text(ident);
      out.append(claim_cls(nb::arg("resource_type") = type, nb::arg("resource_id") = id_text,
                           nb::arg("endpoint") = endpoint_of(item, namespace_),
                           nb::arg("group_id") = member(item, "group_id", "entry"),
                           nb::arg("remote_url") = member(item, "remote_url", "entry"),
                           nb::arg("claim_id") = id_text, nb::arg("claimed_by") = nb::dict()));
    }
  }
  return out;
}

nb::object build_connection_urls_from_resources(nb::handle resources) {
  if (!is_list(resources)) refuse_kind(resources, "resources", "list");
  nb::object canonical = g_module.obj().attr("_canonical_resource_type");
  nb::dict urls;
  for (const char* key : {"sim", "remote_perceptor", "remote_skill", "remote_skill_url", "remote_controller",
                          "remote_controller_url"}) {
    urls[key] = nb::none();
  }
  for (nb::handle record : resources) {
    std::string type = nb::cast<std::string>(canonical(record.attr("resource_type")));
    if (type == "sim") {
      urls["sim"] = record.attr("endpoint");
    } else if (type == "remote_perceptor") {
      urls["remote_perceptor"] = record.attr("endpoint");
    } else if (type == "remote_skill") {
      urls["remote_skill"] = record.attr("endpoint");
      urls["remote_skill_url"] = record.attr("remote_url");
    } else if (type == "remote_controller") {
      urls["remote_controller"] = record.attr("endpoint");
      urls["remote_controller_url"] = record.attr("remote_url");
    }
  }
  return urls;
}

// ---------------------------------------------------------- role layout ---

struct Role {
  const char* key;             // result key
  const char* status_first;    // status members tried, in order
  const char* status_second;   // (nullptr: none)
  const char* service_suffix;  // derived service name: <environment name><suffix>
  const char* spec_member;     // spec member whose template.metadata is searched
};
constexpr Role kRoles[] = {
    {"sim", "simulator", "sim", "-simulator", "simulator"},
    {"remote_perceptor", "perceptor", nullptr, "-perceptor", "perceptor"},
    {"remote_teacher", "skill", "teacher", "-skill", "skill"},
    {"remote_controller", "controller", nullptr, "-controller", "controller"},
};
constexpr const char* kPriorityKeys[] = {"dns",  "serviceDns", "service", "service_name",
                                         "host", "address",    "url",     "ip"};

nb::object as_dns(const Dns& dns, nb::handle service_name) {
  if (!truthy(service_name)) return nb::none();
  return dns.name(service_name);
}

// Depth-first search of an endpoint description for the first endpoint text.
nb::object first_endpoint(const Dns& dns, nb::handle obj) {
  if (is_text(obj)) return nb::borrow(obj);
  if (!is_list(obj) && !is_dict(obj)) return nb::none();
  // A description that contains itself, or is nested absurdly deep, raises
  // RecursionError instead of exhausting the stack.
  RecursionGuard nesting(" while searching an endpoint description");
  if (is_list(obj)) {
    for (nb::handle item : obj) {
      nb::object r = first_endpoint(dns, item);
      if (truthy(r)) return r;
    }
    return nb::none();
  }
  if (is_dict(obj)) {
    for (const char* key : kPriorityKeys) {
      nb::object v = member(obj, key, "endpoint description");
      if (!truthy(v)) continue;
      endpoint_text(v, key);
      bool service = std::string_view(key) == "service" || std::string_view(key) == "service_name";
      return service ? as_dns(dns, v) : v;
    }
    for (nb::handle pair : members(obj, "endpoint description")) {
      nb::object r = first_endpoint(dns, pair[1]);
      if (truthy(r)) return r;
    }
  }
  return nb::none();
}

// The endpoints the status reports per role (None where it reports none).
struct StatusPass {
  nb::object values[4];
  bool any() const {
    for (const auto& v : values) {
      if (is_text(v) && truthy(v)) return true;
    }
    return false;
  }
};

StatusPass status_pass(const Dns& dns, nb::handle resource) {
  nb::object status =
      truthy(resource) ? member_or_empty(resource, "status", "resource") : nb::object(nb::dict());
  StatusPass out;
  for (int i = 0; i < 4; ++i) {
    const Role& role = kRoles[i];
    nb::object v = first_endpoint(dns, member(status, role.status_first, "status"));
    if (!truthy(v) && role.status_second)
      v = first_endpoint(dns, member(status, role.status_second, "status"));
    out.values[i] = v;
  }
  return out;
}

nb::object extract_role_connection_urls(nb::handle resource, nb::handle namespace_) {
  checked<nb::dict>(resource, "resource");
  checked<nb::str>(namespace_, "namespace");
  Dns dns = Dns::current(namespace_);
  StatusPass found = status_pass(dns, resource);

  nb::object spec = truthy(resource) ? member_or_empty(resource, "spec", "resource") : nb::object(nb::dict());
  nb::object name = nb::str("");
  if (contains(resource, "metadata")) {
    nb::dict metadata = checked<nb::dict>(getitem(resource, "metadata"), "metadata");
    if (contains(metadata, "name")) name = getitem(metadata, "name");
  }

  // Derived service names, then the pod templates of the resource's spec, for every
  // role the status left empty.
  if (truthy(name)) {
    std::string base = nb::cast<std::string>(as_text(name));
    for (int i = 0; i < 4; ++i) {
      if (truthy(found.values[i])) continue;
      std::string service = base + kRoles[i].service_suffix;
      found.values[i] = as_dns(dns, nb::str(service.c_str(), service.size()));
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (truthy(found.values[i])) continue;
    nb::object role_spec = member_or_empty(spec, kRoles[i].spec_member, "spec");
    nb::object tmpl = member_or_empty(role_spec, "template", kRoles[i].spec_member);
    found.values[i] = first_endpoint(dns, member(tmpl, "metadata", "template"));
  }

  nb::dict urls;
  for (int i = 0; i < 4; ++i) urls[kRoles[i].key] = found.values[i];
  return urls;
}

nb::object extract_connection_urls(nb::handle resource, nb::handle namespace_) {
  nb::object mod = g_module.obj();
  nb::object claims = mod.attr("extract_training_environment_resources")(resource, namespace_);
  if (truthy(claims)) return mod.attr("build_connection_urls_from_resources")(claims);
  nb::object roles = mod.attr("_extract_connection_urls")(resource, namespace_);
  nb::dict urls;
  urls["sim"] = roles["sim"];
  urls["remote_perceptor"] = roles["remote_perceptor"];
  urls["remote_skill"] = roles["remote_teacher"];
  urls["remote_skill_url"] = nb::none();
  urls["remote_controller"] = roles["remote_controller"];
  urls["remote_controller_url"] = nb::none();
  urls["remote_teacher"] = roles["remote_teacher"];
  return urls;
}

// ----------------------------------------------------------------- grower ---

double seconds(nb::handle v, const char* what) {
  return as_float(real_value(v, what, Numbers::real, "a number of seconds"));
}

void grower_init(nb::handle self, nb::handle environment_name, nb::handle namespace_) {
  checked<nb::str>(environment_name, "environment_name");
  if (!namespace_.is_none()) checked<nb::str>(namespace_, "namespace");
  self.attr("environment_name") = environment_name;
  nb::object ns;
  if (!namespace_.is_none() && truthy(namespace_)) {
    ns = nb::borrow(namespace_);
  } else {
    nb::object environ = late("os", "environ");
    ns = environ.attr("get")("NAMESPACE", "default");
  }
  self.attr("namespace") = ns;
  self.attr("_custom_api") = nb::none();
  // Resources of this environment handed out by claim_resource:
  // (resource type, resource id) -> claimant id.
  self.attr("_claims") = nb::dict();
}

nb::object grower_ensure_api(nb::handle self) {
  nb::object api = self.attr("_custom_api");
  if (!api.is_none()) return api;
  nb::object config = late("kubernetes", "config");
  bool in_cluster = guarded(
      [&] {
        config.attr("load_incluster_config")();
        return true;
      },
      [](const std::string&) { return false; });
  if (!in_cluster) config.attr("load_kube_config")();
  api = late("kubernetes", "client").attr("CustomObjectsApi")();
  self.attr("_custom_api") = api;
  return api;
}

// group=, version=, namespace=, plural=, name= of every request.
nb::kwargs resource_kwargs(nb::handle self) {
  nb::object mod = g_module.obj();
  nb::kwargs kw;
  kw["group"] = mod.attr("GROUP");
  kw["version"] = mod.attr("VERSION");
  kw["namespace"] = self.attr("namespace");
  kw["plural"] = mod.attr("PLURAL");
  kw["name"] = self.attr("environment_name");
  return kw;
}

nb::object grower_get_resource(nb::handle self) {
  nb::object api = self.attr("_ensure_api")();
  nb::object resource = api.attr("get_namespaced_custom_object")(**resource_kwargs(self));
  if (!is_dict(resource)) refuse_kind(resource, "the TrainingEnvironment resource", "dict");
  return resource;
}

nb::object grower_current_groups(nb::handle self) {
  nb::object resource = self.attr("_get_resource")();
  nb::object spec = member_or_empty(resource, "spec", "resource");
  nb::object groups = member(spec, "groups", "spec");
  if (!truthy(groups)) return nb::int_(0);
  // A number (bool included) or its decimal text, as int() reads them.
  if (is_real(groups) || is_text(groups)) return py_int(groups);
  refuse_kind(groups, "spec.groups", "int");
}

void grower_scale_groups(nb::handle self, nb::handle groups) {
  nb::object api = self.attr("_ensure_api")();
  nb::dict metadata;
  metadata["name"] = self.attr("environment_name");
  metadata["namespace"] = self.attr("namespace");
  nb::dict spec;
  spec["replicas"] = py_int(groups);
  nb::dict body;
  body["apiVersion"] = "autoscaling/v1";
  body["kind"] = "Scale";
  body["metadata"] = metadata;
  body["spec"] = spec;
  nb::kwargs kw = resource_kwargs(self);
  kw["body"] = body;
  api.attr("patch_namespaced_custom_object_scale")(**kw);
  g_log.info("[TrainingEnvironmentGrower] requested scale for %s/%s to groups=%s",
             nb::object(self.attr("namespace")), nb::object(self.attr("environment_name")),
             nb::borrow(groups));
}

// One poll's read: the API handle is made on the loop's thread (config
// files are read once per grower), the request itself runs in a worker
// thread so the event loop is not blocked while the server answers.
nb::object read_off_loop(nb::handle self) {
  self.attr("_ensure_api")();
  return late("asyncio", "to_thread")(self.attr("_get_resource"));
}

double loop_time(nb::handle loop) { return nb::cast<double>(loop.attr("time")()); }

Task<nb::object> grower_discover(nb::object self, nb::object timeout_s, nb::object poll_s) {
  double timeout = seconds(timeout_s, "timeout_s");
  double poll = seconds(poll_s, "poll_s");
  nb::object loop = late("asyncio", "get_running_loop")();
  double deadline = loop_time(loop) + timeout;
  nb::object last = nb::dict();
  while (loop_time(loop) < deadline) {
    nb::object resource = co_await read_off_loop(self);
    nb::object ns = self.attr("namespace");
    last = g_module.obj().attr("_extract_connection_urls")(resource, ns);
    // Only endpoints that the running environment reports in its status
    // count as found; names derived from the environment's own name exist
    // before any container does.
    if (status_pass(Dns::current(ns), resource).any()) co_return last;
    co_await sleep(poll);
  }
  // No endpoint reported in time: hand back what the last poll derived
  // (service names from the environment's name) and warn.
  g_log.warning("[TrainingEnvironmentGrower] endpoint discovery timed out for %s/%s",
                nb::object(self.attr("namespace")), nb::object(self.attr("environment_name")));
  co_return last;
}

nb::object grower_try_claim(nb::handle self, nb::handle resource_type, nb::handle claim,
                            nb::handle claimed_by) {
  // A resource is handed to one claimant only; the same claimant asking
  // again gets it again.
  nb::dict claims = checked<nb::dict>(self.attr("_claims"), "_claims");
  nb::object key = nb::make_tuple(resource_type, claim.attr("resource_id"));
  nb::object claimant = claimed_by["claimant_id"];
  if (claims.contains(key)) {
    nb::object holder = claims[key];
    return nb::bool_(eq(holder, claimant));
  }
  claims[key] = claimant;
  return nb::bool_(true);
}

Task<nb::object> grower_claim(nb::object self, nb::object resource_type, nb::object claimant_id,
                              nb::object timeout_s, nb::object poll_s) {
  checked<nb::str>(resource_type, "resource_type");
  checked<nb::str>(claimant_id, "claimant_id");
  double timeout = seconds(timeout_s, "timeout_s");
  double poll = seconds(poll_s, "poll_s");
  nb::object mod = g_module.obj();
  nb::object loop = late("asyncio", "get_running_loop")();
  double deadline = loop_time(loop) + timeout;
  nb::object wanted = mod.attr("_canonical_resource_type")(resource_type);
  while (loop_time(loop) < deadline) {
    nb::object resource = co_await read_off_loop(self);
    nb::object canonical = mod.attr("_canonical_resource_type");
    nb::object records = mod.attr("extract_training_environment_resources")(resource, self.attr("namespace"));
    for (nb::handle record : records) {
      nb::object type = canonical(record.attr("resource_type"));
      if (!type.equal(wanted)) continue;
      nb::dict claimed_by;
      claimed_by["claimant_id"] = claimant_id;
      claimed_by["node_id"] = record.attr("resource_id");
      nb::object granted = self.attr("_try_claim_resource")(
          nb::arg("resource_type") = wanted, nb::arg("claim") = record, nb::arg("claimed_by") = claimed_by);
      // Only an explicit refusal skips the resource.
      if (granted.ptr() == Py_False) continue;
      record.attr("claimed_by") = claimed_by;
      co_return nb::borrow(record);
    }
    co_await sleep(poll);
  }
  raise(PyExc_TimeoutError,
        "Timed out waiting to claim resource type=" + nb::cast<std::string>(resource_type));
}

void resource_claim_post_init(nb::handle self) {
  if (!truthy(self.attr("claim_id"))) self.attr("claim_id") = self.attr("resource_id");
}

}  // namespace

NB_MODULE(training_environment_grower, m) {
  m.doc() = "Scaling of the cluster's training environment, endpoint discovery and resource claims.";
  g_module = m;
  g_log.bind(m);

  // Identity of the custom resource, and the service domain of the cluster.
  m.attr("GROUP") = "vexor.io";
  m.attr("VERSION") = "v1alpha1";
  m.attr("PLURAL") = "trainingenvironments";
  m.attr("CLUSTER_DNS_SUFFIX") = ".svc.cluster.local";

  // ResourceClaim: a dataclass, so it prints, compares and copies like one.
  {
    nb::module_ typing = import("typing");
    nb::object opt_str = typing.attr("Optional")[nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type))];
    nb::dict annotations;
    nb::handle str_t(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    annotations["resource_type"] = str_t;
    annotations["resource_id"] = str_t;
    annotations["endpoint"] = opt_str;
    annotations["group_id"] = opt_str;
    annotations["remote_url"] = opt_str;
    annotations["claim_id"] = opt_str;
    annotations["claimed_by"] = typing.attr("Dict")[nb::make_tuple(str_t, typing.attr("Any"))];
    nb::module_ dataclasses = import("dataclasses");
    PyClass rc(m, "ResourceClaim");
    rc.doc("One resource catalogued by a training environment, and who holds its claim.")
        .attr("__annotations__", annotations)
        .attr("endpoint", nb::none())
        .attr("group_id", nb::none())
        .attr("remote_url", nb::none())
        .attr("claim_id", nb::none())
        .attr("claimed_by", dataclasses.attr("field")(nb::arg("default_factory") = nb::borrow(
                                                          reinterpret_cast<PyObject*>(&PyDict_Type))))
        .def_sig("__post_init__", Sig().arg("self"), &resource_claim_post_init);
    nb::object cls = dataclasses.attr("dataclass")(rc.finish());
    m.attr("ResourceClaim") = cls;
  }

  m.def("_canonical_resource_type", &canonical_resource_type, nb::arg("resource_type").none(),
        "The canonical form of a resource type: sim, remote_perceptor, remote_skill, remote_controller, "
        "or the normalised text itself.");
  m.def("_extract_endpoint", &extract_endpoint, nb::arg("entry").none(), nb::arg("namespace").none(),
        "The endpoint of one catalogue entry, or None.");
  m.def("extract_training_environment_resources", &extract_training_environment_resources,
        nb::arg("resource").none(), nb::arg("namespace").none(),
        "The resources catalogued in the status of a training environment, as ResourceClaim records.");
  m.def("build_connection_urls_from_resources", &build_connection_urls_from_resources,
        nb::arg("resources").none(),
        "Connection URLs from resource claims (the last record of each type decides).");
  m.def("_extract_connection_urls", &extract_role_connection_urls, nb::arg("resource").none(),
        nb::arg("namespace").none(),
        "Connection URLs from the role layout: status endpoints, else derived service names, else the pod "
        "templates of its spec.");
  m.def("extract_connection_urls", &extract_connection_urls, nb::arg("resource").none(),
        nb::arg("namespace").none(),
        "Connection URLs from the resource claims, or from the role layout when there are none.");

  PyClass g(m, "TrainingEnvironmentGrower");
  g.doc("Scale TrainingEnvironment and discover container endpoints.")
      .def("__init__", &grower_init, nb::arg("environment_name").none(),
           nb::arg("namespace").none() = nb::none())
      .def_sig("_ensure_api", Sig().arg("self"), &grower_ensure_api)
      .def_sig("_get_resource", Sig().arg("self"), &grower_get_resource)
      .def_sig("current_groups", Sig().arg("self"), &grower_current_groups)
      .def("scale_groups", &grower_scale_groups, nb::arg("groups").none())
      .def_async("discover_connection_urls", &grower_discover, nb::arg("timeout_s").none() = 60.0,
                 nb::arg("poll_s").none() = 2.0)
      .def_async("claim_resource", &grower_claim, nb::arg("resource_type").none(), nb::kw_only(),
                 nb::arg("claimant_id").none(), nb::arg("timeout_s").none() = 60.0,
                 nb::arg("poll_s").none() = 2.0)
      .def("_try_claim_resource", &grower_try_claim, nb::kw_only(), nb::arg("resource_type").none(),
           nb::arg("claim").none(), nb::arg("claimed_by").none());
  g.finish();
  vexor::bind::document(
      m.attr("TrainingEnvironmentGrower"),
      {{"current_groups", "The replica count of every group of the training environment."},
       {"scale_groups", "Set the replica counts of the given groups."},
       {"discover_connection_urls",
        "Coroutine: wait for the endpoints the containers publish; returns "
        "them."},
       {"claim_resource", "Coroutine: claim a free resource of a kind from the catalogue; returns it."}});
}
