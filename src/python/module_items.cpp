#include "python/module_items.hpp"

#include "python/dataset_reader.hpp"

namespace marrowfin::py {

const std::vector<ClassItem>& class_items() {
  static const std::vector<ClassItem> items = {
      {"DatasetReader", dataset_reader_type},
  };
  return items;
}

const std::vector<FunctionItem>& function_items() {
  static const std::vector<FunctionItem> items = {};
  return items;
}

}  // namespace marrowfin::py
