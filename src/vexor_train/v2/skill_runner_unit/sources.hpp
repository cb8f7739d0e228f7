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
//   ALLOWED_IMPL_SOURCES        {URL prefix: SHA-256 hex or None} for code
//                               loaded in-process (VEXOR_ALLOWED_IMPL_SOURCES,
//                               entries "URL" or "URL#sha256=HEX")
// A prefix ending in "/" admits every URL below it; any other entry admits
// exactly that URL.
#pragma once

#include "unit.hpp"

namespace skill_runner_unit {

// The location a plug-in reference is fetched from: the text before "#"
// (which names the class).
nb::object source_location(nb::handle url);
// The allow-list entry that admits `url`, or None.
nb::object matching_source(nb::handle url, nb::handle entries);

// Where a model location leads.
struct CheckpointPlan {
  bool download = false;
  nb::object local_path;  // the trusted local checkpoint (when not a download)
};
// Decides how `location` may be loaded; raises PermissionError (untrusted
// local path, source not allowed) or FileNotFoundError (neither a local
// checkpoint nor a download URL) naming the setting to change.
CheckpointPlan plan_checkpoint(nb::handle location);
// Whether `path` lies inside one of the trusted roots (after resolving links).
bool under_trusted_root(nb::handle path);

// plugin_util.load_from_url for an allow-listed source; where the setting
// pins a digest for the source, the loader runs the code only if it matches.
Task<nb::object> load_allowed_implementation(nb::object url, nb::object skill_name);

}  // namespace skill_runner_unit
