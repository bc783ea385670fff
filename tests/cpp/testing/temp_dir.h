// Test-only helper: a fresh temporary directory for tests that read and write
// real files.
//
// Each TempDir makes its own directory under the system's temporary directory
// ($TMPDIR, else /tmp) and removes it, with everything in it, when it goes out
// of scope, so tests leave nothing behind and never see each other's files.
// Header-only; it reports a directory it cannot make as a test failure.
#ifndef KORRIN_TESTS_CPP_REFERENCE_TEMP_DIR_H_
#define KORRIN_TESTS_CPP_REFERENCE_TEMP_DIR_H_

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace korrin {

// Not copyable: the directory is removed exactly once, by its owner.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korrin_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // The directory's path, without a trailing slash.
  const std::string& path() const { return path_; }

  // The path of `name` inside the directory; nothing is created.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `content` byte for byte to the file `name` in the directory,
  // replacing it if present, and returns its path.
  std::string write(std::string_view name, std::string_view content) const {
    const std::string path = file(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The names of the directory's entries, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

}  // namespace korrin

#endif  // KORRIN_TESTS_CPP_REFERENCE_TEMP_DIR_H_
