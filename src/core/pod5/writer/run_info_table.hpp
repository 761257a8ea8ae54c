// The run-information table of a written POD5 file: one row per run info, in
// the order added.
#pragma once

#include <memory>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/type.h>

#include "core/pod5/run_info.hpp"
#include "core/pod5/writer/table_conventions.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// The 20 fields, non-nullable, without schema metadata.
std::shared_ptr<arrow::Schema> run_info_table_schema();

// The whole table as IPC file bytes: the schema alone when `run_infos` is
// empty, else one record batch. Errors: Pod5Error::Arrow.
Result<std::shared_ptr<arrow::Buffer>> build_run_info_table(const std::vector<RunInfo>& run_infos,
                                                           const TableIdentity& identity);

}  // namespace marrowfin
