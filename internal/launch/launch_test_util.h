// Temporary folders, files and small programs for the launcher's tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <glob.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <cstdlib>
#include <optional>
#include <vector>

#include "gtest/gtest.h"

namespace mirefold::launch::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "launch_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// HOME pointed at a folder of the test's own while it lives. A login shell started by a test
// then reads no start-up files of the account that runs the tests: theirs may do anything (a
// version manager's rehash, for one, waits up to a minute on a lock a killed shell left).
class ScopedHome {
 public:
  ScopedHome() {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

inline void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// A program of our own, written as a POSIX shell script.
inline void writeProgram(const std::string& path, std::string_view body) {
  writeFile(path, "#!/bin/sh\n" + std::string(body), 0755);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path below root, relative to it.
inline std::set<std::string> listTree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// The shell line a fake program uses to append its arguments to record: the count, then each
// argument, every field NUL-terminated, so that any byte survives.
inline std::string recordArgs(const std::string& record) {
  return "printf '%s\\0' \"$#\" \"$@\" >> '" + record + "'\n";
}

// The runs recordArgs appended, each as its argument list.
inline std::vector<std::vector<std::string>> argvRecords(const std::string& data) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      fields.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<std::vector<std::string>> runs;
  for (size_t i = 0; i < fields.size();) {
    size_t n = std::stoul(fields[i++]);
    runs.emplace_back(fields.begin() + static_cast<long>(i), fields.begin() + static_cast<long>(i + n));
    i += n;
  }
  return runs;
}

// The platform's pattern expansion, as the file search uses it.
inline std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

}  // namespace mirefold::launch::testing
