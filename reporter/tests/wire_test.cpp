/*
 * Checks the frame format from both ends: frames are built with the sender's helpers, or spoiled
 * by hand, and given to wire_decode as one block of bytes. The tests cover the three verdicts: a
 * whole frame with its fields and consumed size, a prefix that needs more, and a header that must
 * be refused. No socket is involved, so a stream is simply a string, and moving on to the next
 * frame means dropping the consumed bytes.
 */
#include "reporter/wire.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace ternix {
namespace {

// Lays out an untitled frame as a sender would: the 40-byte header, the name, then the text. The
// process and thread IDs and the time are fixed so that tests can compare them.
std::string frame_bytes(int level, const std::string& name, const std::string& text) {
  WireHeader header;
  wire_fill_header(&header, level, 1234, 1235, 1700000000123456ull, uint32_t(name.size()), text.size());
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  return bytes + name + text;
}

TEST(Wire, RoundTripsAFrameAndLeavesTheNextOne) {
  // The first frame takes 40 + 4 + 18 = 62 bytes. The second, with a one-byte name and no text,
  // takes 41 and shows that an empty text still makes a whole frame.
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
  // Dropping exactly `consumed` bytes must land on the next frame's magic; a count that is off by
  // one would make the second decode fail.
  std::string rest = stream.substr(consumed);
  ASSERT_EQ(wire_decode(rest.data(), rest.size(), &frame, &consumed, &error), WireStatus::kFrame);
  EXPECT_EQ(frame.level, 5);
  EXPECT_EQ(frame.text_size, 0u);
  EXPECT_EQ(consumed, rest.size());
}

std::string titled_frame_bytes(const std::string& title, const std::string& name, const std::string& text) {
  WireHeader header;
  wire_fill_header(&header, 6, 1234, 1235, 7, uint32_t(name.size()), text.size());
  WireTitle field;
  // Must come after wire_fill_header, which sets header_size back to the bare 40 bytes.
  wire_add_title(&header, &field, uint32_t(title.size()));
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
         std::string(reinterpret_cast<const char*>(&field), sizeof field) + title + name + text;
}

TEST(Wire, CarriesTheTitleInsideTheHeaderSoThatOlderReadersSkipIt) {
  const std::string stream = titled_frame_bytes("nginx: worker process", "nginx", "report\n");
  WireFrame frame;
  size_t consumed;
  const char* error;
  ASSERT_EQ(wire_decode(stream.data(), stream.size(), &frame, &consumed, &error), WireStatus::kFrame);
  EXPECT_EQ(std::string(frame.title, frame.title_size), "nginx: worker process");
  EXPECT_EQ(std::string(frame.name, frame.name_size), "nginx");
  EXPECT_EQ(std::string(frame.text, frame.text_size), "report\n");
  EXPECT_EQ(consumed, stream.size());
  WireHeader header;
  memcpy(&header, stream.data(), sizeof header);
  // The title has 21 bytes, so header_size is 40 + 8 + 21 = 69. A reader that only skips
  // header_size bytes lands on the name without knowing about titles.
  EXPECT_EQ(header.header_size, sizeof(WireHeader) + sizeof(WireTitle) + 21) << "the title counts as header";
  EXPECT_EQ(header.version, kWireVersion);

  // A frame without the field (an older sender) has no title.
  const std::string plain = frame_bytes(5, "p", "x");
  // The same `frame` still holds the 21-byte title from above, so this also shows that decoding
  // resets the title fields.
  ASSERT_EQ(wire_decode(plain.data(), plain.size(), &frame, &consumed, &error), WireStatus::kFrame);
  EXPECT_EQ(frame.title_size, 0u);
  // The longest title fits.
  const std::string longest = titled_frame_bytes(std::string(kWireMaxTitle, 't'), "p", "x");
  ASSERT_EQ(wire_decode(longest.data(), longest.size(), &frame, &consumed, &error), WireStatus::kFrame);
  EXPECT_EQ(frame.title_size, kWireMaxTitle);
}

TEST(Wire, RefusesATitleBeyondItsLimitOrItsHeader) {
  // Each case fails for its own reason. A title of 256 bytes fits its header but exceeds the limit
  // of 255; one of 30 bytes needs a header of 48 + 30 = 78 but gets 68; all ones is a size near 4
  // GiB in a header with no room for a title.
  const struct {
    const char* what;
    uint32_t title_size;
    uint16_t header_size;
  } cases[] = {
      {"over the limit", kWireMaxTitle + 1, uint16_t(sizeof(WireHeader) + sizeof(WireTitle) + kWireMaxTitle + 1)},
      {"beyond the header", 30, uint16_t(sizeof(WireHeader) + sizeof(WireTitle) + 20)},
      {"all ones", ~0u, uint16_t(sizeof(WireHeader) + sizeof(WireTitle))},
  };
  for (const auto& c : cases) {
    WireHeader header;
    wire_fill_header(&header, 5, 1, 1, 0, 0, 0);
    header.header_size = c.header_size;
    // Filled by hand because wire_add_title would make the header size agree with the title size.
    WireTitle field = {c.title_size, 0};
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes += std::string(reinterpret_cast<const char*>(&field), sizeof field);
    // Pads the data to the full announced header. With less, wire_decode would answer kNeedMore
    // before it looked at the title.
    bytes.resize(c.header_size, 'x');
    WireFrame frame;
    size_t consumed;
    const char* error = nullptr;
    EXPECT_EQ(wire_decode(bytes.data(), bytes.size(), &frame, &consumed, &error), WireStatus::kBad) << c.what;
    EXPECT_NE(error, nullptr) << c.what;
  }
}

// Cuts a plain frame of 53 bytes and a titled one of 57 at each length from 0 up to one byte
// short. The cuts fall inside the magic, the fixed header, the title, the name and the text, and
// none may be taken for a bad frame or a whole one.
TEST(Wire, EveryStrictPrefixNeedsMore) {
  for (const std::string& stream : {frame_bytes(5, "name", "some text"), titled_frame_bytes("a title", "n", "t")}) {
    for (size_t size = 0; size < stream.size(); ++size) {
      WireFrame frame;
      size_t consumed;
      const char* error;
      EXPECT_EQ(wire_decode(stream.data(), size, &frame, &consumed, &error), WireStatus::kNeedMore) << size;
    }
  }
}

TEST(Wire, RefusesWhatIsNotAFrameOfOursAsSoonAsItCanTell) {
  struct Case {
    const char* what;
    void (*spoil)(WireHeader*);
  };
  // Each entry spoils one field of an otherwise valid header, so a refusal can only come from that
  // field's check. The all-ones length also guards against overflow: 40 + (2^64 - 1) wraps to 39,
  // which would pass for a frame that has fully arrived.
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
  // Exactly 16 MiB, the largest size accepted; the test above refuses one byte more.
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
  // The header becomes 48 bytes, just enough for a title field. The decoder therefore reads the
  // eight zero bytes as a title of size 0, and the name starts at offset 48.
  header.header_size = sizeof header + 8;
  std::string longer(reinterpret_cast<const char*>(&header), sizeof header);
  longer += std::string(8, '\0') + "N" + "hi";
  ASSERT_EQ(wire_decode(longer.data(), longer.size(), &frame, &consumed, &error), WireStatus::kFrame);
  EXPECT_EQ(std::string(frame.name, frame.name_size), "N");
  EXPECT_EQ(std::string(frame.text, frame.text_size), "hi");
}

}  // namespace
}  // namespace ternix
