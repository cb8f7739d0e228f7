/*
 * Creates, checks, flushes and removes checkpoint directories that only their owner may write to.
 * On the writing side, ensure_private_root prepares the root, create_unique_dir claims a new
 * directory in it, seal_tree takes away write access for group and others, and sync_tree and
 * replace_file bring the data to disk. On the reading side, check_private_tree refuses a path if
 * an entry on it or below it breaks the rules. Entries are examined with lstat, so a symbolic link
 * is seen as a link and not as its target. Failures are thrown with the path and the system's
 * reason, except in remove_tree, which stays silent.
 */
#include "vexor/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vexor/errors.hpp"

namespace vexor::private_dir {

namespace {

std::string os_error(const std::string& what, const std::string& path, int err) {
  return what + " '" + path + "': " + std::strerror(err);
}

// mkdir -p of every parent of `path` (not `path` itself).
void make_parents(const std::string& path) {
  // The search starts at 1 to pass over a leading slash: "/a/b/c" creates "/a" and "/a/b". An
  // existing parent is fine, and a doubled slash yields a prefix ending in '/', which is skipped.
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string parent = path.substr(0, pos);
    if (parent.empty() || parent.back() == '/') continue;
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
      throw_runtime_error(os_error("Cannot create directory", parent, errno));
    }
  }
}

// A trailing slash would make lstat resolve a symbolic link to its directory and hide the link
// from the checks. The path "/" is kept whole.
std::string trimmed(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The symlink and owner rule every checkpoint root is held to; `st` is the
// lstat of `path`.
void require_own_real_entry(const std::string& path, const struct stat& st, const char* what) {
  if (S_ISLNK(st.st_mode)) {
    throw_runtime_error("Refusing " + std::string(what) + " '" + path +
                        "': it is a symbolic link; use a real directory owned by this user");
  }
  // The effective user is compared, so a process running as root also refuses entries of other
  // users.
  if (st.st_uid != ::geteuid()) {
    throw_runtime_error("Refusing " + std::string(what) + " '" + path +
                        "': it is owned by another user (uid " + std::to_string(st.st_uid) +
                        ", this process runs as uid " + std::to_string(::geteuid()) + ")");
  }
}

// The reader's rule for one entry: the root's rule, and no write access for
// group or others.
struct stat require_private_entry(const std::string& path, const char* what) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw_runtime_error(os_error("Cannot inspect " + std::string(what), path, errno));
  require_own_real_entry(path, st, what);
  // Only write bits count; being readable by others is accepted. Mode 0775 is refused as writable
  // by its group, 0777 as writable by others.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw_runtime_error("Refusing " + std::string(what) + " '" + path + "': it is writable by " +
                        ((st.st_mode & S_IWOTH) ? "others" : "its group") + " (mode " + mode + ")");
  }
  // Callers use the returned stat to tell directories from files without a second lstat.
  return st;
}

// Every entry inside the directory `dir`, depth first, by the reader's rule.
// Entries are never followed through links, so the walk stays inside `dir`.
void require_private_contents(const std::string& dir) {
  // An explicit stack replaces recursion, so deep trees do not use up the call stack. The caller
  // has to check `dir` itself, as only the entries inside it are examined here.
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    DIR* handle = ::opendir(current.c_str());
    if (!handle) throw_runtime_error(os_error("Cannot read checkpoint directory", current, errno));
    std::vector<std::string> children;
    while (const dirent* entry = ::readdir(handle)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") children.push_back(current + "/" + name);
    }
    ::closedir(handle);
    // The names are gathered and the handle closed before this loop, because the check may throw
    // and would otherwise leak the open directory.
    for (std::string& child : children) {
      struct stat st = require_private_entry(child, "checkpoint file");
      if (S_ISDIR(st.st_mode)) pending.push_back(std::move(child));
    }
  }
}

}  // namespace

// Checks from the root downwards, one path part at a time, then everything below the last part.
// For root "/c" and relative "runs/7" that is "/c", "/c/runs", "/c/runs/7" and the contents of the
// last; other entries in "/c/runs" are not looked at. An empty `relative` checks the whole root.
void check_private_tree(const std::string& given_root, const std::string& relative) {
  if (given_root.empty()) throw_runtime_error("The checkpoint root is an empty path");
  std::string path = trimmed(given_root);
  struct stat st = require_private_entry(path, "checkpoint root");
  if (!S_ISDIR(st.st_mode))
    throw_runtime_error("Refusing checkpoint root '" + path + "': it is not a directory");
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    start = end + 1;
    // Empty parts come from leading, doubled or trailing slashes, so "/x" still means "x" below
    // the root.
    if (part.empty()) continue;
    // A ".." part would step out of the tree whose entries have been checked.
    if (part == "." || part == "..") {
      throw_runtime_error("Refusing checkpoint path '" + relative + "' below '" + path + "': it holds a '" +
                          part + "' part");
    }
    path += "/" + part;
    st = require_private_entry(path, "checkpoint");
  }
  if (S_ISDIR(st.st_mode)) require_private_contents(path);
}

