/*
 * Lists the classes and functions that module start-up publishes, as tables built on first call
 * and returned by reference. Start-up walks each table in order, so an entry's place also sets its
 * place in __all__. Class entries name a getter that runs only when start-up calls it, so building
 * a table builds no class.
 */
#include "python/module_items.hpp"

#include "python/anchored/anchored_reads.hpp"
#include "python/dataset/dataset_reader.hpp"
#include "python/reader/reader.hpp"
#include "python/records/read_data.hpp"
#include "python/records/run_info.hpp"
#include "python/signal/kmer_table.hpp"
#include "python/signal/refine.hpp"
#include "python/signal/statistics.hpp"
#include "python/writer/writer.hpp"

namespace marrowfin::py {

const std::vector<ClassItem>& class_items() {
  static const std::vector<ClassItem> items = {
      {"Reader", reader_type},
      {"DatasetReader", dataset_reader_type},
      {"ReadData", read_data_type},
      {"RunInfo", run_info_type},
      {"Writer", writer_type},
  };
  return items;
}

const std::vector<FunctionItem>& function_items() {
  // The definition functions are called while the table is built. A Python function keeps a
  // pointer to its PyMethodDef rather than a copy, so each definition must outlive the function
  // made from it.
  static const std::vector<FunctionItem> items = {
      {create_run_info_def()},
  };
  return items;
}

const std::vector<ClassItem>& signal_class_items() {
  static const std::vector<ClassItem> items = {
      {"KmerTable", kmer_table_type},
  };
  return items;
}

const std::vector<FunctionItem>& signal_function_items() {
  static const std::vector<FunctionItem> items = {
      {mad_normalize_def()},
      {normalize_signal_def()},
      {refine_signal_map_def()},
      {span_statistics_def()},
      {span_statistics_batch_def()},
  };
  return items;
}

const std::vector<ClassItem>& anchored_class_items() {
  static const std::vector<ClassItem> items = {
      {"AnchoredReads", anchored_reads_type},
  };
  return items;
}

}  // namespace marrowfin::py
