// update_model: the unit receives a new policy checkpoint, restores the RLlib
// policy that belongs to its skill and installs it with the action space it
// was trained for.
//
// Only checkpoints inside trusted roots, or downloaded from allow-listed
// sources, are restored (restoring unpickles). Everything the update
// installs is prepared first and swapped in at once, with no await between
// the assignments: a failed update leaves the unit exactly as it was.
#include <algorithm>
#include <chrono>
#include <vector>

#include "sources.hpp"
#include "unit.hpp"
#include "vexor/bind/args.hpp"
#include "vexor/errors.hpp"
#include "vexor/heap.hpp"
#include "vexor/private_dir.hpp"
#include "vexor/train/digest.hpp"

namespace skill_runner_unit {

using namespace vexor::bind;
using namespace vexor::train;

namespace {

// First 16 hex digits of SHA-256 over the weights: for each key in ascending
// order of its text, the key's UTF-8 bytes, then the value's tobytes() (or
// its repr). "unknown" when anything fails.
std::string weights_digest(nb::handle policy) {
  return guarded(
      [&]() -> std::string {
        nb::object weights = hasattr(policy, "get_weights") ? nb::object(policy.attr("get_weights")())
                                                            : nb::object(nb::dict());
        std::vector<std::pair<std::string, nb::object>> entries;
        for (nb::handle key : weights) entries.emplace_back(py_str(key), nb::borrow(key));
        // Code-point order of the texts equals byte order of their UTF-8.
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        Digest h("sha256");
        for (auto& [key_text, key] : entries) {
          h.update(key_text);
          nb::object value = getitem(weights, key);
          if (hasattr(value, "tobytes")) {
            nb::bytes raw(value.attr("tobytes")());
            h.update(raw.c_str(), raw.size());
          } else {
            h.update(py_repr(value));
          }
        }
        return h.hexdigest().substr(0, 16);
      },
      [](const std::string&) { return std::string("unknown"); });
}

struct Selected {
  nb::object policy;
  std::string name;
};

Selected select_policy(nb::handle self, nb::handle restored) {
  if (!isinstance(restored, late("collections.abc", "Mapping")))
    return {nb::borrow(restored), "single_policy_checkpoint"};
  nb::object name = skill_name(self);
  if (contains(restored, name)) return {getitem(restored, name), text(name)};
  nb::object fallback = get(restored, "default_policy");
  if (!fallback.is_none()) return {fallback, "default_policy"};
  nb::list values = as_list(nb::borrow(restored).attr("values")());
  if (nb::len(values) == 0) raise_value_error("the checkpoint holds no policy");
  return {nb::object(values[0]), "first_available_policy"};
}

// Loads, selects and installs; every step before the swap works on locals.
Task<void> load_and_install(nb::object self, nb::object location, nb::object path) {
  log().debug(("Loading Ray Policy from checkpoint: " + text(path)).c_str());
  nb::object restored = late("ray.rllib.policy.policy", "Policy").attr("from_checkpoint")(path);
  Selected chosen = select_policy(self, restored);
  nb::object policy = chosen.policy;

  nb::object action_space = self.attr("action_space");
  nb::object mask_space = self.attr("action_mask_space");
  nb::object no_mask = self.attr("no_action_mask");
  nb::object policy_action_space = attr_or_none(policy, "action_space");
  if (!policy_action_space.is_none()) {
    if (!hasattr(policy_action_space, "get_action_mask_space")) {
      policy_action_space = vexor_spaces("convert_to_vexor_space")(policy_action_space);
    }
    action_space = policy_action_space;
    bool has = !action_space.is_none();
    mask_space = has ? nb::object(action_space.attr("get_action_mask_space")()) : nb::object(nb::none());
    no_mask = has ? nb::object(action_space.attr("get_no_action_mask")()) : nb::object(nb::none());
    log().debug(("  Action space extracted from policy: " + text(action_space)).c_str());
  }
  nb::object policy_obs_space = attr_or_none(policy, "observation_space");
  if (!policy_obs_space.is_none()) {
    if (isinstance(policy_obs_space, late("gymnasium", "Space"))) {
      try {
        policy_obs_space = vexor_spaces("convert_to_vexor_space")(policy_obs_space);
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
      }
    }
    log().debug("Policy observation space: %s", policy_obs_space);
  }

  nb::object spaces = co_await build_observation_spaces(self, mask_space, false);

  // The swap: no await from here on.
  nb::setattr(self, "policy", policy);
  nb::setattr(self, "model_path", path);
  nb::setattr(self, "action_space", action_space);
  nb::setattr(self, "action_mask_space", mask_space);
  nb::setattr(self, "no_action_mask", no_mask);
  nb::setattr(self, "zantrel_sensor_space", spaces[0]);
  nb::setattr(self, "filtered_zantrel_sensor_space", spaces[1]);
  nb::setattr(self, "observation_space", spaces[2]);

  log().info("[SkillRunner] Received new set of weights: skill=%s policy=%s source=%s hash=%s",
             skill_name(self), nb::str(chosen.name.c_str()), location,
             nb::str(weights_digest(policy).c_str()));
  log().info(
      "[SkillRunner] Post-update schema state: sim_sensor_space_present=%s filtered_space_present=%s "
      "action_space_present=%s",
      py_bool(!self.attr("sim_sensor_space").is_none()),
      py_bool(!self.attr("filtered_zantrel_sensor_space").is_none()),
      py_bool(!self.attr("action_space").is_none()));
  log().debug(("\u2713 Ray Policy loaded successfully from " + text(path)).c_str());
  log().debug(("  Policy: " + chosen.name).c_str());
}

// The name a download is saved under: the last segment of the URL's path,
// never of its query or fragment ("x.tar.gz?/.." would name the parent
// folder), and only a plain name.
std::string download_name(nb::handle url) {
  std::string path = text(late("urllib.parse", "urlsplit")(url).attr("path"));
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return "checkpoint";
  return name;
}

// What was fetched into the private folder `dir` is what gets restored: the
// folder and everything below `name` must be this user's own, writable by
// no one else and free of links (made so where a library left files open to
// the group).
void require_private_download(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  if (!truthy(late("os.path", "lexists")(nb::str(path.c_str(), path.size())))) {
    raise(PyExc_FileNotFoundError, "The download wrote nothing to '" + path + "'");
  }
  try {
    vexor::private_dir::seal_tree(dir);
    vexor::private_dir::check_private_tree(dir, name);
  } catch (const vexor::Error& e) {
    raise(PyExc_PermissionError, "Refusing to load downloaded checkpoint '" + path + "': " + e.what());
  }
}

// The policy an update replaces is held in reference cycles (RLlib's policy,
// its model and its exploration refer to one another), which only a full
// collection frees; Python runs one every several updates, so a node held
// several dead policies at a time. A full collection over the whole heap
// (torch, Ray: a quarter of a second) would stall the steps, so the heap as
// it stands before the first policy is loaded is collected and frozen once
// (left out of later collections: the modules and objects of the node's
// start-up, which live as long as it does), and after each update a
// collection scans only what came later: a fraction of a millisecond.
void freeze_start_up_heap() {
  if (nb::cast<long>(late("gc", "get_freeze_count")()) > 0) return;
  late("gc", "collect")();
  late("gc", "freeze")();
}

// The freed policy's buffers leave holes in the heap that the next
// policy's rarely fit; their pages go back to the system.
void free_replaced_policy() {
  late("gc", "collect")();
  vexor::heap::release_free_pages();
}

// A download bound of the module: a number above 0 (a whole one for
// bytes), else a ValueError naming the setting and its variable.
nb::object download_bound(const char* name, const char* variable, bool whole) {
  nb::object value = module().attr(name);
  bool ok = is_real(value, Numbers::real_no_bool) &&
            (!whole || isinstance(value, late("numbers", "Integral"))) &&
            truthy(late("math", "isfinite")(value)) && gt(value, nb::int_(0));
  if (!ok) {
    raise_value_error(std::string(name) + " of " + kModule + " (or " + variable + ") must be " +
                      (whole ? "a whole number of bytes" : "a number of seconds") + " above 0, got " +
                      py_repr(value));
  }
  return value;
}

// The text of an error for a log line: its kind when its text is empty (a
// cancelled download, say).
std::string failure_text(const nb::python_error& e) {
  std::string text_of = error_text(e);
  return text_of.empty() ? py_str(nb::handle(e.type()).attr("__name__")) : text_of;
}

// The bound a failed download ran into, as a note for its line, or empty.
std::string bound_note(const nb::python_error& e, double elapsed_s, nb::handle deadline_s) {
  if (e.matches(PyExc_OSError)) {
    nb::object code = attr_or_none(e.value(), "errno");
    if (!code.is_none() && eq(code, late("errno", "EFBIG"))) {
      return std::string(" (the bound MAX_DOWNLOAD_BYTES of ") + kModule + ", or VEXOR_MAX_DOWNLOAD_BYTES)";
    }
  }
  if (e.matches(PyExc_TimeoutError) && elapsed_s >= as_float(deadline_s)) {
    return std::string(" (the bound DOWNLOAD_DEADLINE_S of ") + kModule + ", or VEXOR_DOWNLOAD_DEADLINE_S)";
  }
  return "";
}

// A download that cannot be restored leaves nothing behind.
void discard_download(nb::handle dir) {
  late("shutil", "rmtree")(dir, nb::arg("ignore_errors") = true);
  nb::object dirs = module().attr("_download_dirs");
  if (contains(dirs, dir)) dirs.attr("remove")(dir);
}

Task<void> update_model(nb::object self, nb::object model_uri) {
  text_arg(model_uri, "model_uri");
  log().debug(("Updating model from URI: " + text(model_uri)).c_str());

  CheckpointPlan plan;
  try {
    plan = plan_checkpoint(model_uri);
  } catch (nb::python_error& e) {
    log().error(("Refused model update from " + text(model_uri) + ": " + error_text(e)).c_str());
    throw;
  }

  nb::object path = model_uri;
  nb::object dir = nb::none();
  if (plan.download) {
    nb::object max_bytes = download_bound("MAX_DOWNLOAD_BYTES", "VEXOR_MAX_DOWNLOAD_BYTES", true);
    nb::object deadline_s = download_bound("DOWNLOAD_DEADLINE_S", "VEXOR_DOWNLOAD_DEADLINE_S", false);
    log().debug(("Downloading checkpoint from URL: " + text(model_uri)).c_str());
    dir = late("tempfile", "mkdtemp")(nb::arg("prefix") = "zantrel_checkpoint_");
    module().attr("_download_dirs").attr("append")(dir);
    std::string uri = text(model_uri);
    std::string file = download_name(model_uri);
    path = nb::str((text(dir) + "/" + file).c_str());
    std::exception_ptr failed;
    std::string failure;
    auto started = std::chrono::steady_clock::now();
    try {
      co_await late("vexor_core.networking", "network_util")
          .attr("download_file")(model_uri, path, nb::arg("max_bytes") = max_bytes,
                                 nb::arg("deadline_s") = deadline_s);
      require_private_download(text(dir), file);
    } catch (nb::python_error& e) {
      double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      failure = failure_text(e) + bound_note(e, elapsed_s, deadline_s);
      failed = std::current_exception();
    }
    if (failed) {
      log().error(("Failed to download checkpoint from " + uri + ": " + failure).c_str());
      discard_download(dir);
      std::rethrow_exception(failed);
    }
    log().debug(("Checkpoint downloaded successfully to " + text(path)).c_str());
  }

  freeze_start_up_heap();
  std::exception_ptr failed;
  std::string failure;
  try {
    co_await load_and_install(self, model_uri, path);
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
    failure = failure_text(e);
    failed = std::current_exception();
  }
  if (failed) {
    log().error(("Failed to load Ray Policy from " + text(path) + ": " + failure).c_str());
    if (!dir.is_none()) discard_download(dir);
    std::rethrow_exception(failed);
  }
  free_replaced_policy();
}

}  // namespace

void bind_model_update(PyClass& cls) {
  cls.def_async("update_model", &update_model, nb::arg("model_uri"),
                "Restore the policy checkpoint at `model_uri` (a checkpoint under a trusted root, or a "
                "download from an "
                "allowed source) and install it with its action space; a failed update changes nothing.");
}

}  // namespace skill_runner_unit
