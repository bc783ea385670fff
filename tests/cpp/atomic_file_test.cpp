// Temporary files left by killed saves: the next save of the same target
// removes those whose process is gone and nothing else (a live process's
// temporary file, this process's own, another target's, names that only
// look alike).
#include "base/atomic_file.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace korrin {
namespace {

// A child process that waits until it is released, so that its process id
// names a live process other than this one.
class LiveChild {
 public:
  LiveChild() {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {  // waits for the parent to close its end, then leaves
      ::close(fds[1]);
      char byte;
      while (::read(fds[0], &byte, 1) < 0) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release_ = fds[1];
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  ~LiveChild() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// The id of a process that has come and gone: forked, exited and reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<void> save_text(const std::string& path, std::string_view text) {
  const std::string_view chunks[] = {text};
  return replace_file_with_chunks(path, chunks);
}

TEST(AtomicFileTest, SaveRemovesOnlyTheTemporariesOfGoneProcesses) {
  TempDir dir;
  LiveChild live;
  ASSERT_GT(live.pid(), 0);
  const std::string gone = std::to_string(gone_pid());
  ASSERT_NE(::kill(std::stoi(gone), 0), 0) << "the reaped child's id is in use again";
  const std::string alive = std::to_string(live.pid());
  const std::string self = std::to_string(::getpid());

  struct Row {
    const char* what;
    std::string name;
    bool removed;
  };
  const Row rows[] = {
      {"a killed save of the target", ".model.korrin-" + gone + "-0-12345.tmp", true},
      {"another killed save of it", ".model.korrin-" + gone + "-7-1.tmp", true},
      {"a live process's save", ".model.korrin-" + alive + "-0-12345.tmp", false},
      {"this process's own", ".model.korrin-" + self + "-99-1.tmp", false},
      {"a killed save of another target", ".model.bin.korrin-" + gone + "-0-1.tmp", false},
      {"no .tmp ending", ".model.korrin-" + gone + "-0-1.tmq", false},
      {"no process id", ".model.korrin--0-1.tmp", false},
      {"a process id with a letter", ".model.korrin-12a-0-1.tmp", false},
      {"process id 0", ".model.korrin-0-0-1.tmp", false},
      {"a process id of ten digits", ".model.korrin-1234567890-0-1.tmp", false},
      {"no dash after the id", ".model.korrin-" + gone + ".tmp", false},
      {"a user's file", "model.korrin-" + gone + "-0-1.tmp", false},
  };
  for (const Row& row : rows) dir.write(row.name, "left behind");
  dir.write("model", "old");

  ASSERT_TRUE(save_text(dir.file("model"), "new").ok());
  EXPECT_EQ(read_all(dir.file("model")), "new");
  const std::vector<std::string> entries = dir.entries();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const bool present =
        std::find(entries.begin(), entries.end(), row.name) != entries.end();
    EXPECT_EQ(present, !row.removed) << row.name;
    if (present) {
      EXPECT_EQ(read_all(dir.file(row.name)), "left behind");
    }
  }
  // Nothing of the save itself is left: the entries are the rows kept and
  // the target.
  size_t kept = 0;
  for (const Row& row : rows) kept += row.removed ? 0 : 1;
  EXPECT_EQ(entries.size(), kept + 1);
}

TEST(AtomicFileTest, StaleTemporariesGoOnlyWithASaveOfTheirTarget) {
  TempDir dir;
  const std::string gone = std::to_string(gone_pid());
  const std::string stale = ".a.korrin-" + gone + "-0-1.tmp";
  dir.write(stale, "left behind");

  // A save of another target, and a refused save of this one, leave it.
  ASSERT_TRUE(save_text(dir.file("b"), "b").ok());
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{stale, "b"}));
  EXPECT_FALSE(save_text(dir.file("a") + std::string(1, '\0'), "a").ok());
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{stale, "b"}));

  // A save through a relative path names the same directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const Result<void> saved = save_text("a", "a");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace korrin
