// The POD5 container: fixed byte strings, the footer record, and its
// FlatBuffers reader and builder.
//
// Layout written at close (S, R, D, F = table and footer lengths):
//   signature(8) marker(16) [signal table(S) pad8] marker run-info(R) pad8
//   marker [reads(D) pad8] marker "FOOTER\0\0" footer(F) F:u64 marker signature
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.hpp"

namespace marrowfin {

inline constexpr std::array<uint8_t, 8> kPod5Signature = {0x8B, 0x50, 0x4F, 0x44, 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr std::array<uint8_t, 8> kFooterMagic = {'F', 'O', 'O', 'T', 'E', 'R', 0, 0};
inline constexpr size_t kSectionMarkerSize = 16;

enum class ContentType : int16_t {
  ReadsTable = 0,
  SignalTable = 1,
  ReadIdIndex = 2,  // accepted and ignored
  OtherIndex = 3,   // accepted and ignored
  RunInfoTable = 4,
};

struct EmbeddedFile {
  uint64_t offset = 0;
  uint64_t length = 0;
  ContentType content_type = ContentType::ReadsTable;
};

// Two entries of `contents` that name one table kind.
struct RepeatedEntry {
  ContentType content_type;
  size_t first;
  size_t second;
};

// What a table kind is called in messages ("reads table", ...).
const char* content_type_name(ContentType type);

struct Footer {
  std::string file_identifier;
  std::string software;
  std::string pod5_version = "1.0.0";
  std::vector<EmbeddedFile> contents;

  // Locates and verifies the footer at the end of a whole file of `size`
  // bytes. Reads only the trailer, the footer magic and the footer bytes.
  static Result<Footer> parse(const uint8_t* file, uint64_t size);

  // Serialises a footer for the writer: version "0.3.44", scalars equal to 0
  // omitted, no file identifier and no size prefix.
  static std::vector<uint8_t> build(const ReadId& file_identifier, const std::string& software,
                                    const std::vector<EmbeddedFile>& entries);

  // The first entry of that kind, or nullptr.
  const EmbeddedFile* find(ContentType type) const;

  // The first entry naming the reads, signal or run-information table that
  // an earlier entry names already, with that earlier one; none when each
  // names its own. Entries of the two index kinds may repeat: nothing reads
  // them.
  std::optional<RepeatedEntry> repeated_table() const;
};

}  // namespace marrowfin
