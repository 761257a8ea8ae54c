/*
 * Checks what the library's errors say and what can be got back out of them. A Pod5Error wraps one
 * err:: value: message() gives the wording for users, describe() the variant with its fields,
 * source() an underlying I/O or Arrow error, and is<>() or as<>() the value itself. in_file() ties
 * an error to a path, and context() on a GeneralError wraps it in an outer message while keeping
 * the inner ones as causes. One further test passes a string through Arrow to show that both sides
 * agree on its layout.
 */
#include <gtest/gtest.h>

#include <arrow/status.h>

#include "core/util/error.hpp"
#include "core/util/general_error.hpp"
#include "core/util/read_id.hpp"

using namespace marrowfin;

TEST(Pod5Error, MessagesFillFieldsInTemplateOrder) {
  // The parser takes 32 bare hex digits in upper case as well as the dashed form; messages print
  // either one in lower case with dashes.
  ReadId a = *parse_read_id("0123456789ABCDEF0123456789ABCDEF");
  ReadId b = *parse_read_id("ffffffff-0000-0000-0000-000000000001");
  EXPECT_EQ(Pod5Error(err::ReadNotFound{a}).message(),
            "Read ID not found: 01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(Pod5Error(err::BatchIndexOutOfBounds{7, 3}).message(), "Batch index 7 out of bounds (max: 3)");
  EXPECT_EQ(
      Pod5Error(err::SidecarRowOutOfBounds{a, 2, 9, 5}).message(),
      "read index for 01234567-89ab-cdef-0123-456789abcdef points at row 9 of batch 2, which has 5 rows; "
      "the .p5s does not describe this file's reads \u2014 rebuild it with `Reader.build_index()`");
  // The ids go in as a, then b, but the text names b first: it is the owner of the row, and a is
  // the read it was expected to belong to.
  EXPECT_EQ(Pod5Error(err::SignalReadIdMismatch{"f.pod5", a, b, 4}).message(),
            "signal row 4 of f.pod5 belongs to read ffffffff-0000-0000-0000-000000000001, not "
            "01234567-89ab-cdef-0123-456789abcdef; the signal row locator does not describe this file");
  EXPECT_EQ(Pod5Error(err::InvalidField{"channel", "Expected X"}).message(),
            "Invalid field data: channel: Expected X");
  EXPECT_EQ(Pod5Error(err::DictionaryValueNotFound{"v", "d"}).message(),
            "Dictionary value not found: v not in predefined d dictionary");
}

TEST(Pod5Error, SourceOnlyForIoAndArrow) {
  Pod5Error io(err::Io{IoError::from_errno(ENOENT)});
  auto src = io.source();
  ASSERT_TRUE(std::holds_alternative<const IoError*>(src));
  const IoError* e = std::get<const IoError*>(src);
  EXPECT_EQ(io.message(), "I/O error: " + e->message());
  EXPECT_EQ(e->message(), "[Errno 2] No such file or directory");
  // This error also carries an IoError, yet source() reports none: its text is already part of the
  // message.
  Pod5Error zstd(err::Zstd{IoError::made(IoError::Kind::Other, "x")});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(zstd.source()));
  EXPECT_EQ(zstd.message(), "ZSTD error: x");
}

TEST(Pod5Error, DescriptionNamesTheVariantAndFields) {
  EXPECT_EQ(Pod5Error(err::BatchIndexOutOfBounds{7, 3}).describe(),
            "BatchIndexOutOfBounds { index: 7, max: 3 }");
  // A single unnamed field is shown in parentheses, named fields in braces, and a variant without
  // fields as its bare name.
  EXPECT_EQ(Pod5Error(err::InvalidFooter{"x"}).describe(), "InvalidFooter(\"x\")");
  EXPECT_EQ(Pod5Error(err::WriterFinalized{}).describe(), "WriterFinalized");
}

TEST(Pod5Error, InFileNamesTheFileEachKindItsOwnWay) {
  const std::string path = "runs/r\xff.pod5";  // shown with the invalid byte replaced
  // An operating-system error concerns the file, as listed (not as opened).
  Pod5Error os = in_file(err::Io{IoError::from_errno(ENOENT, "/real/r.pod5")}, path);
  // The path given to in_file() replaces the one the error was made with, and keeps its raw 0xFF
  // byte. Since the path is held there, file() stays empty.
  EXPECT_EQ(os.as<err::Io>()->error.path, path);
  EXPECT_EQ(os.as<err::Io>()->error.os_code, ENOENT);
  EXPECT_EQ(os.file(), "");
  // The library's own I/O texts and every other error start with the path.
  Pod5Error text = in_file(err::Io{IoError::made(IoError::Kind::UnexpectedEof, "cut short")}, path);
  EXPECT_EQ(text.as<err::Io>()->error.message(), "runs/r\uFFFD.pod5: cut short");
  EXPECT_EQ(in_file(err::SignatureMismatch{}, path).message(),
            "runs/r\uFFFD.pod5: File signature mismatch - file may be truncated or corrupted");
  Pod5Error state = in_file(err::InvalidState{"x"}, path);
  EXPECT_EQ(state.message(), "runs/r\uFFFD.pod5: Invalid state: x");
  // The prefix belongs to the message alone; the wrapped value keeps its own text for code that
  // inspects it.
  EXPECT_EQ(state.as<err::InvalidState>()->text, "x");
  EXPECT_EQ(state.file(), "runs/r\uFFFD.pod5");
  EXPECT_EQ(Pod5Error(err::InvalidState{"x"}).message(), "Invalid state: x");
}

TEST(Pod5Error, ReadFromOtherFileSaysWhereTheRecordCameFrom) {
  EXPECT_EQ(Pod5Error(err::ReadFromOtherFile{"/d/a.pod5", "6f1c"}).message(),
            "this ReadData was read from /d/a.pod5 (file 6f1c), not from this file; "
            "take it from this reader");
}

// The module links the libarrow of the pyarrow wheel: a std::string made on
// one side must read back intact on the other, or the C++ ABIs differ.
TEST(ArrowAbi, StatusMessageCrossesTheLibraryBoundary) {
  // At 300 characters the text is too long for the small buffer inside a std::string, so its heap
  // pointer and length have to cross the boundary too.
  std::string text(300, 'q');
  text += " tail";
  arrow::Status st = arrow::Status::Invalid(text);
  EXPECT_EQ(st.message(), text);
  EXPECT_EQ(st.ToString(), "Invalid: " + text);
}

TEST(GeneralError, KeepsTheTopMessageAndItsCauses) {
  GeneralError inner(Pod5Error(err::InvalidFooter{"x"}));
  GeneralError outer = inner.context("while loading a.pod5").context("refinement failed");
  EXPECT_EQ(outer.message(), "refinement failed");
  EXPECT_EQ(outer.chain(),
            (std::vector<std::string>{"refinement failed", "while loading a.pod5", "Invalid footer: x"}));
  // The causes run from the newest context inwards, so the original error lies two steps below the
  // outer one. The check for null must stop the test before the next line dereferences it.
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_TRUE(outer.cause()->cause()->pod5_source()->is<err::InvalidFooter>());
}
