/*
 * Runs the private-directory functions against real modes, owners and links below a fresh
 * temporary directory. The functions fit together: ensure_private_root makes or accepts a root,
 * create_unique_dir adds a new folder to it, seal_tree takes write access from group and others
 * after a library has written there, and check_private_tree accepts or refuses the result.
 * Refusals arrive as vexor::Error, and two helpers turn them into strings so that a test can look
 * for the reason. Tests that give entries to another user need root and are skipped otherwise.
 */
#include "vexor/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "vexor/errors.hpp"

namespace fs = std::filesystem;
using vexor::private_dir::check_private_tree;
using vexor::private_dir::create_unique_dir;
using vexor::private_dir::ensure_private_root;
using vexor::private_dir::replace_file;
using vexor::private_dir::seal_tree;

namespace {

// Gives each test its own temporary directory and deletes it afterwards, so modes and links set by
// one test do not reach another.
class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
    // path is stored only after it succeeds.
    std::string tmpl = (fs::temp_directory_path() / "private_dir_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { fs::remove_all(tmp_); }
  fs::path tmp_;
};

// An empty result means the root was accepted, so a search for a reason in it finds nothing and
// the calling test fails.
std::string refusal(const std::string& path) {
  try {
    ensure_private_root(path);
  } catch (const vexor::Error& e) {
    return e.what();
  }
  return "";
}

std::string tree_refusal(const fs::path& root, const std::string& relative) {
  try {
    check_private_tree(root.string(), relative);
  } catch (const vexor::Error& e) {
    return e.what();
  }
  return "";
}

void touch(const fs::path& file) { std::fclose(std::fopen(file.c_str(), "w")); }

}  // namespace

TEST_F(PrivateDir, CreatesRootWithParentsAsOwnerOnly) {
  fs::path root = tmp_ / "a" / "b" / "ckpt";
  // A trailing slash is accepted and missing parents are created on the way; the mode check below
  // looks at the root itself.
  ensure_private_root(root.string() + "/");
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ensure_private_root(root.string());  // an existing own directory is fine
}

