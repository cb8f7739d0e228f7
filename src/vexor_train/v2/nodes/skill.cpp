// The skill node: a program that serves one skill of one agent on the
// streams of the event-driven pipeline.
//
// It reads its settings once (command line and environment), loads the full
// agent, cuts it down to the served skill and what that skill needs, in
// cluster mode gives every remote teacher and controller of the slice its own
// endpoint, and hands the SkillRunnerUnit class with the runner context and
// the stream settings to the platform's skill event processor, which does all
// the stream work until its start() returns. Once connected it says on one
// line what it serves (the skill and where its name came from, the streams,
// the Redis address and where that came from); it catches no error: the
// first error ends the program, with notes that name the Redis address tried
// or the agent's skills where they help.
#include <deque>
#include <string>

#include "node_settings.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/program.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace vexor::bind;
using vexor_nodes::env;
using vexor_nodes::RedisSetting;

namespace {

// The program calls its own helpers through G by their registered Python names, so a string such
// as "_load_agent" in run must match the name given in NB_MODULE. A mismatch still compiles and
// shows up when the call is made.
Globals G;  // this module's globals, looked up at call time
Late g_path_exists("os.path", "exists");
Late g_json_loads("json", "loads");
Late g_json_dumps("json", "dumps");
Late g_dict("builtins", "dict");

constexpr const char* kPerceptorOutput = "vexor.perceptor.output";

// ----------------------------------------------------------- environment ---

nb::object strip(nb::handle text) { return text.attr("strip")(); }

// Tests type and length without stripping, so a text of spaces passes. load_agent and
// resolve_skill_to_train rely on this to treat a blank argument as given.
bool nonempty_text(nb::handle v) { return is_text(v) && PyUnicode_GetLength(v.ptr()) > 0; }

// Anything that is not text is turned into text first, so Python's True becomes "True", then
// "true", and counts as on. Words outside the four, "on" among them, give false.
bool to_bool(nb::handle value) {
  nb::object text = is_text(value) ? nb::borrow(value) : nb::object(as_str(value));
  std::string t = nb::cast<std::string>(text.attr("strip")().attr("lower")());
  return t == "1" || t == "true" || t == "yes" || t == "y";
}

// VEXOR_SKILL_INPUT_TOPIC wins when it holds more than blanks; otherwise the node reads the topic
// the perceptor writes to. The fallback value is used as it stands, without stripping.
nb::object resolve_input_topic() {
  nb::object explicit_topic = strip(env("VEXOR_SKILL_INPUT_TOPIC", nb::str("")));
  if (truthy(explicit_topic)) return explicit_topic;
  return env("VEXOR_PERCEPTOR_OUTPUT_TOPIC", nb::str(kPerceptorOutput));
}

// Python's int() / float() of an environment value, the error naming the variable.
nb::object env_number(const char* name, const char* fallback, bool whole) {
  nb::object text = env(name, nb::str(fallback));
  // This checks the form of the value: "1.5" fails where a whole number is wanted and becomes 1.5
  // otherwise. The lower bound of the in-flight count is tested later, in main_program.
  return guarded([&] { return whole ? py_int(text) : py_float(text); },
                 [&](const std::string& error) -> nb::object {
                   raise_value_error(std::string(name) + " must be a " + (whole ? "whole number" : "number") +
                                     ", got " + py_repr(text) + " (" + error + ")");
                 });
}

// ------------------------------------------------------- agent and slice ---

nb::object agent_class() { return late("vexor_core.agent.agent", "Agent"); }

// Sources are tried in order: the argument, AGENT_JSON, then the file of AGENT_PATH. AGENT_JSON is
// read when the argument is empty or not text; an argument of blanks skips it and goes straight on
// to AGENT_PATH.
nb::object load_agent(nb::handle agent_json_serialized) {
  nb::object agent_cls = agent_class();
  nb::object text = nonempty_text(agent_json_serialized) ? nb::borrow(agent_json_serialized)
                                                         : env("AGENT_JSON", nb::str(""));
  text = strip(text);
  // The notes name the source of a failing value on the console line.
  if (truthy(text)) {
    nb::object data =
        noting("reading the agent JSON of --agent-json or AGENT_JSON", [&] { return g_json_loads(text); });
    // Text such as [] or 3 is valid JSON and gets past the parser, but from_json is to receive an
    // object.
    if (!is_dict(data)) raise_value_error("AGENT_JSON must be a JSON object");
    return agent_cls.attr("from_json")(data);
  }
  nb::object path = strip(env("AGENT_PATH", nb::str("")));
  // A path that does not exist is not an error here; it falls through to the final one, whose note
  // tells it apart from a path that was never set.
  if (truthy(path) && truthy(g_path_exists(path))) {
    return noting("reading the agent file " + py_repr(path) + " of AGENT_PATH",
                  [&] { return agent_cls.attr("load")(path); });
  }
  raise_noted(PyExc_ValueError, "AGENT_JSON or AGENT_PATH must be set to load the agent",
              truthy(path) ? "AGENT_PATH is " + py_repr(path) + ", which does not exist" : "");
}

// An agent without the flag counts as not initialised. run calls this twice, for the full agent
// and for the cut one, because cutting builds a new agent that needs its own init().
Task<void> ensure_agent_initialized(nb::object agent) {
  nb::object flag =
      hasattr(agent, "_is_initialized") ? agent.attr("_is_initialized") : nb::object(nb::bool_(false));
  if (truthy(flag)) co_return;
  co_await agent.attr("init")();
}

// The first element of list(query()), or an empty object; any error of the
// query counts as no element.
template <class Query>
nb::object first_or_nothing(Query&& query) {
  // Nothing found is an object that holds no Python value, which is different from None, so
  // callers test is_valid() before using the result.
  return guarded(
      [&]() -> nb::object {
        nb::list items = as_list(query());
        return nb::len(items) ? nb::object(items[0]) : nb::object();
      },
      [](const std::string&) { return nb::object(); });
}

nb::object resolve_skill_to_train(nb::handle agent, nb::handle skill_to_train) {
  // An explicit name (argument, else SKILL_TO_TRAIN), stripped; a blank
  // argument still counts as given.
  nb::object name =
      nonempty_text(skill_to_train) ? nb::borrow(skill_to_train) : env("SKILL_TO_TRAIN", nb::str(""));
  name = strip(name);
  // The name is returned without asking whether the agent has such a skill; cut_agent_by_skill
  // makes that check and raises.
  if (truthy(name)) return name;
  // Training order, then the graph, then the list of all skills.
  nb::object first_group = first_or_nothing([&] { return agent.attr("get_training_order")(); });
  if (first_group.is_valid()) {
    nb::object first = first_or_nothing([&] { return first_group; });
    if (first.is_valid()) return first;
  }
  // The graph is built inside the query, so a failing build_graph also counts as no element and
  // the list of all skills is tried next.
  nb::object node = first_or_nothing([&]() -> nb::object {
    agent.attr("build_graph")();
    return agent.attr("graph").attr("nodes");
  });
  if (node.is_valid()) return node;
  nb::object any = first_or_nothing([&] { return agent.attr("get_all_skills_names")(); });
  if (any.is_valid()) return any;
  raise_value_error("Agent has no skills");
}

// A selector child's name: the text itself, an object's "name", else empty text.
nb::object child_name(nb::handle child) {
  if (is_text(child)) return nb::borrow(child);
  if (is_dict(child)) return get(child, "name", nb::str(""));
  return nb::str("");
}

// A missing section reads as an empty list, so the loops over it do nothing and the cut data still
// gets the key, with an empty list.
nb::object section(nb::handle data, const char* key) { return get(data, key, nb::list()); }

// The cut has two halves: collect in `included` the names to keep, by graph and then by groups,
// and filter the agent's JSON form by that set. The agent returned is built from the filtered
// JSON, not carved out of the one passed in.
nb::object cut_agent_by_skill(nb::handle agent, nb::handle skill_name) {
  nb::object agent_cls = agent_class();
  // cut_naming_the_skills repeats this same lookup to recognise the error raised here, so the two
  // conditions have to stay alike.
  if (agent.attr("get_node_by_name")(skill_name).is_none()) {
    raise_value_error("Skill '" + py_str(skill_name) + "' not found in agent");
  }
  agent.attr("build_graph")();

  // The skill and its descendants, breadth first.
  nb::set included;
  included.add(skill_name);
  std::deque<nb::object> queue{nb::borrow(skill_name)};
  nb::object graph = agent.attr("graph");
  while (!queue.empty()) {
    nb::object name = queue.front();
    queue.pop_front();
    for (nb::handle child : graph.attr("successors")(name)) {
      // A name is marked when it is queued, not when it is taken out. With a to b and c, and both
      // of these to d, d is queued once, and a cycle in the graph cannot keep the loop going.
      if (included.contains(child)) continue;
      included.add(child);
      queue.push_back(nb::borrow(child));
    }
  }

  // Every member of a skill group that touches the slice, to a fixed point.
  nb::object groups = hasattr(agent, "skill_groups") ? agent.attr("skill_groups") : nb::none();
  if (truthy(groups)) {
    // One pass is not enough, because a later group can pull in a member of an earlier one. With
    // groups [c, d] and [b, c] and the slice {b}, the first pass adds c, the second adds d, and
    // the third adds nothing and ends the loop.
    for (bool added = true; added;) {
      added = false;
      for (nb::handle group : groups) {
        // The names are gathered before any is added: the whole group must first be tested for
        // contact with the slice, since the member that touches it may come last.
        nb::list names;
        for (nb::handle member : group.attr("get_skills")()) names.append(member.attr("get_name")());
        bool touches = false;
        for (nb::handle n : names) touches = touches || included.contains(n);
        if (!touches) continue;
        for (nb::handle n : names) {
          if (included.contains(n)) continue;
          included.add(n);
          added = true;
        }
      }
    }
  }

  nb::object data = agent.attr("to_json")();
  auto kept = [&](nb::handle entry) { return included.contains(get(entry, "name")); };
  for (const char* key : {"skills", "skills_coordinated"}) {
    nb::list entries;
    for (nb::handle entry : section(data, key)) {
      if (kept(entry)) entries.append(entry);
    }
    data[key] = entries;
  }

  nb::list selectors;
  for (nb::handle entry : section(data, "skill_selectors")) {
    if (!kept(entry)) continue;
    // The children list sits two levels deep in the entry. The JSON round trip makes a deep copy,
    // so replacing that list leaves the entry in `data` untouched.
    nb::object copy = g_json_loads(g_json_dumps(entry));
    nb::object outer = get(copy, "config");
    nb::object inner = truthy(outer) ? get(outer, "config") : nb::object();
    nb::object children = inner.is_valid() && truthy(inner) ? get(inner, "children") : nb::object();
    // A selector without a children list under config.config is kept with its content unchanged.
    if (children.is_valid() && is_list(children)) {
      nb::list next_children;
      for (nb::handle child : children) {
        nb::object name = child_name(child);
        // Children are written back as plain names, whatever form they had: {"name": "x"} and "x"
        // both become "x". Names outside the slice are dropped, so the selector does not point at
        // a skill the new agent lacks.
        if (included.contains(name)) next_children.append(name);
      }
      inner["children"] = next_children;
    }
    selectors.append(copy);
  }
  data["skill_selectors"] = selectors;

  nb::list groups_kept;
  for (nb::handle group : section(data, "skill_groups")) {
    if (!is_list(group) || nb::len(group) < 2) continue;
    bool touches = false;
    for (nb::handle member : group) {
      // Elements that are not objects are passed over, so only named members decide whether the
      // group touches the slice. A group that does is kept whole, not trimmed to the slice.
      touches = touches || (is_dict(member) && included.contains(get(member, "name")));
    }
    if (touches) groups_kept.append(group);
  }
  data["skill_groups"] = groups_kept;
  return agent_cls.attr("from_json")(data);
}

// ------------------------------------------------------ cluster endpoints ---

Task<nb::object> resolve_connection_urls(nb::object scale_via_cluster, nb::object environment_name,
                                         nb::object environment_namespace, nb::object discovery_timeout_s) {
  // With cluster mode off neither an environment name nor the cluster is needed; the empty result
  // goes through _assign_cluster_skill_endpoints, which hands back a copy of it.
  if (!truthy(scale_via_cluster)) co_return nb::dict();
  nb::object name = truthy(environment_name) ? environment_name : env("ENVIRONMENT_NAME");
  nb::object ns = truthy(environment_namespace) ? environment_namespace : env("NAMESPACE");
  if (!truthy(name)) raise_value_error("scale_via_cluster=True requires ENVIRONMENT_NAME");
  nb::object grower_cls = late("vexor_train.v2.training_environment_grower", "TrainingEnvironmentGrower");
  nb::object grower = grower_cls("environment_name"_a = name, "namespace"_a = ns);
  nb::object urls = co_await grower.attr("discover_connection_urls")("timeout_s"_a = discovery_timeout_s);
  co_return urls;
}

nb::tuple collect_remote_skill_nodes(nb::handle agent) {
  // If the graph cannot be read, the agent's own list of skill names stands in for its nodes.
  nb::list names = guarded([&] { return as_list(agent.attr("graph").attr("nodes")); },
                           [&](const std::string&) { return as_list(agent.attr("get_all_skills_names")()); });
  nb::list teachers, controllers;
  for (nb::handle name : names) {
    nb::object node = agent.attr("get_node_by_name")(name);
    if (node.is_none() || !hasattr(node, "is_remote") || !truthy(node.attr("is_remote")())) continue;
    // A remote node that has no is_controller counts as a teacher. The result's order, teachers
    // then controllers, is what assign_cluster_skill_endpoints relies on when it indexes the
    // tuple.
    bool controller = hasattr(node, "is_controller") && truthy(node.attr("is_controller")());
    (controller ? controllers : teachers).append(name);
  }
  return nb::make_tuple(teachers, controllers);
}

// Collects the texts at any depth, in order. Keys of an object are ignored, and so are empty
// values and other types: {"a": "x", "b": ["y", "", 3]} gives x, y.
void flatten_into(nb::handle value, nb::list& out) {
  RecursionGuard level(" while collecting endpoints");
  if (!truthy(value)) return;
  if (is_text(value)) {
    out.append(value);
  } else if (is_dict(value)) {
    for (nb::handle item : checked<nb::dict>(value, "endpoints").values()) flatten_into(item, out);
  } else if (is_list(value)) {
    for (nb::handle item : value) flatten_into(item, out);
  }
}

nb::list flatten_endpoints(nb::handle value) {
  nb::list out;
  flatten_into(value, out);
  return out;
}

// The first occurrence keeps its place, so x, y, x gives x, y. Items go into a Python set and
// therefore have to be hashable.
nb::list dedupe_preserve_order(nb::handle items) {
  nb::list out;
  nb::set seen;
  for (nb::handle item : items) {
    if (seen.contains(item)) continue;
    seen.add(item);
    out.append(item);
  }
  return out;
}

// Explicit assignments come first, then the pool fills the gaps in the order of the names. For
// names a, b, c with {b: e1} and the pool e1, e2, e3, b keeps e1, a gets e2 and c gets e3.
nb::dict assign_by_name(nb::handle required_names, nb::handle by_name_raw, nb::handle pool,
                        nb::handle label) {
  std::string role = py_str(label);
  if (truthy(by_name_raw) && !is_dict(by_name_raw)) {
    raise_value_error(role + "_by_name must be an object when provided");
  }
  nb::dict assigned;
  if (is_dict(by_name_raw)) {
    for (nb::handle name : required_names) {
      nb::object endpoint = get(by_name_raw, name);
      // A name whose entry is missing, empty or not text is treated as unassigned and gets an
      // endpoint from the pool. Entries for names that are not required are ignored.
      if (nonempty_text(endpoint)) assigned[name] = endpoint;
    }
  }
  nb::list taken(assigned.values());
  std::deque<nb::object> free_pool;
  for (nb::handle endpoint : pool) {
    // Endpoints already given by name leave the pool; otherwise the same one could be handed to a
    // second skill.
    if (!contains(taken, endpoint)) free_pool.push_back(nb::borrow(endpoint));
  }
  for (nb::handle name : required_names) {
    if (assigned.contains(name)) continue;
    // A shortage just ends the filling; the count check below reports it, for instance needed=3
    // assigned=2. Endpoints left over are no error.
    if (free_pool.empty()) break;
    assigned[name] = free_pool.front();
    free_pool.pop_front();
  }
  size_t needed = nb::len(required_names);
  if (nb::len(assigned) != needed) {
    raise_value_error("scale_via_cluster=True requires one " + role + " endpoint per remote skill: needed=" +
                      std::to_string(needed) + " assigned=" + std::to_string(nb::len(assigned)));
  }
  // role_pool removes repeats and taken endpoints were filtered out above, so with such a pool a
  // clash comes from the explicit entries, as in {a: e1, b: e1}.
  if (nb::len(dedupe_preserve_order(assigned.values())) != nb::len(assigned)) {
    raise_value_error("scale_via_cluster=True requires distinct " + role + " resources per remote skill");
  }
  return assigned;
}

// The keys under which one role's endpoints may appear in the connection URLs. The label also
// opens the role's error messages, and by_name and label are the keys written back after the
// assignment.
struct Role {
  const char* label;  // also the single-endpoint key
  const char* many;
  const char* resources;
  const char* by_name;
};
constexpr Role kTeacher{"remote_teacher", "remote_teachers", "remote_teacher_resources",
                        "remote_teacher_by_name"};
constexpr Role kController{"remote_controller", "remote_controllers", "remote_controller_resources",
                           "remote_controller_by_name"};

nb::list role_pool(nb::handle urls, const Role& role) {
  nb::list all;
  // The order of the keys sets the order of the pool, and so which skill gets which endpoint. The
  // by_name key is left out because assign_by_name reads it itself.
  for (const char* key : {role.many, role.resources, role.label}) {
    for (nb::handle endpoint : flatten_endpoints(get(urls, key))) all.append(endpoint);
  }
  return dedupe_preserve_order(all);
}

// The presence of a key counts, not its content. An empty remote_teachers list is a hint, so
// remote teachers then need endpoints and a shortage is an error; with none of the four keys the
// role is left alone.
bool has_hints(nb::handle urls, const Role& role) {
  for (const char* key : {role.label, role.many, role.resources, role.by_name}) {
    if (contains(urls, key)) return true;
  }
  return false;
}

nb::object assign_cluster_skill_endpoints(nb::handle agent, nb::handle connection_urls,
                                          nb::handle scale_via_cluster) {
  // dict() makes a new top-level object, so the keys written below do not appear in the caller's
  // connection_urls.
  nb::object resolved = g_dict(connection_urls);
  if (!truthy(scale_via_cluster)) return resolved;
  nb::tuple remote = collect_remote_skill_nodes(agent);
  bool teacher_hints = has_hints(resolved, kTeacher);
  bool controller_hints = has_hints(resolved, kController);
  nb::list teacher_pool = role_pool(resolved, kTeacher);
  nb::list controller_pool = role_pool(resolved, kController);
  auto assign = [&](nb::handle names, bool hints, nb::handle pool, const Role& role) {
    if (!nb::len(names) || !hints) return;
    nb::object label = nb::str(role.label);
    nb::dict assigned = assign_by_name(names, get(resolved, role.by_name), pool, label);
    resolved[role.by_name] = assigned;
    // The single-endpoint key gets the endpoint of the first remote skill by name order. It is
    // looked up by name because `assigned` starts with the explicit entries, so its first value
    // may belong to another skill.
    resolved[role.label] = assigned[getitem(names, nb::int_(0))];
  };
  assign(remote[0], teacher_hints, teacher_pool, kTeacher);
  assign(remote[1], controller_hints, controller_pool, kController);
  return resolved;
}

// --------------------------------------------------------------- program ---

struct Settings {
  nb::object args;
  nb::object skill_default;  // the parser's default of --skill-to-train (SKILL_TO_TRAIN)
  RedisSetting redis;
  // consumer_group is held without the "-skill" ending, which run appends.
  nb::object input_topic, output_topic, consumer_group, max_in_flight_messages;
};

// Where the name of the served skill came from, in words.
std::string skill_origin(const Settings& s) {
  // Follows the order of choice in resolve_skill_to_train without sharing code with it, so a
  // change to that order has to be made here too, or the reported origin no longer fits the name.
  nb::object given = s.args.attr("skill_to_train");
  if (nonempty_text(given)) {
    // The option and its default can hold equal texts, so the test is for the same object:
    // argparse passes an unused default through as it is, while a value from the command line is a
    // text of its own.
    if (truthy(strip(given)))
      return given.is(s.skill_default) ? "from SKILL_TO_TRAIN" : "from --skill-to-train";
    return "chosen from the agent: --skill-to-train is blank";
  }
  if (truthy(strip(env("SKILL_TO_TRAIN", nb::str(""))))) return "from SKILL_TO_TRAIN";
  return "chosen from the agent: neither --skill-to-train nor SKILL_TO_TRAIN is set";
}

// cut_agent_by_skill; a skill the agent lacks gets a note listing the
// agent's skills and the option that names the skill.
nb::object cut_naming_the_skills(nb::handle full, nb::handle skill_name, const std::string& origin) {
  try {
    return G("cut_agent_by_skill")(full, skill_name);
  } catch (nb::python_error& e) {
    // Other errors pass on without a note, including a ValueError raised while the cut agent is
    // rebuilt, for which a list of skills would be no help.
    if (!e.matches(PyExc_ValueError) || !full.attr("get_node_by_name")(skill_name).is_none()) throw;
    std::string names;
    // Listing the skills may itself fail; that must not replace the error being reported, so the
    // note is then written with the names gathered up to that point.
    guarded(
        [&] {
          for (nb::handle name : as_list(full.attr("get_all_skills_names")())) {
            names += (names.empty() ? "" : ", ") + py_repr(name);
          }
          return 0;
        },
        [](const std::string&) { return 0; });
    // Cuts the origin to start at its last "from ": "chosen from the agent: --skill-to-train is
    // blank" reads on as "the name came from the agent: ...". Each text of skill_origin must
    // contain "from ", since substr throws when rfind finds nothing.
    std::string note = "the name came " + origin.substr(origin.rfind("from ")) +
                       "; the agent's skills: " + (names.empty() ? "none" : names) +
                       "; choose one with --skill-to-train";
    // The note is put on the live exception object, and the bare throw passes on that same
    // exception with its traceback.
    e.value().attr("add_note")(nb::str(note.c_str(), note.size()));
    throw;
  }
}

// The settings are taken by value, so the coroutine owns them across its awaits and does not
// depend on the caller's object.
Task<void> run(Settings s) {
  nb::object event_skill_runner =
      late("vexor_core.networking.remote_skill.v2.event_skill_runner", "EventSkillRunner");
  nb::object context_cls = late("vexor_core.networking.config.skill_runner_context", "SkillRunnerContext");
  nb::object unit_cls = late("vexor_train.v2", "SkillRunnerUnit");
  nb::object args = s.args;
  nb::object scale_via_cluster = args.attr("scale_via_cluster");

  nb::object full = G("_load_agent")(args.attr("agent_json"));
  co_await G("_ensure_agent_initialized")(full);
  nb::object skill_name = G("_resolve_skill_to_train")(full, args.attr("skill_to_train"));
  std::string origin = skill_origin(s);
  nb::object agent = cut_naming_the_skills(full, skill_name, origin);
  co_await G("_ensure_agent_initialized")(agent);
  // The node is looked up in the cut agent, not in the full one, so that the context's skill
  // belongs to the context's agent.
  nb::object skill = agent.attr("get_node_by_name")(skill_name);
  if (skill.is_none()) raise_value_error("Skill '" + py_str(skill_name) + "' not found after agent slicing");

  nb::object urls = co_await G("_resolve_connection_urls")(
      "scale_via_cluster"_a = scale_via_cluster, "environment_name"_a = args.attr("environment_name"),
      "environment_namespace"_a = args.attr("environment_namespace"),
      "discovery_timeout_s"_a = args.attr("connection_discovery_timeout"));
  urls = G("_assign_cluster_skill_endpoints")(agent, urls, "scale_via_cluster"_a = scale_via_cluster);

  nb::object context = context_cls("agent"_a = agent, "skill"_a = skill, "connection_urls"_a = urls,
                                   "scale_via_cluster"_a = scale_via_cluster);
  // The group the processor joins has "-skill" appended: the default becomes
  // vexor-training-group-skill. The console line below spells out the same ending and has to
  // change with it.
  nb::object processor = event_skill_runner("context"_a = context, "skill_runner_unit_cls"_a = unit_cls,
                                            "redis_url"_a = s.redis.url, "input_topic"_a = s.input_topic,
                                            "output_topic"_a = s.output_topic,
                                            "consumer_group"_a = add(s.consumer_group, nb::str("-skill")),
                                            "max_in_flight_messages"_a = s.max_in_flight_messages);
  co_await processor.attr("init")();
  try {
    // Only the connect step gets the note about Redis; errors of init() and start() pass through
    // without it.
    co_await processor.attr("connect")();
  } catch (nb::python_error& e) {
    vexor_nodes::note_redis(e, s.redis);
    throw;
  }
  vexor_nodes::say("vexor-skill-node: serving skill " + py_repr(skill_name) + " (" + origin + "): reads " +
                   py_str(s.input_topic) + " in group " + py_str(s.consumer_group) + "-skill, writes " +
                   py_str(s.output_topic) + "; Redis " + vexor_nodes::describe(s.redis));
  co_await processor.attr("start")();
}

// Each option's help names the variable it falls back to and that
// variable's own default, so --help tells a user how to configure the node.
nb::object build_parser() {
  // Environment defaults are read while the parser is built, so a malformed
  // VEXOR_CONNECTION_DISCOVERY_TIMEOUT ends the program here, even if the option is given or
  // --help is asked for.
  nb::object parser = import("argparse").attr("ArgumentParser")("description"_a = "Run V2 skill node");
  auto add_text = [&](const char* option, const char* variable, const char* help) {
    std::string text = std::string(help) + " [env " + variable + "; default: none]";
    parser.attr("add_argument")(option, "default"_a = env(variable), "help"_a = text);
  };
  add_text("--agent-json", "AGENT_JSON", "Serialized full agent JSON object");
  add_text("--skill-to-train", "SKILL_TO_TRAIN", "Skill name to train/run from the full agent");
  // A store_true option can only switch the mode on: when VEXOR_SCALE_VIA_CLUSTER is already on,
  // no command-line option turns it off.
  parser.attr("add_argument")("--scale-via-cluster", "action"_a = "store_true",
                              "default"_a = to_bool(env("VEXOR_SCALE_VIA_CLUSTER", nb::str("0"))),
                              "help"_a =
                                  "Discover and require remote skill resources from cluster API [env "
                                  "VEXOR_SCALE_VIA_CLUSTER, on for 1, true, yes or y; default: 0]");
  add_text("--environment-name", "ENVIRONMENT_NAME",
           "TrainingEnvironment name for cluster endpoint discovery");
  add_text("--environment-namespace", "NAMESPACE", "Kubernetes namespace for TrainingEnvironment discovery");
  parser.attr("add_argument")("--connection-discovery-timeout", "type"_a = import("builtins").attr("float"),
                              "default"_a = env_number("VEXOR_CONNECTION_DISCOVERY_TIMEOUT", "60", false),
                              "help"_a =
                                  "Cluster endpoint discovery timeout in seconds [env "
                                  "VEXOR_CONNECTION_DISCOVERY_TIMEOUT; default: 60]");
  vexor_nodes::add_torch_threads_option(parser);
  return parser;
}

void main_program() {
  Settings s;
  nb::object parser = build_parser();
  s.args = parser.attr("parse_args")();
  // Taken from the parser rather than read from the environment again, because skill_origin
  // compares object identity and needs the very object argparse used as the default.
  s.skill_default = parser.attr("get_default")("skill_to_train");
  s.redis = vexor_nodes::redis_setting();
  s.input_topic = resolve_input_topic();
  s.output_topic = env("VEXOR_SKILL_ACTIONS_TOPIC", nb::str("vexor.skill.actions"));
  s.consumer_group = env("VEXOR_CONSUMER_GROUP", nb::str("vexor-training-group"));
  s.max_in_flight_messages = env_number("VEXOR_MAX_IN_FLIGHT_MESSAGES", "256", true);
  // A processor allowed no handler in flight would take no message at all.
  if (lt(s.max_in_flight_messages, nb::int_(1))) {
    raise_value_error("VEXOR_MAX_IN_FLIGHT_MESSAGES must be at least 1, got " +
                      py_str(s.max_in_flight_messages));
  }
  // Set before the event loop starts, and so before run loads the agent.
  vexor_nodes::set_torch_threads(s.args.attr("torch_threads"));
  import("asyncio").attr("run")(run(std::move(s)));
}

}  // namespace