void ensure_private_root(const std::string& given) {
  if (given.empty()) throw_runtime_error("The checkpoint root is an empty path");
  const std::string path = trimmed(given);
  make_parents(path);
  // EEXIST is accepted so that repeated calls work; an existing root keeps its mode and is judged
  // by the checks that follow.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw_runtime_error(os_error("Cannot create checkpoint root", path, errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw_runtime_error(os_error("Cannot inspect checkpoint root", path, errno));
  // A link is let through here so that require_own_real_entry can report it with its more exact
  // message.
  if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
    throw_runtime_error("Refusing checkpoint root '" + path + "': it is not a directory");
  }
  require_own_real_entry(path, st, "checkpoint root");
}

std::string create_unique_dir(const std::string& root, const std::string& name) {
  const std::string base = (!root.empty() && root.back() == '/') ? root + name : root + "/" + name;
  std::string candidate = base;
  // mkdir either creates the directory or fails with EEXIST in one step, so two processes cannot
  // both claim a name. If "run" and "run_1" exist, the result is "run_2". The root must already
  // exist, since other errors throw.
  for (unsigned long suffix = 1;; ++suffix) {
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST)
      throw_runtime_error(os_error("Cannot create checkpoint directory", candidate, errno));
    candidate = base + "_" + std::to_string(suffix);
  }
}

void seal_tree(const std::string& dir) {
  std::vector<std::string> pending{trimmed(dir)};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0)
      throw_runtime_error(os_error("Cannot inspect checkpoint entry", current, errno));
    // chmod follows links and would change the target, which may lie outside the tree.
    if (S_ISLNK(st.st_mode)) continue;
    // Only the two write bits are cleared and the rest of the mode stays: 0775 becomes 0755, 0666
    // becomes 0644. Entries without those bits are not touched.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) &&
        ::chmod(current.c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0) {
      throw_runtime_error(os_error("Cannot restrict checkpoint entry", current, errno));
    }
    if (!S_ISDIR(st.st_mode)) continue;
    DIR* handle = ::opendir(current.c_str());
    if (!handle) throw_runtime_error(os_error("Cannot read checkpoint directory", current, errno));
    while (const dirent* entry = ::readdir(handle)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") pending.push_back(current + "/" + name);
    }
    ::closedir(handle);
  }
}

namespace {

// Returns full paths and closes the directory first, so callers can descend or delete without a
// handle open at each level.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) throw_runtime_error(os_error("Cannot read checkpoint directory", dir, errno));
  while (const dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(dir + "/" + name);
  }
  ::closedir(handle);
  return names;
}

void sync_entry(const std::string& path, bool directory) {
  // O_NOFOLLOW makes the open fail if the last path component is a link, and O_DIRECTORY if it is
  // not a directory.
  int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_runtime_error(os_error("Cannot open checkpoint entry", path, errno));
  // errno is saved at once because close may overwrite it.
  int failed = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (failed) throw_runtime_error(os_error("Cannot flush checkpoint entry", path, failed));
}

}  // namespace

void sync_tree(const std::string& dir) {
  // Depth first, so that each directory is flushed after what it holds.
  std::vector<std::pair<std::string, bool>> order;  // (path, visited)
  order.emplace_back(trimmed(dir), false);
  while (!order.empty()) {
    // This has to be a copy, as pop_back destroys the element.
    auto [current, visited] = order.back();
    order.pop_back();
    if (visited) {
      sync_entry(current, true);
      continue;
    }
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0)
      throw_runtime_error(os_error("Cannot inspect checkpoint entry", current, errno));
    if (S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) {
      // Other kinds are passed over; opening a FIFO for reading, for example, would block until a
      // writer appears.
      if (S_ISREG(st.st_mode)) sync_entry(current, false);
      continue;
    }
    // The directory goes back on the stack marked as visited, beneath its entries, so it comes up
    // again only after all of them are done.
    order.emplace_back(current, true);
    for (std::string& inner : entries_of(current)) order.emplace_back(std::move(inner), false);
  }
}

void sync_dir(const std::string& dir) { sync_entry(dir.empty() ? std::string(".") : dir, true); }

void replace_file(const std::string& staged, const std::string& target) {
  // The content must reach the disk before the rename; otherwise a crash could leave the target
  // name on a file whose data was never written.
  sync_entry(staged, false);
  if (::rename(staged.c_str(), target.c_str()) != 0)
    throw_runtime_error(os_error("Cannot rename " + staged + " to", target, errno));
  std::string::size_type slash = target.rfind('/');
  // Flushing the parent makes the rename itself durable: "/a/b" flushes "/a", "/b" flushes "/" and
  // a bare "b" flushes ".". If this throws, the target has already been replaced.
  sync_dir(slash == std::string::npos ? std::string(".") : target.substr(0, slash == 0 ? 1 : slash));
}

// Best effort: a missing path, a failed rmdir or a failed unlink is not reported. Each recursive
// call catches its own exceptions, so one unreadable subdirectory does not stop the removal of its
// siblings. Links are unlinked, never followed.
void remove_tree(const std::string& path) noexcept {
  try {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      // Entries go first because rmdir only removes an empty directory.
      for (const std::string& inner : entries_of(path)) remove_tree(inner);
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  } catch (...) {
  }
}

}  // namespace vexor::private_dir
