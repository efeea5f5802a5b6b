// Tags in the extended attribute, the dates that can and cannot be applied, the lock and the file tests.
#include "platform/FileAttributes.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A temporary directory made by mkdtemp and removed with all its contents on destruction; if
// mkdtemp fails, mPath stays empty and nothing is removed.
class Folder {
 public:
  Folder() {
    char name[] = "/tmp/talvoren-attributes-XXXXXX";
    if (mkdtemp(name) != nullptr) mPath = name;
  }
  ~Folder() {
    if (!mPath.empty()) std::filesystem::remove_all(mPath);
  }
  // Writes a one-byte file first and sets the mode afterwards, so a mode without write permission,
  // such as 0100, cannot block the write, and the process umask does not change the final mode.
  std::string file(const std::string& name, mode_t mode = 0644) const {
    const std::string path = mPath + "/" + name;
    std::ofstream(path) << "x";
    ::chmod(path.c_str(), mode);
    return path;
  }
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

TEST(FileAttributes, TagsAreOneCommaSeparatedAttributeThatIsReplacedOrRemoved) {
  Folder folder;
  const std::string path = folder.file("a.dng");
  EXPECT_TRUE(FileTags(path).empty());
  ASSERT_TRUE(SetFileTags(path, {"sky", "Zürich", "two words"}));
  char value[64] = {};
  // Reads the raw attribute; passing one byte less than the buffer keeps a zero at the end, and a
  // negative size (no attribute) gives an empty string.
  const ssize_t size = ::getxattr(path.c_str(), "user.xdg.tags", value, sizeof value - 1);
  EXPECT_EQ(std::string(value, size > 0 ? static_cast<size_t>(size) : 0), "sky,Zürich,two words");
  EXPECT_EQ(FileTags(path), (std::vector<std::string>{"sky", "Zürich", "two words"}));
  ASSERT_TRUE(SetFileTags(path, {"sea"}));
  EXPECT_EQ(FileTags(path), std::vector<std::string>{"sea"});
  ASSERT_TRUE(SetFileTags(path, {}));
  // Setting no tags removes the attribute, so getxattr fails instead of returning an empty value.
  EXPECT_LT(::getxattr(path.c_str(), "user.xdg.tags", nullptr, 0), 0);
  EXPECT_TRUE(SetFileTags(path, {}));  // nothing left to remove
  EXPECT_FALSE(SetFileTags(folder.path() + "/missing", {"sky"}));
  EXPECT_FALSE(SetFileTags("", {"sky"}));
}

TEST(FileAttributes, OnlyTheModificationTimeCanBeApplied) {
  Folder folder;
  const std::string path = folder.file("a.dng");
  FileDates dates;
  ASSERT_TRUE(ReadFileDates(path, &dates));
  ASSERT_TRUE(dates.modification.has_value());
  const timespec original = *dates.modification;

  FileDates creationOnly;
  creationOnly.creation = timespec{1000000000, 0};
  // Only a creation date is given, so the modification time must stay unchanged while the call
  // still reports success.
  EXPECT_TRUE(SetFileDates(path, creationOnly));
  ASSERT_TRUE(ReadFileDates(path, &dates));
  EXPECT_EQ(dates.modification->tv_sec, original.tv_sec);
  EXPECT_EQ(dates.modification->tv_nsec, original.tv_nsec);

  FileDates both;
  both.creation = timespec{1000000000, 0};
  both.modification = timespec{1234567890, 250};
  EXPECT_TRUE(SetFileDates(path, both));
  ASSERT_TRUE(ReadFileDates(path, &dates));
  EXPECT_EQ(dates.modification->tv_sec, 1234567890);
  EXPECT_EQ(dates.modification->tv_nsec, 250);

  EXPECT_FALSE(ReadFileDates(folder.path() + "/missing", &dates));
  // A failed read leaves modification empty, even though the read before it had set it.
  EXPECT_FALSE(dates.modification.has_value());
  EXPECT_FALSE(SetFileDates(folder.path() + "/missing", both));
}

TEST(FileAttributes, TheExecutableTestWantsARegularFileWithExecutePermission) {
  Folder folder;
  struct Case {
    std::string path;
    bool executable;
  };
  // Execute permission for the owner alone (0100) is enough, while the folder fails the test
  // because it is not a regular file.
  const Case cases[] = {
      {folder.file("tool", 0755), true},    {folder.file("owner-only", 0100), true},
      {folder.file("plain", 0644), false},  {folder.path(), false},
      {folder.path() + "/missing", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsExecutableFile(c.path), c.executable) << c.path;
  EXPECT_TRUE(IsReadableFile(folder.file("r", 0644)));
  EXPECT_FALSE(IsReadableFile(folder.path() + "/missing"));
  EXPECT_FALSE(IsReadableFile(""));
}

TEST(FileAttributes, TheLockClearsTheWriteBitsOnly) {
  Folder folder;
  const std::string path = folder.file("a.dng", 06775);
  ASSERT_TRUE(LockFile(path));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // 06775 is setuid, setgid and rwxrwxr-x; clearing the three write bits gives 06555 and keeps the
  // special bits.
  EXPECT_EQ(info.st_mode & 07777, 06555u);
  EXPECT_FALSE(LockFile(folder.path() + "/missing"));
}

}  // namespace
