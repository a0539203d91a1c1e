#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/wire.hpp"

using namespace tuvra;

namespace {

TEST(FilesWire, ReaderAcceptsEveryAllowedForm) {
  struct Case {
    std::string text;
    FileEvent expected;
  };
  const Case cases[] = {
      {R"({"kind":"file-offer","id":"t1","name":"a.pdf","size":12,"mime":"application/pdf"})",
       FileOffer{"t1", "a.pdf", 12, "application/pdf"}},
      // Members in any order, "kind" included; unknown members and members of
      // another variant are skipped.
      {R"({"id":"t2","kind":"file-done"})", FileDone{"t2"}},
      {R"({"id":"t2","kind":"file-done","message":"ignored","extra":{"deep":[1,2]}})", FileDone{"t2"}},
      {R"({"kind":"file-accept","id":""})", FileAccept{""}},
      {R"({"kind":"file-reject","id":"r"})", FileReject{"r"}},
      {R"({"message":"disk full","kind":"file-error","id":"e"})", FileError{"e", "disk full"}},
      // White space around the object; the full unsigned 64-bit range for size.
      {" \t\r\n{\"kind\":\"file-offer\",\"id\":\"x\",\"name\":\"\\u00e7\",\"size\":18446744073709551615,"
       "\"mime\":\"\"}\n",
       FileOffer{"x", "\xc3\xa7", 18446744073709551615ull, ""}},
      {R"({"kind":"file-offer","id":"z","name":"n","size":0,"mime":"m"})", FileOffer{"z", "n", 0, "m"}},
      // Array form: the kind, then the fields in their order.
      {R"(["file-done","abc"])", FileDone{"abc"}},
      {R"(["file-offer","i","n.txt",3,"text/plain"])", FileOffer{"i", "n.txt", 3, "text/plain"}},
      {R"(["file-error","i","why"])", FileError{"i", "why"}},
  };
  for (const auto& c : cases) {
    auto got = read_file_event(c.text);
    ASSERT_TRUE(got) << c.text << " was refused: " << got.error();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(FilesWire, ReaderRefusesDefects) {
  const std::string nested = std::string(128, '[') + std::string(128, ']');
  const std::string refused[] = {
      R"({"kind":"file-offer","id":"t","name":"a","size":1})",                // no mime
      R"({"kind":"file-offer","id":"t","name":"a","size":-1,"mime":"m"})",    // negative
      R"({"kind":"file-offer","id":"t","name":"a","size":1.5,"mime":"m"})",   // fraction
      R"({"kind":"file-offer","id":"t","name":"a","size":1e3,"mime":"m"})",   // exponent form
      R"({"kind":"file-offer","id":"t","name":"a","size":"12","mime":"m"})",  // digits as text
      R"({"kind":"file-offer","id":"t","name":"a","size":18446744073709551616,"mime":"m"})",
      R"({"kind":"File-Done","id":"t"})",                               // case matters
      R"({"kind":"file-finish","id":"t"})",                             // no such variant
      R"({"id":"t"})",                                                  // no kind
      R"({"kind":"file-done"})",                                        // no id
      R"({"kind":"file-done","id":null})",                              // null is no string
      R"({"kind":"file-done","id":7})",                                 // number for id
      R"({"kind":"file-done","id":"a","id":"b"})",                      // member twice
      R"({"kind":"file-error","id":"a"})",                              // no message
      R"({"kind":"file-done","id":"a"} x)",                             // trailing text
      R"({"kind":"file-done","id":"a"}{"kind":"file-done","id":"b"})",  // two events
      R"(["file-done"])",                                               // array too short
      R"(["file-done","a","b"])",                                       // array too long
      R"([])",
      R"("file-done")",
      "not json",
      "",
      R"({"kind":"file-done","id":"a","x":)" + nested + "}",  // 129 levels
  };
  for (const auto& text : refused) {
    auto got = read_file_event(text);
    EXPECT_FALSE(got) << text << " was read as an event";
  }
  // 128 levels are still read.
  EXPECT_TRUE(read_file_event(R"({"kind":"file-done","id":"a","x":)" + std::string(127, '[') +
                              std::string(127, ']') + "}"));
}

TEST(FilesWire, WriterIsCompactWithKindFirstAndFieldsInOrder) {
  auto offer =
      write_file_event(FileOffer{"id-1", "r\xc3\xa9sum\xc3\xa9 \"v2\"\\\n.pdf", 42, "application/pdf"});
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(
      *offer,
      "{\"kind\":\"file-offer\",\"id\":\"id-1\",\"name\":\"r\xc3\xa9sum\xc3\xa9 \\\"v2\\\"\\\\\\n.pdf\","
      "\"size\":42,\"mime\":\"application/pdf\"}");
  EXPECT_EQ(*write_file_event(FileAccept{"a"}), R"({"kind":"file-accept","id":"a"})");
  EXPECT_EQ(*write_file_event(FileReject{"a"}), R"({"kind":"file-reject","id":"a"})");
  EXPECT_EQ(*write_file_event(FileDone{"a"}), R"({"kind":"file-done","id":"a"})");
  EXPECT_EQ(*write_file_event(FileError{"a", "too-many-active"}),
            R"({"kind":"file-error","id":"a","message":"too-many-active"})");
  EXPECT_EQ(*write_file_event(FileOffer{"a", "b", 18446744073709551615ull, "c"}),
            R"({"kind":"file-offer","id":"a","name":"b","size":18446744073709551615,"mime":"c"})");
  // Text that is not UTF-8 cannot be written.
  EXPECT_FALSE(write_file_event(FileDone{"\xff"}));
}

TEST(FilesWire, ChunkHeaderIsHashAndSequenceLittleEndian) {
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);

  const std::uint8_t payload[] = {9, 8};
  auto message = write_file_chunk(fnv1a32("x"), 1, payload);
  std::uint32_t h = (0x811c9dc5u ^ 0x78u) * 0x01000193u;
  const std::vector<std::uint8_t> expected = {static_cast<std::uint8_t>(h),
                                              static_cast<std::uint8_t>(h >> 8),
                                              static_cast<std::uint8_t>(h >> 16),
                                              static_cast<std::uint8_t>(h >> 24),
                                              1,
                                              0,
                                              0,
                                              0,
                                              9,
                                              8};
  EXPECT_EQ(message, expected);

  auto read = read_file_chunk(message);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id_hash, fnv1a32("x"));
  EXPECT_EQ(read->seq, 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(read->payload.begin(), read->payload.end()),
            (std::vector<std::uint8_t>{9, 8}));

  const std::uint8_t big_seq[] = {0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01};
  auto header_only = read_file_chunk(big_seq);
  ASSERT_TRUE(header_only) << "8 bytes are a chunk with an empty payload";
  EXPECT_EQ(header_only->seq, 0x01020304u);
  EXPECT_TRUE(header_only->payload.empty());

  auto short_one = read_file_chunk(std::span(big_seq).first(7));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(), "chunk too short: 7 bytes (need ≥ 8)");
}

}  // namespace
