// "--name value" command-line arguments of the load tool.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bench {

// Parses all pairs up front into a map of strings; the getters convert on request, so a malformed
// number surfaces only when its option is read. Names are stored without the leading dashes.
class Args {
 public:
  // argv[first..] as --name value pairs; throws std::invalid_argument on a stray word.
  Args(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a.rfind("--", 0) != 0 || i + 1 >= argc)
        throw std::invalid_argument("expected --name value, got " + std::string(a));
      // Takes the next word unchecked, so "--a --b" gives a the value "--b". A repeated name keeps
      // its last value.
      values_[std::string(a.substr(2))] = argv[++i];
    }
  }

  std::string text(const std::string& name, std::string fallback = {}) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  std::string required(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw std::invalid_argument("missing --" + name);
    return it->second;
  }
  // The fallback covers only an absent name; text that is no number makes std::stoll throw.
  std::int64_t integer(const std::string& name, std::int64_t fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : std::stoll(it->second);
  }
  double number(const std::string& name, double fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : std::stod(it->second);
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace bench
