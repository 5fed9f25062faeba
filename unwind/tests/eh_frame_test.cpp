// The .eh_frame reader over call-frame information made here byte by byte:
// the rows of each entry, entries that share or switch common entries (a
// signal trampoline's among them), the outermost frame, remembered states,
// broken entries, and overlapping ones.
#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform/prim.h"
#include "unwind/eh_frame.h"

namespace unwind {
namespace {

constexpr uint8_t kSp = prim::kDwarfSp;
constexpr uint8_t kFp = prim::kDwarfFp;
constexpr uint8_t kRa = prim::kDwarfReturnColumn;

// Call-frame instructions.
std::vector<uint8_t> def_cfa(uint8_t reg, uint8_t offset) { return {0x0c, reg, offset}; }
std::vector<uint8_t> def_cfa_offset(uint8_t offset) { return {0x0e, offset}; }
std::vector<uint8_t> offset_of(uint8_t reg, uint8_t factored) { return {static_cast<uint8_t>(0x80 | reg), factored}; }
std::vector<uint8_t> advance(uint8_t delta) { return {static_cast<uint8_t>(0x40 | delta)}; }
std::vector<uint8_t> undefined(uint8_t reg) { return {0x07, reg}; }
std::vector<uint8_t> remember() { return {0x0a}; }
std::vector<uint8_t> restore_state() { return {0x0b}; }
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Fde {
  int cie;  // index into the CIEs
  uint64_t begin, length;  // code offsets
  std::vector<uint8_t> instructions;
};

struct Cie {
  const char* augmentation;  // "zR" or "zRS"
};

// Lays out .eh_frame_hdr and .eh_frame in one buffer; code offsets are
// taken from `code` (an address nobody reads).
class Image {
 public:
  Image(const std::vector<Cie>& cies, const std::vector<Fde>& fdes) {
    bytes_.resize(1 << 16);
    uint8_t* base = bytes_.data();
    code_ = reinterpret_cast<uint64_t>(base) + 0x100000;
    size_t at = 256;  // .eh_frame after room for the header
    const size_t frame = at;
    std::vector<size_t> cie_at;
    for (const Cie& c : cies) {
      cie_at.push_back(at);
      std::vector<uint8_t> body = {0, 0, 0, 0, 1};
      body.insert(body.end(), c.augmentation, c.augmentation + strlen(c.augmentation) + 1);
      body.insert(body.end(), {1, 0x78, kRa, 1, 0x1b});  // code 1, data -8, ra, aug length 1, pcrel sdata4
      for (uint8_t b : cat({def_cfa(kSp, 8), offset_of(kRa, 1)})) body.push_back(b);
      at = put_entry(at, body);
    }
    std::vector<std::pair<uint64_t, size_t>> table;
    for (const Fde& f : fdes) {
      const size_t fde = at;
      std::vector<uint8_t> body(4 + 4 + 4 + 1);
      const uint32_t cie_pointer = static_cast<uint32_t>(fde + 4 - cie_at[f.cie]);
      memcpy(&body[0], &cie_pointer, 4);
      const int32_t begin = static_cast<int32_t>(code_ + f.begin - (reinterpret_cast<uint64_t>(base) + fde + 8));
      memcpy(&body[4], &begin, 4);
      const int32_t length = static_cast<int32_t>(f.length);
      memcpy(&body[8], &length, 4);
      body[12] = 0;  // augmentation length
      body.insert(body.end(), f.instructions.begin(), f.instructions.end());
      at = put_entry(at, body);
      table.push_back({f.begin, fde});
    }
    put32(at, 0);  // end of .eh_frame
    end_ = at + 4;
    // The header: version, encodings, .eh_frame pointer, count, table.
    base[0] = 1;
    base[1] = 0x1b;
    base[2] = 0x03;
    base[3] = 0x3b;
    put32(4, static_cast<uint32_t>(frame - 4));
    put32(8, static_cast<uint32_t>(table.size()));
    size_t row = 12;
    for (const auto& [begin, fde] : table) {
      put32(row, static_cast<uint32_t>(code_ + begin - reinterpret_cast<uint64_t>(base)));
      put32(row + 4, static_cast<uint32_t>(fde));
      row += 8;
    }
  }

  EhFrameSource source() const {
    const uint64_t base = reinterpret_cast<uint64_t>(bytes_.data());
    return {base, base + end_, base};
  }
  uint64_t code() const { return code_; }
  void corrupt(size_t at, uint8_t value) { bytes_[at] = value; }

 private:
  size_t put_entry(size_t at, const std::vector<uint8_t>& body) {
    put32(at, static_cast<uint32_t>(body.size()));
    memcpy(&bytes_[at + 4], body.data(), body.size());
    return at + 4 + body.size();
  }
  void put32(size_t at, uint32_t v) { memcpy(&bytes_[at], &v, 4); }

  std::vector<uint8_t> bytes_;
  uint64_t code_ = 0;
  size_t end_ = 0;
};

struct Row {
  uint64_t offset;
  Rule rule;
  bool operator==(const Row& o) const { return offset == o.offset && rule == o.rule; }
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{+" << r.offset << " kind " << static_cast<int>(r.rule.kind()) << " cfa " << (r.rule.cfa_from_fp() ? "fp" : "sp")
            << "+" << r.rule.cfa_offset() << " ra " << r.rule.ra_offset() << " fp " << static_cast<int>(r.rule.fp()) << "@"
            << r.rule.fp_offset() << "}";
}

class Collect : public RowSink {
 public:
  explicit Collect(uint64_t code) : code_(code) {}
  bool row(uint64_t address, Rule rule) override {
    rows.push_back({address - code_, rule});
    return true;
  }
  std::vector<Row> rows;