NB_MODULE(skill, m) {
  m.doc() = "The skill node: serves one skill of one agent on the streams of the event-driven pipeline.";
  // Ties G to this module; the lookups in run, cut_naming_the_skills and _console_main go through
  // it, so it has to happen before any of them is called.
  G.bind(m);
  nb::none none;
  def_function(m, "main", &main_program);
  vexor::bind::document(
      m, {{"main", "Run the skill node: settings from the command line and the environment."}});
  // The console command: main() with its errors as one line and an exit status.
  def_function(m, "_console_main", [] { return run_program(G("main")); });
  vexor::bind::document(m, {{"_console_main",
                             "Run the skill node as a console command: an error that ends it is one line on "
                             "stderr (exit status 1), Ctrl-C ends it "
                             "with 130."}});
  // The underscored names from here on are the Python side of the helpers above. run reaches
  // several of them through G, so assigning another function to such a module attribute changes
  // what run calls.
  def_function(m, "_to_bool", &to_bool, nb::arg("value").none());
  def_function(m, "_resolve_input_topic", &resolve_input_topic);
  def_function(m, "_load_agent", &load_agent, nb::arg("agent_json_serialized").none() = none);
  def_async_function(m, "_ensure_agent_initialized", &ensure_agent_initialized, nb::arg("agent").none());
  def_function(m, "_resolve_skill_to_train", &resolve_skill_to_train, nb::arg("agent").none(),
               nb::arg("skill_to_train").none() = none);
  def_function(m, "cut_agent_by_skill", &cut_agent_by_skill, nb::arg("agent").none(),
               nb::arg("skill_name").none());
  vexor::bind::document(m, {{"cut_agent_by_skill",
                             "A new agent (not initialised) holding the named skill, its descendants and the "
                             "members of every skill "
                             "group that touches them."}});
  // The arguments are keyword-only, and run passes them by these names. The 60-second default
  // serves direct callers; the node itself passes the value of --connection-discovery-timeout.
  def_async_function(m, "_resolve_connection_urls", &resolve_connection_urls, nb::kw_only(),
                     nb::arg("scale_via_cluster").none(), nb::arg("environment_name").none() = none,
                     nb::arg("environment_namespace").none() = none,
                     nb::arg("discovery_timeout_s").none() = nb::float_(60.0));
  def_function(m, "_assign_cluster_skill_endpoints", &assign_cluster_skill_endpoints, nb::arg("agent").none(),
               nb::arg("connection_urls").none(), nb::kw_only(), nb::arg("scale_via_cluster").none());
  def_function(m, "_collect_remote_skill_nodes", &collect_remote_skill_nodes, nb::arg("agent").none());
  def_function(m, "_assign_by_name", &assign_by_name, nb::arg("required_names").none(),
               nb::arg("by_name_raw").none(), nb::arg("pool").none(), nb::kw_only(), nb::arg("label").none());
  def_function(m, "_flatten_endpoints", &flatten_endpoints, nb::arg("value").none());
  def_function(m, "_dedupe_preserve_order", &dedupe_preserve_order, nb::arg("items").none());
}
