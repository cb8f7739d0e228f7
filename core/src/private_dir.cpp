#include "vexor/private_dir.hpp"

#include "vexor/errors.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vexor::private_dir {

namespace {

std::string os_error(const std::string& what, const std::string& path, int err) {
  return what + " '" + path + "': " + std::strerror(err);
}

// mkdir -p of every parent of `path` (not `path` itself).
void make_parents(const std::string& path) {
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string parent = path.substr(0, pos);
    if (parent.empty() || parent.back() == '/') continue;
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
      throw_runtime_error(os_error("Cannot create directory", parent, errno));
    }
  }
}

std::string trimmed(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

void ensure_private_root(const std::string& given) {
  if (given.empty()) throw_runtime_error("The checkpoint root is an empty path");
  const std::string path = trimmed(given);
  make_parents(path);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw_runtime_error(os_error("Cannot create checkpoint root", path, errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw_runtime_error(os_error("Cannot inspect checkpoint root", path, errno));
  if (S_ISLNK(st.st_mode)) {
    throw_runtime_error("Refusing checkpoint root '" + path +
                        "': it is a symbolic link; use a real directory owned by this user");
  }
  if (!S_ISDIR(st.st_mode)) throw_runtime_error("Refusing checkpoint root '" + path + "': it is not a directory");
  if (st.st_uid != ::geteuid()) {
    throw_runtime_error("Refusing checkpoint root '" + path + "': it is owned by another user (uid " +
                        std::to_string(st.st_uid) + ", this process runs as uid " + std::to_string(::geteuid()) +
                        ")");
  }
}

std::string create_unique_dir(const std::string& root, const std::string& name) {
  const std::string base = (!root.empty() && root.back() == '/') ? root + name : root + "/" + name;
  std::string candidate = base;
  for (unsigned long suffix = 1;; ++suffix) {
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) throw_runtime_error(os_error("Cannot create checkpoint directory", candidate, errno));
    candidate = base + "_" + std::to_string(suffix);
  }
}

}  // namespace vexor::private_dir
