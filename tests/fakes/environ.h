// The environment of a program a test starts: this process's own, with the changes given
// ("NAME=value"; "NAME=" empties) put in place of the entries they name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace mirefold::fakes {

inline std::vector<std::string> EnvironWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& c : changes) replaced = replaced || entry.starts_with(c.substr(0, c.find('=') + 1));
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

}  // namespace mirefold::fakes