TEST_F(PrivateDir, RefusesSymlinkAndFile) {
  fs::create_directory(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  // The link leads to a real directory and is refused all the same, so the check has to look at
  // the link itself rather than follow it.
  EXPECT_NE(refusal((tmp_ / "link").string()).find("is a symbolic link"), std::string::npos);
  std::FILE* f = std::fopen((tmp_ / "file").c_str(), "w");
  std::fclose(f);
  EXPECT_NE(refusal((tmp_ / "file").string()).find("is not a directory"), std::string::npos);
}

TEST_F(PrivateDir, RefusesDirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  fs::path other = tmp_ / "other";
  fs::create_directory(other);
  ASSERT_EQ(::chown(other.c_str(), 12345, 12345), 0);
  EXPECT_NE(refusal(other.string()).find("owned by another user (uid 12345"), std::string::npos);
}

TEST_F(PrivateDir, UniqueDirAddsSuffixOnlyWhenTaken) {
  std::string root = tmp_.string();
  // The plain name is used while it is free, and after that the suffix counts up from 1. The root
  // must already exist: a missing one is an error and is not created.
  EXPECT_EQ(create_unique_dir(root, "policy_checkpoint_7"), root + "/policy_checkpoint_7");
  EXPECT_EQ(create_unique_dir(root, "policy_checkpoint_7"), root + "/policy_checkpoint_7_1");
  EXPECT_EQ(create_unique_dir(root + "/", "policy_checkpoint_7"), root + "/policy_checkpoint_7_2");
  EXPECT_TRUE(fs::is_directory(root + "/policy_checkpoint_7_2"));
  EXPECT_THROW(create_unique_dir(root + "/missing", "x"), vexor::Error);
}

// A root of one's own with a checkpoint inside: what the writers make.
class PrivateTree : public PrivateDir {
 protected:
  void SetUp() override {
    // The base setup comes first because root_ is built from the tmp_ it sets.
    PrivateDir::SetUp();
    root_ = tmp_ / "root";
    fs::create_directories(root_ / "run" / "ck" / "policies");
    touch(root_ / "run" / "ck" / "policies" / "policy_state.pkl");
    // Modes are set outright because create_directories leaves them to the umask, and a
    // group-writable folder would be refused.
    for (const fs::path& p :
         {root_, root_ / "run", root_ / "run" / "ck", root_ / "run" / "ck" / "policies"}) {
      ::chmod(p.c_str(), 0700);
    }
  }
  fs::path root_;
};

TEST_F(PrivateTree, AcceptsOwnPrivateEntries) {
  EXPECT_EQ(tree_refusal(root_, "run/ck"), "");
  EXPECT_EQ(tree_refusal(root_, ""), "");
  EXPECT_EQ(tree_refusal(root_.string() + "/", "run//ck/"), "");
}

TEST_F(PrivateTree, RefusesWhatGroupOrOthersMayWrite) {
  struct Case {
    fs::path entry;
    mode_t mode;
    const char* expected;
  };
  // The cases run from the root through each folder on the path to a file inside the checkpoint,
  // so one loose entry anywhere along it must be enough for a refusal.
  const Case cases[] = {
      {root_, 0777, "checkpoint root '"},
      {root_ / "run", 0770, "writable by its group (mode 0770)"},
      {root_ / "run" / "ck", 0702, "writable by others (mode 0702)"},
      {root_ / "run" / "ck" / "policies" / "policy_state.pkl", 0646,
       "policy_state.pkl': it is writable by others"},
  };
  for (const Case& c : cases) {
    // The mode is saved here and put back after the check, so each refusal comes from that case's
    // own entry and not from an earlier one.
    struct stat before {};
    ASSERT_EQ(::stat(c.entry.c_str(), &before), 0);
    ASSERT_EQ(::chmod(c.entry.c_str(), c.mode), 0);
    EXPECT_NE(tree_refusal(root_, "run/ck").find(c.expected), std::string::npos) << c.entry;
    ::chmod(c.entry.c_str(), before.st_mode & 07777);
  }
}

TEST_F(PrivateTree, RefusesLinksAndDotParts) {
  fs::create_directory_symlink(root_, tmp_ / "root_link");
  EXPECT_NE(tree_refusal(tmp_ / "root_link", "run/ck").find("is a symbolic link"), std::string::npos);
  fs::create_directory_symlink(root_ / "run" / "ck", root_ / "run" / "alias");
  EXPECT_NE(tree_refusal(root_, "run/alias").find("alias': it is a symbolic link"), std::string::npos);
  // The target does not exist, yet the link is refused: being a link is enough, wherever it leads.
  fs::create_symlink(tmp_ / "elsewhere.pkl", root_ / "run" / "ck" / "policies" / "extra.pkl");
  EXPECT_NE(tree_refusal(root_, "run/ck").find("extra.pkl': it is a symbolic link"), std::string::npos);
  fs::remove(root_ / "run" / "ck" / "policies" / "extra.pkl");
  // Both spellings lead to run/ck, which is acceptable again now that the link is gone, so the
  // refusal is for the dot part itself.
  EXPECT_NE(tree_refusal(root_, "run/../run/ck").find("holds a '..' part"), std::string::npos);
  EXPECT_NE(tree_refusal(root_, "./run/ck").find("holds a '.' part"), std::string::npos);
  EXPECT_NE(tree_refusal(root_, "run/missing").find("Cannot inspect checkpoint"), std::string::npos);
}

TEST_F(PrivateTree, RefusesEntriesOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give an entry away";
  // A single file with a foreign owner deep in the tree is enough; the folders around it still
  // belong to the caller.
  fs::path file = root_ / "run" / "ck" / "policies" / "policy_state.pkl";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_NE(tree_refusal(root_, "run/ck").find("owned by another user (uid 65534"), std::string::npos);
}

TEST_F(PrivateTree, SealingMakesWhatAUmaskOf002LeftReadable) {
  // What a library writes under umask 002: group-writable folders and files.
  for (const fs::path& p : {root_ / "run" / "ck", root_ / "run" / "ck" / "policies"})
    ::chmod(p.c_str(), 0775);
  fs::path state = root_ / "run" / "ck" / "policies" / "policy_state.pkl";
  ::chmod(state.c_str(), 0664);
  fs::create_symlink(tmp_ / "elsewhere", root_ / "run" / "ck" / "link");
  // The tree has to be refused before sealing, or the acceptance at the end would prove nothing.
  ASSERT_NE(tree_refusal(root_, "run/ck"), "");
  seal_tree((root_ / "run" / "ck").string() + "/");
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);       // only the write bits of group and others go
  fs::remove(root_ / "run" / "ck" / "link");  // links are left alone (and refused by readers)
  EXPECT_EQ(tree_refusal(root_, "run/ck"), "");
}

TEST_F(PrivateDir, UniqueDirIsPrivateWhateverTheUmask) {
  // Under umask 002 a mkdir asking for 0777 would give 0775, so a result of 0700 shows that the
  // mode does not rest on the umask. The umask is process-wide and is put back before the checks,
  // which may leave the test early.
  mode_t old = ::umask(002);
  std::string made = create_unique_dir(tmp_.string(), "ck");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PrivateDir, ReplaceFileTakesTheEarlierFilesPlaceInOneStep) {
  // The two texts are 7 and 9 bytes long, so the size alone tells which file stands at the target.
  fs::path target = tmp_ / "skill.onnx", staged = tmp_ / ".skill.onnx.part";
  std::FILE* f = std::fopen(target.c_str(), "w");
  std::fputs("earlier", f);
  std::fclose(f);
  f = std::fopen(staged.c_str(), "w");
  std::fputs("whole new", f);
  std::fclose(f);
  replace_file(staged.string(), target.string());
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(fs::file_size(target), 9u);
  // A staged file that is not there: an error naming it, the target untouched.
  try {
    replace_file(staged.string(), target.string());
    ADD_FAILURE() << "no error";
  } catch (const vexor::Error& e) {
    EXPECT_NE(std::string(e.what()).find(staged.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(fs::file_size(target), 9u);
}
