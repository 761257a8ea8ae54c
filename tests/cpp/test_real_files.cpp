/*
 * Checks the POD5 reader against real files in two ways: fixed values spot-checked in two sample
 * files, and full decodes compared with text records prepared beforehand. In the full comparison
 * each file is opened once, then flattened into an ordered list of lines that must equal the
 * expected list exactly. Rows can be decoded by binding a view to a batch or directly from the
 * batch, and both routes have to give the same text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/reads_batches.hpp"
#include "core/pod5/reads_table.hpp"
#include "record_text.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<FileReader> open_or_fail(const std::string& path) {
  auto fr = FileReader::open(path);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. Callers get null on failure and must ASSERT on it before dereferencing.
  EXPECT_TRUE(fr) << path << ": " << fr.error().message();
  return fr ? *fr : nullptr;
}

// Every row of every batch, by one route and alias mode, as record lines.
std::vector<std::string> decoded_lines(const FileReader& f, bool bound_route, bool alias_mode) {
  std::vector<std::string> lines;
  auto count = read_batch_count(f);
  // A failure at file, batch or bind level discards the lines gathered so far and returns one
  // error line, so the mismatch shows the cause. A row that fails only adds its own error line,
  // and the loop goes on.
  if (!count) return {"error " + count.error().message()};
  lines.push_back("batches " + std::to_string(*count));
  for (uint64_t b = 0; b < *count; ++b) {
    auto batch = reads_batch(f, b);
    if (!batch) return {"error " + batch.error().message()};
    lines.push_back("batch " + std::to_string(b) + " " + std::to_string((*batch)->num_rows()));
    // Stays empty on the by-name route; it is dereferenced below only when bound_route is true.
    std::optional<ReadsBatchView> view;
    if (bound_route) {
      auto bound = ReadsBatchView::bind(*batch, b, alias_mode, f.run_lookup());
      if (!bound) return {"error " + bound.error().message()};
      view = std::move(*bound);
    }
    // Row indexes restart at 0 in each batch.
    for (int64_t row = 0; row < (*batch)->num_rows(); ++row) {
      auto r = bound_route ? view->read_data(row)
                           : decode_read_row(**batch, b, row, alias_mode, f.run_lookup());
      lines.push_back(r ? record_text::of(*r) : "error " + r.error().message());
    }
  }
  // Run records come after all batches, and the expected files must keep that order.
  for (const auto& info : f.run_infos()) lines.push_back(record_text::of(info));
  return lines;
}

}  // namespace

TEST(RealFiles, KnownValues) {
  std::string dir = MARROWFIN_TESTDATA_DIR;
  if (!fs::exists(dir + "/converted_2020.pod5")) GTEST_SKIP() << "no sample files beside the repository";
  auto old = open_or_fail(dir + "/converted_2020.pod5");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->footer().software, "Python API");
  // Fatal, since the next line takes a reference to element 0.
  ASSERT_EQ(old->run_infos().size(), 1u);
  const RunInfo& ri = old->run_infos()[0];
  EXPECT_EQ(ri.acquisition_id, "bfdfd1d840e2acaf5c061241fd9b8e5c3cfe729f");
  EXPECT_EQ(ri.adc_max, 2047);
  EXPECT_EQ(ri.adc_min, 0);
  EXPECT_EQ(ri.sample_rate, 4000);
  EXPECT_EQ(ri.flow_cell_id, "PAF25452");
  EXPECT_EQ(ri.context_tags.at("sequencing_kit"), "sqk-lsk109");
  EXPECT_EQ(ri.tracking_id.size(), 30u);
  EXPECT_EQ(*read_batch_count(*old), 1u);
  auto batch = reads_batch(*old, 0);
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)->num_rows(), 10);
  auto view = ReadsBatchView::bind(*batch, 0, false, old->run_lookup());
  ASSERT_TRUE(view);
  auto first = view->read_data(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->read_id.to_string(), "0035aaf9-a746-4bbd-97c4-390ddc27c756");
  EXPECT_EQ(first->read_number, 13875u);
  EXPECT_EQ(first->start_sample, 335760788u);
  EXPECT_EQ(first->channel, 1960u);
  EXPECT_EQ(first->num_samples, 14567u);
  // Exact comparison works here because -237 is representable as a float.
  EXPECT_EQ(first->calibration_offset, -237.0f);
  EXPECT_EQ(first->pore_type_text(), "not_set");
  EXPECT_EQ(first->signal_rows, std::vector<uint64_t>{0});

  auto recent = open_or_fail(dir + "/minknow_22_12.pod5");
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->run_infos().at(0).adc_min, -4096);
  EXPECT_EQ(recent->run_infos().at(0).system_type, "GridION Mk1");
  auto row = decode_read_row(**reads_batch(*recent, 0), 0, 0, true, recent->run_lookup());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->end_reason, EndReason::SignalPositive);
  EXPECT_EQ(row->channel, 229u);
  EXPECT_EQ(row->well, 3);
  EXPECT_EQ(row->num_minknow_events, 2695u);
  EXPECT_EQ(row->num_reads_since_mux_change, 365u);
}

// Files listed in the generated directory (tests/cpp/gen_fixtures.py): every
// row by both routes, in both alias modes, and every run-information record
// equal what pyarrow reads from the same embedded tables.
TEST(RealFiles, EveryRecordMatchesPyarrow) {
  fs::path dir = MARROWFIN_GENERATED_DIR;
  std::vector<fs::path> expected_files;
  // directory_iterator throws on a missing directory; skipping it leaves the list empty, so the
  // assertion below fails with its hint instead.
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".expected") expected_files.push_back(e.path());
  ASSERT_GE(expected_files.size(), 2u)
      << "no expected records in " << dir << "; run tests/cpp/gen_fixtures.py first (make test-cpp does)";
  for (const auto& file : expected_files) {
    std::ifstream in(file);
    std::string first;
    std::getline(in, first);
    // rfind with position 0 matches only a prefix. For "path /x/a.pod5", substr(5) below then
    // yields "/x/a.pod5".
    ASSERT_EQ(first.rfind("path ", 0), 0u) << file;
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);) expected.push_back(line);
    auto fr = open_or_fail(first.substr(5));
    ASSERT_TRUE(fr);
    // Four decodes per file share one expected list, so neither route nor alias mode may change
    // the text.
    for (bool bound_route : {true, false})
      for (bool alias_mode : {false, true})
        EXPECT_EQ(decoded_lines(*fr, bound_route, alias_mode), expected)
            << file << (bound_route ? " bound" : " by name") << (alias_mode ? " alias" : "");
  }
}
