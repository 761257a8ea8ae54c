#include "python/module_items.hpp"

#include "python/read_data.hpp"

namespace marrowfin::py {

const std::vector<ClassItem>& class_items() {
  static const std::vector<ClassItem> items = {
      {"ReadData", read_data_type},
  };
  return items;
}

const std::vector<FunctionItem>& function_items() {
  static const std::vector<FunctionItem> items = {
  };
  return items;
}

}  // namespace marrowfin::py
