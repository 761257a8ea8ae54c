/*
 * Reads a k-mer level table leniently in one streamed pass: a line without a usable level is
 * tallied and reading goes on, while a failed read, an overlong line or invalid UTF-8 ends the
 * load. The last line taken decides k, so lines of other lengths can be judged only after the
 * loop. The tally travels with the result, and the warning text is made from it on request.
 */
#include "core/signal/resquiggle/kmer_levels.hpp"

#include <map>

#include <fmt/format.h>

#include "core/signal/resquiggle/kmer_table.hpp"
#include "core/util/error.hpp"
#include "core/util/fd.hpp"
#include "core/util/float_text.hpp"
#include "core/util/line_reader.hpp"
#include "core/util/unicode_upper.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {

void LineTally::add(uint64_t line) {
  if (count++ == 0) first = line;
}

void LineTally::add(const LineTally& more) {
  // An empty tally has first 0, which would otherwise win as the smallest line number.
  if (more.count == 0) return;
  if (count == 0 || more.first < first) first = more.first;
  count += more.count;
}

GeneralResult<KmerLevels> load_kmer_levels(const std::string& path) {
  const std::string shown = utf8::replace_invalid(path);
  // The open does not wait, so that a FIFO named like a table cannot hang
  // the load.
  auto fd = open_for_streaming(path);
  if (!fd)
    return std::unexpected(
        GeneralError(fmt::format("cannot open kmer table {}: {}", shown, fd.error().message()), fd.error()));
  // Opened once and read once, so that a pipe works: the first bytes decide
  // whether it is gzip, never the file name.
  LineReader lines(std::move(*fd), false, path);
  if (auto detected = lines.detect_gzip(); !detected) return std::unexpected(detected.error());
  KmerLevels out;
  // Lines of A, C, G, T k-mers by length: which of them are usable is known
  // only once the last line has fixed k.
  std::map<size_t, LineTally> acgt_by_length;
  std::string line;
  for (uint64_t number = 1;; ++number) {
    auto got = lines.next_line(line, kMaxKmerLineBytes);
    if (!got) return std::unexpected(got.error());
    if (*got == LineReader::Line::End) break;
    if (*got == LineReader::Line::TooLong)
      return std::unexpected(GeneralError(
          fmt::format("kmer table {} line {} is longer than {} bytes", shown, number, kMaxKmerLineBytes)));
    if (!utf8::valid(line))
      return std::unexpected(GeneralError(fmt::format("kmer table {} line {}: not valid UTF-8", shown, number)));
    const std::string_view text = utf8::trim(line);
    if (text.empty() || text.front() == '#') continue;

    std::string_view kmer, level;
    const size_t tab = text.find('\t');
    // One tab anywhere selects tab splitting, so spaces then stay inside the fields; columns after
    // the second are ignored.
    if (tab != std::string_view::npos) {
      kmer = text.substr(0, tab);
      const size_t next = text.find('\t', tab + 1);
      level = text.substr(tab + 1, next == std::string_view::npos ? std::string_view::npos : next - tab - 1);
    } else {
      auto fields = utf8::split_white_space(text);
      if (fields.size() < 2) {
        out.unusable.add(number);
        continue;
      }
      kmer = fields[0];
      level = fields[1];
    }
    auto value = parse_f64(level);
    if (!value) {
      out.unusable.add(number);
      continue;
    }
    std::string key = utf8::to_upper(kmer);
    // Overwritten by every line taken, even one whose k-mer has other letters.
    out.k = static_cast<uint32_t>(utf8::code_point_count(key));
    if (upper_acgt(key))
      acgt_by_length[key.size()].add(number);
    else
      out.unusable.add(number);
    // Keys are upper-cased, so "acg" and "ACG" share one entry and the later line's level stays.
    out.levels.insert_or_assign(std::move(key), *value);
  }
  if (out.levels.empty()) return std::unexpected(GeneralError(fmt::format("no parseable kmer levels in {}", shown)));
  // Lines with other letters were tallied in the loop, so none is counted twice. Two 5-mer lines
  // followed by a 9-mer line leave k = 9 and add both 5-mer lines here.
  for (const auto& [length, lines] : acgt_by_length)
    if (length != out.k) out.unusable.add(lines);
  return out;
}

std::optional<std::string> unusable_lines_warning(const std::string& path, const KmerLevels& loaded) {
  const LineTally& lines = loaded.unusable;
  if (lines.count == 0) return std::nullopt;
  const std::string which = lines.count == 1 ? fmt::format("1 unusable line (line {})", lines.first)
                                             : fmt::format("{} unusable lines (the first is line {})",
                                                           lines.count, lines.first);
  return fmt::format("{}: skipped {}; a usable line holds a {}-mer of A, C, G and T and a decimal level",
                     utf8::replace_invalid(path), which, loaded.k);
}

}  // namespace marrowfin
