// The allow-lists of what a unit loads (see sources.hpp).
#include "sources.hpp"

#include <optional>
#include <vector>

#include "vexor/errors.hpp"
#include "vexor/private_dir.hpp"

namespace skill_runner_unit {

using namespace vexor::bind;

namespace {

// Declared noreturn, so callers need no return or else branch after a refusal.
[[noreturn]] void refuse(const std::string& message) { raise(PyExc_PermissionError, message); }

// Read from the module at each call, so a list replaced at run time counts from the next check on.
nb::object setting(const char* name) { return module().attr(name); }

// The cast to unsigned char is required: std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ------------------------------------------------------------------ URLs ----

// A URL as the allow-lists compare it.
struct UrlKey {
  std::string scheme, user, host;
  // -1 stands for a port that is neither given nor known from the scheme.
  long port = -1;
  std::vector<std::string> segments;  // percent-decoded, empty ones dropped
  bool below = false;                 // the path ends in "/"
  std::string query, fragment;
  bool dot_segment = false;
};

// Makes an absent part equal to an empty one, so a URL without credentials gets the user key ":".
std::string optional_text(nb::handle v) { return v.is_none() ? std::string() : text(v); }

// The parsed form of `url`, or nothing when it cannot be parsed (a port that
// is no number, say): such a URL matches no entry.
std::optional<UrlKey> url_key(nb::handle url) {
  nb::object parts;
  long port = -1;
  // Reading the port belongs inside the guard, because urllib checks it only on access; a port
  // beyond 65535 fails there too.
  bool parsed = guarded(
      [&] {
        parts = late("urllib.parse", "urlsplit")(as_str(url));
        nb::object p = parts.attr("port");  // ValueError for a port that is no number
        if (!p.is_none()) port = nb::cast<long>(p);
        return true;
      },
      [](const std::string&) { return false; });
  if (!parsed) return std::nullopt;
  UrlKey key;
  key.scheme = lower(text(parts.attr("scheme")));
  key.user = optional_text(parts.attr("username")) + ":" + optional_text(parts.attr("password"));
  // urllib returns the hostname in lower case, so the host comparison ignores case.
  key.host = optional_text(parts.attr("hostname"));
  if (port < 0) port = key.scheme == "https" ? 443 : key.scheme == "http" ? 80 : -1;
  key.port = port;
  key.query = text(parts.attr("query"));
  key.fragment = text(parts.attr("fragment"));
  std::string path = text(parts.attr("path"));
  // Taken from the raw path, because the loop below drops empty segments and with them the trace
  // of a final slash: "/a/b/" and "/a/b" both give the segments a and b.
  key.below = !path.empty() && path.back() == '/';
  nb::object unquote = late("urllib.parse", "unquote");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string raw = path.substr(start, end - start);
    start = end + 1;
    if (raw.empty()) continue;
    // Decoding follows the split, so an encoded slash cannot shift segment borders: "a%2Fb"
    // becomes the single segment "a/b" and is flagged, as is "%2e%2e", which decodes to "..".
    std::string segment = text(unquote(nb::str(raw.c_str(), raw.size())));
    if (segment == "." || segment == ".." || segment.find('/') != std::string::npos ||
        segment.find('\\') != std::string::npos) {
      key.dot_segment = true;
    }
    key.segments.push_back(std::move(segment));
  }
  return key;
}

bool admits(const UrlKey& entry, const UrlKey& url) {
  if (entry.dot_segment) return false;
  if (entry.scheme != url.scheme || entry.user != url.user || entry.host != url.host ||
      entry.port != url.port) {
    return false;
  }
  if (entry.below) {
    if (url.segments.size() <= entry.segments.size()) return false;
    for (std::size_t i = 0; i < entry.segments.size(); ++i) {
      if (entry.segments[i] != url.segments[i]) return false;
    }
    return true;
  }
  return entry.segments == url.segments && !url.below && entry.query == url.query &&
         (entry.fragment.empty() || entry.fragment == url.fragment);
}

// ------------------------------------------------------ local checkpoints ----

bool has_dot_dot(const std::string& path) {
  // Only a whole component counts: "/r/../x" is caught, "/r/..x" is not.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

std::string roots_note() {
  return std::string(" (TRUSTED_CHECKPOINT_ROOTS of ") + kModule + " = " +
         py_repr(setting("TRUSTED_CHECKPOINT_ROOTS")) + ")";
}

// The root and the checkpoint below it pass the writers' rule for private
// checkpoint directories; the location is named as given, so a link on the
// way is seen, not resolved.
void require_trusted_local(nb::handle location) {
  std::string given = text(location);
  // Must look at the path as given, because abspath below folds ".." away by text alone, which can
  // name another place than the file system would reach through a link.
  if (has_dot_dot(given)) {
    refuse("Refusing to load checkpoint '" + given + "': its path holds a '..' part" + roots_note());
  }
  nb::object abspath = late("os.path", "abspath");
  std::string path = text(abspath(location));
  nb::list roots = as_list(setting("TRUSTED_CHECKPOINT_ROOTS"));
  // The download directories this process made hold what it fetched from
  // allowed sources.
  for (nb::handle own : as_list(setting("_download_dirs"))) roots.append(own);
  for (nb::handle root : roots) {
    nb::object root_text = as_str(root);
    // abspath turns an empty string into the current directory, so an empty entry would otherwise
    // make that directory a root.
    if (!truthy(root_text)) continue;
    std::string base = text(abspath(root_text));
    std::string relative;
    if (path == base) {
      relative.clear();
    } else {
      // The closing slash keeps the root "/data/ck" from matching "/data/ck2/a.pt"; for
      // "/data/ck/run/a.pt" the relative part is "run/a.pt". The root "/" already ends in one.
      std::string prefix = base.back() == '/' ? base : base + "/";
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      relative = path.substr(prefix.size());
    }
    // The first root that contains the path decides: if its check fails the load is refused, and
    // later roots are not tried.
    try {
      vexor::private_dir::check_private_tree(base, relative);
    } catch (const vexor::Error& e) {
      refuse("Refusing to load checkpoint '" + given + "': " + e.what() + roots_note());
    }
    return;
  }
  refuse("Refusing to load checkpoint '" + given + "': it is not inside a trusted checkpoint root" +
         roots_note());
}

}  // namespace

nb::object matching_source(nb::handle url, nb::handle entries, const char* setting_name) {
  std::optional<UrlKey> key = url_key(url);
  // Comes before the look at `entries`, so such a URL is refused even when the list is None.
  if (key && key->dot_segment) {
    refuse("Refusing to fetch '" + text(url) + "': its path holds a '.' or '..' segment, which no entry of " +
           setting_name + " can admit");
  }
  if (entries.is_none() || !key) return nb::none();
  // A dict contributes its keys. The first admitting entry in order wins and is returned itself,
  // so the caller can look up what is stored under it.
  nb::object keys =
      is_dict(entries) ? nb::object(checked<nb::dict>(entries, setting_name).keys()) : nb::borrow(entries);
  for (nb::handle entry : keys) {
    std::optional<UrlKey> allowed = url_key(entry);
    if (allowed && admits(*allowed, *key)) return nb::borrow(entry);
  }
  return nb::none();
}

CheckpointPlan plan_checkpoint(nb::handle location) {
  CheckpointPlan plan;
  nb::object os_path = late("os", "path");
  // lexists also reports a dangling link, so that goes to the trust check as a local path instead
  // of being read as a URL.
  if (truthy(os_path.attr("lexists")(location))) {
    require_trusted_local(location);
    plan.local_path = nb::borrow(location);
    return plan;
  }
  nb::object parts = late("urllib.parse", "urlsplit")(location);
  std::string scheme = lower(text(parts.attr("scheme")));
  bool scheme_ok = false;
  for (nb::handle s : setting("ALLOWED_DOWNLOAD_SCHEMES")) scheme_ok = scheme_ok || lower(text(s)) == scheme;
  // A download needs an allowed scheme and a host. A mistyped path such as "ck/a.pt" has no
  // scheme, so it is reported as not found, not as forbidden.
  if (scheme.empty() || !scheme_ok || text(parts.attr("netloc")).empty()) {
    raise(PyExc_FileNotFoundError,
          "Checkpoint location '" + text(location) +
              "' does not exist locally and is not a download URL (allowed schemes: " +
              py_repr(setting("ALLOWED_DOWNLOAD_SCHEMES")) + ")");
  }
  if (matching_source(location, setting("ALLOWED_CHECKPOINT_SOURCES"), "ALLOWED_CHECKPOINT_SOURCES")
          .is_none()) {
    refuse("Refusing to download checkpoint from '" + text(location) +
           "': its source is not allowed (ALLOWED_CHECKPOINT_SOURCES of " + kModule + " = " +
           py_repr(setting("ALLOWED_CHECKPOINT_SOURCES")) + ")");
  }
  // local_path stays unset here; the caller has to test `download` first.
  plan.download = true;
  return plan;
}

Task<nb::object> load_allowed_implementation(nb::object url, nb::object skill_name) {
  nb::object load = late("vexor_core.utils.plugin_util", "load_from_url");
  // An import path names code already installed here: nothing is fetched.
  if (text(url).find("://") == std::string::npos) co_return co_await load(url);
  nb::object sources = setting("ALLOWED_IMPL_SOURCES");
  nb::object entry = matching_source(url, sources, "ALLOWED_IMPL_SOURCES");
  if (entry.is_none()) {
    refuse("Refusing to load the implementation of skill '" + text(skill_name) + "' from '" + text(url) +
           "': its source is not allowed (ALLOWED_IMPL_SOURCES of " + std::string(kModule) +
           ", or VEXOR_ALLOWED_IMPL_SOURCES; none are allowed by default)");
  }
  // Looked up by the matching entry, not by the URL, so the digest of an entry ending in "/"
  // applies to each URL it admits. A list that is no dict pins nothing.
  nb::object pinned = is_dict(sources) ? get(sources, entry) : nb::object(nb::none());
  // With a pinned digest the loader checks the fetched code before it runs it.
  if (pinned.is_none()) co_return co_await load(url);
  co_return co_await load(url, nb::arg("sha256") = pinned);
}

}  // namespace skill_runner_unit