 private:
  uint64_t code_;
};

Rule step(bool from_fp, int cfa, int ra, FpRule fp = FpRule::kSame, int fp_at = 0) {
  Rule r;
  EXPECT_TRUE(Rule::make(from_fp, cfa, false, ra, fp, fp_at, &r));
  return r;
}

std::vector<Row> rows_of(const Image& image) {
  Collect sink(image.code());
  EXPECT_TRUE(parse_eh_frame(image.source(), sink));
  return sink.rows;
}

// The usual prologue: push the frame pointer, then address the frame from it.
const std::vector<uint8_t> kPrologue =
    cat({advance(1), def_cfa_offset(16), offset_of(kFp, 2), advance(3), def_cfa(kFp, 16)});

TEST(EhFrame, RowsOfAPrologueFollowTheInstructions) {
  const Image image({{"zR"}}, {{0, 0x10, 0x20, kPrologue}});
  const std::vector<Row> expected = {{0x10, step(false, 8, -8)},
                                     {0x11, step(false, 16, -8, FpRule::kSaved, -16)},
                                     {0x14, step(true, 16, -8, FpRule::kSaved, -16)},
                                     {0x30, Rule::unknown()}};
  EXPECT_EQ(rows_of(image), expected);
}

// A signal trampoline's common entry must not colour the entries after it
// that use another one (each common entry is read afresh).
TEST(EhFrame, EntriesAfterASignalFrameKeepTheirRules) {
  const Image image({{"zRS"}, {"zR"}}, {{0, 0x00, 0x08, {}}, {1, 0x10, 0x20, kPrologue}, {0, 0x40, 0x08, {}}});
  const std::vector<Row> rows = rows_of(image);
  ASSERT_GE(rows.size(), 5u);
  EXPECT_EQ(rows[0], (Row{0x00, Rule::unknown()}));
  EXPECT_EQ(rows[2], (Row{0x10, step(false, 8, -8)}));
  EXPECT_EQ(rows[3], (Row{0x11, step(false, 16, -8, FpRule::kSaved, -16)}));
  EXPECT_EQ(rows.back(), (Row{0x48, Rule::unknown()}));
}

TEST(EhFrame, UndefinedReturnAddressIsTheOutermostFrame) {
  const Image image({{"zR"}}, {{0, 0x00, 0x10, undefined(kRa)}});
  const std::vector<Row> expected = {{0x00, Rule::outermost()}, {0x10, Rule::unknown()}};
  EXPECT_EQ(rows_of(image), expected);
}

// An early return inside a function: the state before it comes back after.
TEST(EhFrame, RememberedStateComesBack) {
  const auto program = cat({advance(1), def_cfa_offset(16), remember(), advance(2), def_cfa_offset(8), advance(1),
                            restore_state()});
  const Image image({{"zR"}}, {{0, 0x00, 0x10, program}});
  const std::vector<Row> expected = {{0x00, step(false, 8, -8)},
                                     {0x01, step(false, 16, -8)},
                                     {0x03, step(false, 8, -8)},
                                     {0x04, step(false, 16, -8)},
                                     {0x10, Rule::unknown()}};
  EXPECT_EQ(rows_of(image), expected);
}

// An instruction the reader does not know: nothing is trusted from there on;
// restoring a state never remembered, likewise.
TEST(EhFrame, BrokenProgramsEndInUnknownRows) {
  struct Case {
    const char* name;
    std::vector<uint8_t> program;
  } cases[] = {{"unknown instruction", cat({advance(2), {0x3f}, advance(2), def_cfa_offset(16)})},
               {"restore without remember", cat({advance(2), restore_state(), advance(2), def_cfa_offset(16)})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image({{"zR"}}, {{0, 0x00, 0x10, c.program}});
    const std::vector<Row> expected = {{0x00, step(false, 8, -8)}, {0x02, Rule::unknown()}, {0x10, Rule::unknown()}};
    EXPECT_EQ(rows_of(image), expected);
  }
}

TEST(EhFrame, AnEntryOverlappingTheNextIsCutAtItsStart) {
  const Image image({{"zR"}}, {{0, 0x00, 0x20, cat({advance(0x18), def_cfa_offset(16)})}, {0, 0x10, 0x10, {}}});
  const std::vector<Row> expected = {
      {0x00, step(false, 8, -8)}, {0x10, Rule::unknown()}, {0x10, step(false, 8, -8)}, {0x20, Rule::unknown()}};
  EXPECT_EQ(rows_of(image), expected);
}

// Bytes that end too early or a header of another version: no fault.
TEST(EhFrame, DamagedSectionsAreRefusedOrCutShort) {
  Image bad_version({{"zR"}}, {{0, 0x00, 0x10, kPrologue}});
  bad_version.corrupt(0, 2);
  Collect sink(bad_version.code());
  EXPECT_FALSE(parse_eh_frame(bad_version.source(), sink));
  EXPECT_TRUE(sink.rows.empty());

  const Image whole({{"zR"}}, {{0, 0x00, 0x10, kPrologue}});
  EhFrameSource cut = whole.source();
  cut.hi = cut.lo + 300;  // inside the entries
  Collect partial(whole.code());
  parse_eh_frame(cut, partial);
  for (const Row& r : partial.rows) EXPECT_LT(r.offset, 0x20u);
}

}  // namespace
}  // namespace unwind
