#include "vexor/private_dir.hpp"

#include "vexor/errors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vexor::private_dir::create_unique_dir;
using vexor::private_dir::ensure_private_root;

namespace {

class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "private_dir_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { fs::remove_all(tmp_); }
  fs::path tmp_;
};

std::string refusal(const std::string& path) {
  try {
    ensure_private_root(path);
  } catch (const vexor::Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(PrivateDir, CreatesRootWithParentsAsOwnerOnly) {
  fs::path root = tmp_ / "a" / "b" / "ckpt";
  ensure_private_root(root.string() + "/");
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ensure_private_root(root.string());  // an existing own directory is fine
}

TEST_F(PrivateDir, RefusesSymlinkAndFile) {
  fs::create_directory(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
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
  EXPECT_EQ(create_unique_dir(root, "policy_checkpoint_7"), root + "/policy_checkpoint_7");
  EXPECT_EQ(create_unique_dir(root, "policy_checkpoint_7"), root + "/policy_checkpoint_7_1");
  EXPECT_EQ(create_unique_dir(root + "/", "policy_checkpoint_7"), root + "/policy_checkpoint_7_2");
  EXPECT_TRUE(fs::is_directory(root + "/policy_checkpoint_7_2"));
  EXPECT_THROW(create_unique_dir(root + "/missing", "x"), vexor::Error);
}
