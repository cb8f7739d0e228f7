// Private directories for checkpoints.
//
// Checkpoint roots often live in a shared /tmp. A process that reuses a root
// another local user created first would write checkpoints into a directory
// that user controls, and skill nodes later unpickle what they find there. So
// a root is created with mode 0700, and an existing one is used only when it
// is a real directory (not a symbolic link) owned by the effective user.
// Readers apply the same rule to a root and to everything they restore from
// it, and also refuse what group or others may write: restoring unpickles, so
// whoever can change a file can run code in the reader.
#pragma once

#include <string>

namespace vexor::private_dir {

// Creates `path` (missing parents with the usual mode, the directory itself
// with mode 0700), or checks the existing one. Throws vexor::Error (runtime)
// with a full sentence naming the path when it is a symbolic link, not a
// directory, owned by another user, or cannot be created.
void ensure_private_root(const std::string& path);

// Checks, creating and changing nothing, the root `root` and the entry at
// `relative` below it ("a/b", or empty for the root itself): the root, every
// entry on the way down and, when the last one is a directory, everything
// inside it must be owned by the effective user, not writable by group or
// others, and no symbolic link; `relative` may hold no "." or ".." part.
// Throws vexor::Error (runtime) with a full sentence naming the offending
// path otherwise.
void check_private_tree(const std::string& root, const std::string& relative);

// Creates a new directory `name` inside `root`, with mode 0700, and returns
// its path (root + "/" + name). When that name is taken, "_1", "_2", ... is
// appended until a free name is found: an existing directory is never
// reused. Throws vexor::Error (runtime) when the directory cannot be created.
std::string create_unique_dir(const std::string& root, const std::string& name);

// Takes write access for group and others away from `dir` and everything
// inside it, following no symbolic link. A writer calls it after a library
// filled the directory: files made under a umask such as 002 would
// otherwise be refused by every reader. Throws vexor::Error (runtime) when
// an entry cannot be read or changed.
void seal_tree(const std::string& dir);

// Flushes to the disk every file inside `dir` (following no symbolic link),
// then every directory, `dir` itself last: a rename that follows cannot make
// visible a folder whose contents a crash could still lose. Throws
// vexor::Error (runtime) naming the entry when a flush fails (a full disk
// may only show here).
void sync_tree(const std::string& dir);

// Flushes the directory `dir` itself (not what it holds): after a rename
// inside it, the new name is on the disk. Throws vexor::Error (runtime).
void sync_dir(const std::string& dir);

// Puts the file `staged` in the place of `target` (same directory): flushes
// it, renames it over `target` (an earlier file of that name is replaced in
// one step) and flushes the directory. A reader sees the earlier file or
// the whole new one, never a part. Throws vexor::Error (runtime) naming the
// path; `staged` is then left for the caller to remove.
void replace_file(const std::string& staged, const std::string& target);

// Removes `path` and everything inside it, following no symbolic link;
// entries already gone are no error. Never throws: it is the clean-up of a
// failed write, which must not hide that failure.
void remove_tree(const std::string& path) noexcept;

}  // namespace vexor::private_dir
