// The one rule for files from outside: a regular file opens (links followed) as an ordinary blocking
// descriptor closed on exec; anything else is refused at once with its reason, a FIFO without a writer
// included (opening it the ordinary way would wait for a writer for good).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/OutsideFile.h"
#include "support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;

TEST(OutsideFile, OnlyRegularFilesOpen) {
  ScratchFolder folder;
  std::ofstream(folder.file("photo.ORF")) << "raw bytes";
  std::ofstream(folder.file("empty.ORF"));
  ASSERT_EQ(::mkfifo(folder.file("fifo.ORF").c_str(), 0600), 0);
  fs::create_directory(folder.file("folder.ORF"));
  fs::create_symlink(folder.file("photo.ORF"), folder.file("link.ORF"));
  fs::create_symlink(folder.file("fifo.ORF"), folder.file("link-to-fifo.ORF"));
  fs::create_symlink(folder.file("gone.ORF"), folder.file("dangling.ORF"));
  // A listening socket where a file is expected.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = folder.file("socket.ORF");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(sock, 1), 0);

  struct Case {
    std::string path;
    std::string content;  // what a file that opens holds
    std::string why;      // the reason of a refusal; empty when it opens
  };
  const Case cases[] = {
      {folder.file("photo.ORF"), "raw bytes", ""},
      {folder.file("empty.ORF"), "", ""},
      {folder.file("link.ORF"), "raw bytes", ""},
      {folder.file("fifo.ORF"), "", kNotRegularFile},
      {folder.file("link-to-fifo.ORF"), "", kNotRegularFile},
      {folder.file("folder.ORF"), "", kNotRegularFile},
      {socketPath, "", kNotRegularFile},
      {"/dev/null", "", kNotRegularFile},
      {"/dev/zero", "", kNotRegularFile},
      {folder.file("dangling.ORF"), "", "no such file or directory"},
      {folder.file("missing.ORF"), "", "no such file or directory"},
      {"", "", "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why = "untouched";
    const bool regular = IsRegularOutsideFile(c.path.c_str(), &why);
    EXPECT_EQ(regular, c.why.empty());
    if (!regular) {
      EXPECT_EQ(why, c.why);
    }

    why = "untouched";
    const int fd = OpenOutsideFile(c.path.c_str(), &why);
    if (!c.why.empty()) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(why, c.why);
      EXPECT_EQ(errno, c.why == kNotRegularFile ? EINVAL : ENOENT);
      why.clear();
      EXPECT_EQ(OpenOutsideFileStream(c.path.c_str(), &why), nullptr);
      EXPECT_EQ(why, c.why);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(why, "untouched") << "no reason for a file that opens";
    // An ordinary descriptor: reads wait as usual, and no program started later inherits it.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    std::string content(64, '\0');
    const ssize_t n = ::read(fd, content.data(), content.size());
    ::close(fd);
    ASSERT_GE(n, 0);
    EXPECT_EQ(content.substr(0, static_cast<size_t>(n)), c.content);

    FILE* stream = OpenOutsideFileStream(c.path.c_str(), nullptr);
    ASSERT_NE(stream, nullptr);
    char buffer[64] = {};
    const size_t got = std::fread(buffer, 1, sizeof buffer, stream);
    std::fclose(stream);
    EXPECT_EQ(std::string(buffer, got), c.content);
  }
  ::close(sock);
}

// A whole file, one over the cap, one refused, one that cannot be opened and one whose read fails are five
// different answers; a read error in particular is never the end of the data.
TEST(OutsideFile, ReadsAWholeFileUpToTheCapAndTellsAReadErrorFromItsEnd) {
  using Outcome = OutsideFileContents::Outcome;
  ScratchFolder folder;
  const std::string big(40000, 'x');  // more than one read's buffer
  std::ofstream(folder.file("big.xmp")) << big;
  std::ofstream(folder.file("empty.xmp"));
  ASSERT_EQ(::mkfifo(folder.file("fifo.xmp").c_str(), 0600), 0);

  struct Case {
    std::string path;
    size_t cap;
    Outcome outcome;
    std::string bytes;
    int error;
    std::string why;
  };
  const Case cases[] = {
      {folder.file("big.xmp"), big.size() + 1, Outcome::kWhole, big, 0, ""},
      {folder.file("big.xmp"), big.size(), Outcome::kWhole, big, 0, ""},
      {folder.file("big.xmp"), big.size() - 1, Outcome::kOverCap, big.substr(0, big.size() - 1), 0, ""},
      {folder.file("big.xmp"), 10, Outcome::kOverCap, big.substr(0, 10), 0, ""},
      {folder.file("big.xmp"), 0, Outcome::kOverCap, "", 0, ""},
      {folder.file("empty.xmp"), 0, Outcome::kWhole, "", 0, ""},
      {folder.file("missing.xmp"), 100, Outcome::kCannotOpen, "", ENOENT, "no such file or directory"},
      {folder.file("fifo.xmp"), 100, Outcome::kNotRegularFile, "", 0, kNotRegularFile},
      {"/dev/zero", 100, Outcome::kNotRegularFile, "", 0, kNotRegularFile},
      // A regular file whose first read fails as a failing device's does: address 0 is never mapped.
      {"/proc/self/mem", 100, Outcome::kReadError, "", EIO, "input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " up to " + std::to_string(c.cap));
    const OutsideFileContents contents = ReadOutsideFile(c.path.c_str(), c.cap);
    EXPECT_EQ(contents.outcome, c.outcome);
    EXPECT_EQ(contents.whole(), c.outcome == Outcome::kWhole);
    EXPECT_EQ(contents.bytes, c.bytes);
    EXPECT_EQ(contents.error, c.error);
    EXPECT_EQ(contents.why, c.why);
  }
}

}  // namespace
