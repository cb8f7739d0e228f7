// What a unit agrees to load: checkpoints only from trusted local roots or
// allow-listed download sources, implementation code only from allow-listed
// sources (and, where a digest is pinned for a source, only code with that
// SHA-256). The lists are module settings of vexor_train.v2.skill_runner_unit:
//   TRUSTED_CHECKPOINT_ROOTS    local directories whose checkpoints may be
//                               restored (VEXOR_TRUSTED_CHECKPOINT_ROOTS,
//                               ':'-separated); the download directories the
//                               process made itself are trusted as well
//   ALLOWED_CHECKPOINT_SOURCES  URL prefixes checkpoints may be downloaded
//                               from (VEXOR_ALLOWED_CHECKPOINT_SOURCES)
//   ALLOWED_DOWNLOAD_SCHEMES    URL schemes a download may use
//   MAX_DOWNLOAD_BYTES          bound on the bytes a download fetches and,
//                               apart, on the bytes its archive unpacks to
//                               (VEXOR_MAX_DOWNLOAD_BYTES; 4 GiB)
//   DOWNLOAD_DEADLINE_S         bound on the seconds one download takes,
//                               unpacking included (VEXOR_DOWNLOAD_DEADLINE_S;
//                               600)
//   ALLOWED_IMPL_SOURCES        {URL prefix: SHA-256 hex or None} for code
//                               loaded in-process (VEXOR_ALLOWED_IMPL_SOURCES,
//                               entries "URL" or "URL#sha256=HEX")
// URLs are compared parsed, never as text: scheme, user, host, port (the
// scheme's default when none is given) and the percent-decoded path segments.
// An entry whose path ends in "/" admits every URL below it; any other entry
// admits exactly that URL. A URL with a "." or ".." segment (also
// percent-encoded, or hidden in an encoded "/") is refused outright: a server
// resolves it to a place no entry names.
#pragma once

#include "unit.hpp"

namespace skill_runner_unit {

// The allow-list entry that admits `url`, or None. PermissionError for a URL
// with a dot segment; `setting` names the list in that message.
nb::object matching_source(nb::handle url, nb::handle entries, const char* setting);

// Where a model location leads.
struct CheckpointPlan {
  bool download = false;
  nb::object local_path;  // the trusted local checkpoint (when not a download)
};
// Decides how `location` may be loaded; raises PermissionError (untrusted
// local path, source not allowed) or FileNotFoundError (neither a local
// checkpoint nor a download URL) naming the setting to change. A local
// checkpoint must lie inside a trusted root, named without ".." and without
// a link from the root down, and the root and the checkpoint must be the
// user's own and writable by no one else.
CheckpointPlan plan_checkpoint(nb::handle location);

// plugin_util.load_from_url for an allow-listed source; where the setting
// pins a digest for the source, the loader runs the code only if it matches.
Task<nb::object> load_allowed_implementation(nb::object url, nb::object skill_name);

}  // namespace skill_runner_unit
