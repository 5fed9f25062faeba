#include "reporter/wire.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace ternix {
namespace {

std::string frame_bytes(int level, const std::string& name, const std::string& text) {
  WireHeader header;
  wire_fill_header(&header, level, 1234, 1235, 1700000000123456ull, uint32_t(name.size()), text.size());
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  return bytes + name + text;
}

TEST(Wire, RoundTripsAFrameAndLeavesTheNextOne) {
  std::string stream = frame_bytes(6, "prog", "line one\nline two\n") + frame_bytes(5, "p", "");
  WireFrame frame;
  size_t consumed;
  const char* error;
  ASSERT_EQ(wire_decode(stream.data(), stream.size(), &frame, &consumed, &error), WireStatus::kFrame);
  EXPECT_EQ(frame.level, 6);
  EXPECT_EQ(frame.pid, 1234);
  EXPECT_EQ(frame.tid, 1235);
  EXPECT_EQ(frame.time_us, 1700000000123456ull);
  EXPECT_EQ(std::string(frame.name, frame.name_size), "prog");
  EXPECT_EQ(std::string(frame.text, frame.text_size), "line one\nline two\n");
  std::string rest = stream.substr(consumed);
  ASSERT_EQ(wire_decode(rest.data(), rest.size(), &frame, &consumed, &error), WireStatus::kFrame);
  EXPECT_EQ(frame.level, 5);
  EXPECT_EQ(frame.text_size, 0u);
  EXPECT_EQ(consumed, rest.size());
}

TEST(Wire, EveryStrictPrefixNeedsMore) {
  std::string stream = frame_bytes(5, "name", "some text");
  for (size_t size = 0; size < stream.size(); ++size) {
    WireFrame frame;
    size_t consumed;
    const char* error;
    EXPECT_EQ(wire_decode(stream.data(), size, &frame, &consumed, &error), WireStatus::kNeedMore) << size;
  }
}

TEST(Wire, RefusesWhatIsNotAFrameOfOursAsSoonAsItCanTell) {
  struct Case {
    const char* what;
    void (*spoil)(WireHeader*);
  };
  const Case cases[] = {
      {"bad magic", [](WireHeader* h) { h->magic = 0x20544547; }},  // "GET "
      {"newer version", [](WireHeader* h) { h->version = 2; }},
      {"header too small", [](WireHeader* h) { h->header_size = 8; }},
      {"header too large", [](WireHeader* h) { h->header_size = 60000; }},
      {"name too long", [](WireHeader* h) { h->name_size = 100000; }},
      {"text of 4 GiB", [](WireHeader* h) { h->text_size = 4ull << 30; }},
      {"text just over 16 MiB", [](WireHeader* h) { h->text_size = (16u << 20) + 1; }},
      {"length field all ones", [](WireHeader* h) { h->text_size = ~0ull; }},
  };
  for (const Case& c : cases) {
    WireHeader header;
    wire_fill_header(&header, 5, 1, 1, 0, 0, 0);
    c.spoil(&header);
    WireFrame frame;
    size_t consumed;
    const char* error = nullptr;
    // Only the header has arrived: the verdict must not wait for the body.
    EXPECT_EQ(wire_decode(&header, sizeof header, &frame, &consumed, &error), WireStatus::kBad) << c.what;
    EXPECT_NE(error, nullptr) << c.what;
  }
}

TEST(Wire, TakesTheLargestAllowedTextAndSkipsUnknownHeaderFields) {
  std::string text(16u << 20, 'x');
  std::string stream = frame_bytes(6, "n", text);
  WireFrame frame;
  size_t consumed;
  const char* error;
  ASSERT_EQ(wire_decode(stream.data(), stream.size(), &frame, &consumed, &error), WireStatus::kFrame);
  EXPECT_EQ(frame.text_size, text.size());

  // A later sender's longer header: the reader skips the extra bytes.
  WireHeader header;
  wire_fill_header(&header, 5, 7, 8, 9, 1, 2);
  header.header_size = sizeof header + 8;
  std::string longer(reinterpret_cast<const char*>(&header), sizeof header);
  longer += std::string(8, '\0') + "N" + "hi";
  ASSERT_EQ(wire_decode(longer.data(), longer.size(), &frame, &consumed, &error), WireStatus::kFrame);
  EXPECT_EQ(std::string(frame.name, frame.name_size), "N");
  EXPECT_EQ(std::string(frame.text, frame.text_size), "hi");
}

}  // namespace
}  // namespace ternix
