// Covered by tests/cpp/corpus_file_test.cpp (saving a corpus: replacement,
// failures part-way, permission bits, symbolic links, FIFOs and devices).
#include "base/atomic_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/buffered_io.h"
#include "base/file_descriptor.h"
#include "base/interruptible_io.h"

namespace korrin {
namespace {

// The file a save through `path` reaches: symbolic links are followed to
// their final target, whose status is recorded when it exists.
struct SaveTarget {
  std::string path;
  bool exists = false;
  struct stat status {};
};

Result<SaveTarget> resolve_save_target(std::string path) {
  // The kernel's own limit on links followed in one lookup.
  constexpr int kMaxLinkHops = 40;
  SaveTarget target;
  for (int hops = 0;; ++hops) {
    if (::lstat(path.c_str(), &target.status) != 0) {
      if (errno != ENOENT) return os_error(errno);
      target.path = std::move(path);
      target.exists = false;
      return target;
    }
    if (!S_ISLNK(target.status.st_mode)) {
      target.path = std::move(path);
      target.exists = true;
      return target;
    }
    if (hops == kMaxLinkHops) return os_error(ELOOP);
    std::string link(static_cast<size_t>(target.status.st_size) + 1, '\0');
    ssize_t len;
    while (true) {
      len = ::readlink(path.c_str(), link.data(), link.size());
      if (len < 0) return os_error(errno);
      if (static_cast<size_t>(len) < link.size()) break;
      link.resize(link.size() * 2);  // the link grew since lstat
    }
    link.resize(static_cast<size_t>(len));
    if (link.starts_with('/')) {
      path = std::move(link);
    } else {
      const size_t slash = path.rfind('/');
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
    }
  }
}

// The directory part of `target` (with its slash) and the start of the
// name every temporary file for it has: "." + its base name (cut to leave
// room below NAME_MAX) + ".korrin-", then "{pid}-{counter}-{stamp}.tmp".
std::pair<std::string, std::string> temp_prefix(const std::string& target) {
  const size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = target.substr(dir.size()).substr(0, 180);
  return {std::move(dir), "." + base + ".korrin-"};
}

// Removes the temporary files for `target` that a process killed while
// saving (kill -9) left behind: those whose process id names no running
// process.  A
// temporary file of a live process, this one's included, is never
// touched.  Best effort: a directory that cannot be read is left as it is.
// ASSUMES the processes saving into one directory run on this machine.
void remove_stale_temps(const std::string& target) {
  const auto [dir, prefix] = temp_prefix(target);
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - 4) != ".tmp") {
      continue;
    }
    const std::string_view rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) continue;
    pid_t pid = 0;
    bool digits = true;
    for (const char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9') digits = false;
      pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0 || pid == self) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to know
    ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

// Creates a temporary file beside `target` with O_EXCL and a fresh name,
// storing the name in `*name`.  `mode` is passed to open(2), so the umask
// applies to it.  On failure returns an invalid descriptor and sets `*err`.
FileDescriptor create_temp_beside(const std::string& target, mode_t mode,
                                  std::string* name, int* err) {
  static std::atomic<uint64_t> counter{0};
  const auto [dir, prefix] = temp_prefix(target);
  *err = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t stamp = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    *name = dir + prefix + std::to_string(::getpid()) + "-" +
            std::to_string(counter.fetch_add(1)) + "-" +
            std::to_string(stamp % 1000000007) + ".tmp";
    const int fd = open_retrying(name->c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return FileDescriptor(fd);
    *err = errno;
    if (*err != EEXIST) break;
  }
  return FileDescriptor();
}

// Opens `path` itself for writing, truncating it: used for targets that are
// not regular files and where no temporary file can be made.
Result<void> write_in_place(const std::string& path, ContentWriter write_contents,
                            const Interrupt& interrupt) {
  KORRIN_ASSIGN_OR_RETURN(FileDescriptor fd,
                          open_for_writing(path, O_CREAT | O_TRUNC, 0666, interrupt));
  KORRIN_RETURN_IF_ERROR(write_contents(fd.get()));
  return fd.close();
}

// Removes the temporary file unless the save succeeded.
class TempFileCleanup {
 public:
  explicit TempFileCleanup(std::string path) : path_(std::move(path)) {}
  TempFileCleanup(const TempFileCleanup&) = delete;
  TempFileCleanup& operator=(const TempFileCleanup&) = delete;
  ~TempFileCleanup() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

void sync_directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  FileDescriptor fd(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  // Best effort: the rename has happened; a directory that cannot be synced
  // does not make the save fail.
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

Result<void> replace_file(std::string_view path, ContentWriter write_contents,
                          Interrupt interrupt) {
  if (path.find('\0') != std::string_view::npos) return nul_in_path_error();
  // An empty path or one ending in a slash cannot name a regular file; the
  // system's own error for it comes from opening it directly.
  if (path.empty() || path.back() == '/') {
    return write_in_place(std::string(path), write_contents, interrupt);
  }

  KORRIN_ASSIGN_OR_RETURN(const SaveTarget target, resolve_save_target(std::string(path)));
  if (target.exists && !S_ISREG(target.status.st_mode)) {
    return write_in_place(target.path, write_contents, interrupt);
  }
  // The rename below needs only a writable directory, so it would replace a
  // file the caller may not write (read-only, another user's).  Refuse what
  // writing into the file would refuse, before anything is written.
  if (target.exists &&
      ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
    return os_error(errno);
  }

  remove_stale_temps(target.path);

  // An existing file's mode is copied onto the temporary file before any byte
  // is written, so the data is never more exposed than the old file was.
  std::string temp_path;
  int create_errno = 0;
  FileDescriptor fd = create_temp_beside(target.path, target.exists ? 0600 : 0666,
                                         &temp_path, &create_errno);
  if (fd.get() < 0) {
    // A directory that refuses new entries may still hold a writable file:
    // saving over it in place is what the caller could always do.
    if (target.exists &&
        (create_errno == EACCES || create_errno == EPERM || create_errno == EROFS)) {
      return write_in_place(target.path, write_contents, interrupt);
    }
    return os_error(create_errno);
  }
  TempFileCleanup cleanup(temp_path);

  if (target.exists) {
    const struct stat& st = target.status;
    // Keeping the owner needs privilege; without it the file becomes ours,
    // as any rewrite by a different user would.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      // Ignored: ownership is kept where the system allows it.
    }
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return os_error(errno);
  }

  KORRIN_RETURN_IF_ERROR(write_contents(fd.get()));
  if (::fsync(fd.get()) != 0) return os_error(errno);
  KORRIN_RETURN_IF_ERROR(fd.close());
  if (::rename(temp_path.c_str(), target.path.c_str()) != 0) return os_error(errno);
  cleanup.release();
  sync_directory_of(target.path);
  return {};
}

Result<void> replace_file_with_chunks(std::string_view path,
                                      absl::Span<const std::string_view> chunks,
                                      Interrupt interrupt) {
  return replace_file(
      path,
      [&](int fd) -> Result<void> {
        BufferedWriter writer(fd, interrupt);
        for (const std::string_view chunk : chunks) {
          KORRIN_RETURN_IF_ERROR(writer.write(chunk.data(), chunk.size()));
        }
        return writer.flush();
      },
      interrupt);
}

}  // namespace korrin
