// Reads refine_references.txt (written by refine_references.py): records
// of a name followed by numbers, kept in file order per name.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace marrowfin_test {

// The values stay as text, since the type wanted differs by record; num() and as() convert them at
// the point of use.
struct RefineReferences {
  std::map<std::string, std::vector<std::vector<std::string>>> records;
  bool loaded = false;

  // An unknown name yields a shared empty list instead of inserting one as std::map would. It is
  // static so that the returned reference stays valid.
  const std::vector<std::vector<std::string>>& operator[](const std::string& name) const {
    static const std::vector<std::vector<std::string>> none;
    auto it = records.find(name);
    return it == records.end() ? none : it->second;
  }
};

// The file is read once, on the first call. If it can't be opened the loop never runs, leaving
// records empty and loaded false, which a caller can check.
inline const RefineReferences& refine_references() {
  static const RefineReferences refs = [] {
    RefineReferences r;
    std::ifstream in(std::string(MARROWFIN_GENERATED_DIR) + "/refine_references.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name, token;
      fields >> name;
      std::vector<std::string> values;
      while (fields >> token) values.push_back(token);
      // Lines with the same name add up: "a 1 2" and then "a 3" give {{1, 2}, {3}} under "a".
      r.records[name].push_back(std::move(values));
      r.loaded = true;
    }
    return r;
  }();
  return refs;
}

// Integers don't pass through double, which would round values above 2^53. Text that doesn't start
// with a number throws.
template <class T>
T num(const std::string& text) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(std::stoull(text));
  else
    return static_cast<T>(std::stod(text));
}

// Converts from index `from` to the end, so leading fields of another type can be skipped: {"5",
// "7", "9"} from 1 gives 7, 9. A start past the end gives an empty vector.
template <class T>
std::vector<T> as(const std::vector<std::string>& v, size_t from = 0) {
  std::vector<T> out;
  for (size_t i = from; i < v.size(); ++i) out.push_back(num<T>(v[i]));
  return out;
}

}  // namespace marrowfin_test
