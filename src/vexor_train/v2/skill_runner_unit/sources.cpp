// The allow-lists of what a unit loads (see sources.hpp).
#include "sources.hpp"



namespace skill_runner_unit {

using namespace vexor::bind;

namespace {

[[noreturn]] void refuse(const std::string& message) { raise(PyExc_PermissionError, message); }

nb::object setting(const char* name) { return module().attr(name); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

nb::object source_location(nb::handle url) {
  std::string u = text(url);
  return nb::str(u.substr(0, u.find('#')).c_str());
}

nb::object matching_source(nb::handle url, nb::handle entries) {
  if (entries.is_none()) return nb::none();
  std::string u = text(url);
  nb::object keys = is_dict(entries) ? nb::object(nb::borrow<nb::dict>(entries).keys()) : nb::borrow(entries);
  for (nb::handle entry : keys) {
    std::string e = text(entry);
    if (e.empty()) continue;
    bool prefix = e.back() == '/';
    if (u == e || (prefix && u.size() > e.size() && u.compare(0, e.size(), e) == 0)) return nb::borrow(entry);
  }
  return nb::none();
}

bool under_trusted_root(nb::handle path) {
  nb::object os_path = late("os", "path");
  nb::object real = os_path.attr("realpath")(path);
  nb::list roots = as_list(setting("TRUSTED_CHECKPOINT_ROOTS"));
  // The download directories this process made hold what it fetched from
  // allowed sources.
  for (nb::handle own : setting("_download_dirs")) roots.append(own);
  for (nb::handle root : roots) {
    nb::object real_root = os_path.attr("realpath")(root);
    nb::list both;
    both.append(real);
    both.append(real_root);
    // commonpath refuses a mix of absolute and relative paths: not inside.
    nb::object common = guarded([&] { return nb::object(os_path.attr("commonpath")(both)); },
                                [](const std::string&) { return nb::object(nb::none()); });
    if (!common.is_none() && eq(common, real_root)) return true;
  }
  return false;
}

CheckpointPlan plan_checkpoint(nb::handle location) {
  CheckpointPlan plan;
  nb::object os_path = late("os", "path");
  if (truthy(os_path.attr("exists")(location))) {
    if (!under_trusted_root(location)) {
      refuse("Refusing to load checkpoint '" + text(location) +
             "': it is not inside a trusted checkpoint root (TRUSTED_CHECKPOINT_ROOTS of " + kModule + " = " +
             py_repr(setting("TRUSTED_CHECKPOINT_ROOTS")) + ")");
    }
    plan.local_path = nb::borrow(location);
    return plan;
  }
  nb::object parts = late("urllib.parse", "urlsplit")(location);
  std::string scheme = lower(text(parts.attr("scheme")));
  bool scheme_ok = false;
  for (nb::handle s : setting("ALLOWED_DOWNLOAD_SCHEMES")) scheme_ok = scheme_ok || lower(text(s)) == scheme;
  if (scheme.empty() || !scheme_ok || text(parts.attr("netloc")).empty()) {
    raise(PyExc_FileNotFoundError, "Checkpoint location '" + text(location) +
                                       "' does not exist locally and is not a download URL (allowed schemes: " +
                                       py_repr(setting("ALLOWED_DOWNLOAD_SCHEMES")) + ")");
  }
  if (matching_source(location, setting("ALLOWED_CHECKPOINT_SOURCES")).is_none()) {
    refuse("Refusing to download checkpoint from '" + text(location) +
           "': its source is not allowed (ALLOWED_CHECKPOINT_SOURCES of " + kModule + " = " +
           py_repr(setting("ALLOWED_CHECKPOINT_SOURCES")) + ")");
  }
  plan.download = true;
  return plan;
}

Task<nb::object> load_allowed_implementation(nb::object url, nb::object skill_name) {
  nb::object load = late("vexor_core.utils.plugin_util", "load_from_url");
  // An import path names code already installed here: nothing is fetched.
  if (text(url).find("://") == std::string::npos) co_return co_await load(url);
  nb::object sources = setting("ALLOWED_IMPL_SOURCES");
  nb::object entry = matching_source(source_location(url), sources);
  if (entry.is_none()) entry = matching_source(url, sources);
  if (entry.is_none()) {
    refuse("Refusing to load the implementation of skill '" + text(skill_name) + "' from '" + text(url) +
           "': its source is not allowed (ALLOWED_IMPL_SOURCES of " + std::string(kModule) +
           ", or VEXOR_ALLOWED_IMPL_SOURCES; none are allowed by default)");
  }
  nb::object pinned = is_dict(sources) ? get(sources, entry) : nb::object(nb::none());
  // With a pinned digest the loader checks the fetched code before it runs it.
  if (pinned.is_none()) co_return co_await load(url);
  co_return co_await load(url, nb::arg("sha256") = pinned);
}

}  // namespace skill_runner_unit
