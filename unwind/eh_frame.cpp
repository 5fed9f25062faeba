// The .eh_frame reader: the sorted search table of .eh_frame_hdr lists
// every frame description entry (FDE) by start address; each FDE, with its
// common information entry (CIE), is a small program of call-frame
// instructions whose rows are turned into Rules. Only the CFA, the return
// address column and the frame pointer are followed; other registers are
// not needed to walk a stack.
#include "unwind/eh_frame.h"

#include <string.h>

#include "platform/prim.h"

namespace unwind {
namespace {

// Pointer encodings (DW_EH_PE_*).
constexpr uint8_t kEncOmit = 0xff;
constexpr uint8_t kEncAbsptr = 0x00, kEncUleb = 0x01, kEncUdata2 = 0x02, kEncUdata4 = 0x03,
                  kEncUdata8 = 0x04, kEncSleb = 0x09, kEncSdata2 = 0x0a, kEncSdata4 = 0x0b,
                  kEncSdata8 = 0x0c;
constexpr uint8_t kEncPcrel = 0x10, kEncDatarel = 0x30;
constexpr uint8_t kEncIndirect = 0x80;

// A bounded reader over [pos, end); a read past the end clears ok and
// yields 0, and stays failed.
struct Reader {
  uint64_t pos;
  uint64_t end;
  bool ok = true;

  bool have(uint64_t n) {
    if (ok && pos <= end && end - pos >= n) return true;
    ok = false;
    return false;
  }
  template <typename T>
  T fixed() {
    T v{};
    if (!have(sizeof(T))) return v;
    memcpy(&v, reinterpret_cast<const void*>(pos), sizeof(T));
    pos += sizeof(T);
    return v;
  }
  uint8_t u8() { return fixed<uint8_t>(); }
  uint64_t uleb() {
    uint64_t v = 0;
    for (int shift = 0; have(1); shift += 7) {
      const uint8_t b = u8();
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return 0;
  }
  int64_t sleb() {
    int64_t v = 0;
    int shift = 0;
    for (; have(1);) {
      const uint8_t b = u8();
      if (shift < 64) v |= static_cast<int64_t>(static_cast<uint64_t>(b & 0x7f) << shift);
      shift += 7;
      if ((b & 0x80) == 0) {
        if (shift < 64 && (b & 0x40)) v |= -(int64_t{1} << shift);
        return v;
      }
    }
    return 0;
  }
  // An encoded pointer; pc-relative values are relative to the field's own
  // address, data-relative ones to `datarel`. Indirect pointers are not
  // followed (nothing here needs them): they fail.
  uint64_t encoded(uint8_t enc, uint64_t datarel) {
    if (enc == kEncOmit) return 0;
    const uint64_t field = pos;
    uint64_t v = 0;
    switch (enc & 0x0f) {
      case kEncAbsptr: v = fixed<uint64_t>(); break;
      case kEncUleb: v = uleb(); break;
      case kEncUdata2: v = fixed<uint16_t>(); break;
      case kEncUdata4: v = fixed<uint32_t>(); break;
      case kEncUdata8: v = fixed<uint64_t>(); break;
      case kEncSleb: v = static_cast<uint64_t>(sleb()); break;
      case kEncSdata2: v = static_cast<uint64_t>(static_cast<int64_t>(fixed<int16_t>())); break;
      case kEncSdata4: v = static_cast<uint64_t>(static_cast<int64_t>(fixed<int32_t>())); break;
      case kEncSdata8: v = fixed<uint64_t>(); break;
      default: ok = false; return 0;
    }
    switch (enc & 0x70) {
      case 0: break;
      case kEncPcrel: v += field; break;
      case kEncDatarel: v += datarel; break;
      default: ok = false; return 0;
    }
    if (enc & kEncIndirect) ok = false;
    return v;
  }
};

// How one register of interest is recovered.
enum class How : uint8_t { kUnset, kUndefined, kSame, kOffset, kOther };
struct RegRule {
  How how = How::kUnset;
  int64_t offset = 0;
};

struct CfaState {
  uint64_t cfa_reg = 0;
  int64_t cfa_offset = 0;
  bool cfa_expression = false;
  RegRule ra;
  RegRule fp;
};

struct Cie {
  uint64_t code_align = 1;
  int64_t data_align = 1;
  uint64_t ra_column = 0;
  uint8_t fde_encoding = kEncAbsptr;
  bool augmented = false;  // 'z': FDEs carry an augmentation length
  bool signal_frame = false;
  uint64_t instructions = 0;
  uint64_t instructions_end = 0;
  CfaState initial;  // after the initial instructions
};

// Length and body of the entry at `at`: [*body, *next). False at the end
// marker or on a bad length.
bool entry_bounds(uint64_t at, uint64_t limit, uint64_t* body, uint64_t* next) {
  Reader r{at, limit};
  uint64_t length = r.fixed<uint32_t>();
  if (length == 0xffffffffu) length = r.fixed<uint64_t>();
  if (!r.ok || length == 0 || !r.have(length)) return false;
  *body = r.pos;
  *next = r.pos + length;
  return true;
}

Rule rule_of(const CfaState& s) {
  if (s.ra.how == How::kUndefined) return Rule::outermost();
  if (s.cfa_expression) return Rule::unknown();
  const bool from_sp = s.cfa_reg == static_cast<uint64_t>(prim::kDwarfSp);
  const bool from_fp = s.cfa_reg == static_cast<uint64_t>(prim::kDwarfFp);
  if (!from_sp && !from_fp) return Rule::unknown();
  bool ra_in_lr = false;
  if (s.ra.how == How::kUnset || s.ra.how == How::kSame) {
    if (!prim::kHasLinkRegister) return Rule::unknown();
    ra_in_lr = true;
  } else if (s.ra.how != How::kOffset) {
    return Rule::unknown();
  }
  FpRule fp = FpRule::kLost;
  if (s.fp.how == How::kUnset || s.fp.how == How::kSame) fp = FpRule::kSame;
  if (s.fp.how == How::kOffset) fp = FpRule::kSaved;
  Rule rule;
  if (!Rule::make(from_fp, s.cfa_offset, ra_in_lr, s.ra.offset, fp, s.fp.offset, &rule)) return Rule::unknown();
  return rule;
}

// Runs call-frame instructions, reporting each row [loc, next loc) that
// starts below `stop` to the sink. With emit false (a CIE's initial
// instructions) nothing is reported.
class Program {
 public:
  Program(const Cie& cie, CfaState* state, RowSink* sink, uint64_t loc, uint64_t stop)
      : cie_(cie), state_(state), sink_(sink), loc_(loc), stop_(stop) {}

  bool run(uint64_t begin, uint64_t end) {
    Reader r{begin, end};
    while (r.ok && r.pos < r.end && !failed_) {
      const uint8_t op = r.u8();
      const uint8_t low = op & 0x3f;
      switch (op >> 6) {
        case 1: advance(low * cie_.code_align); continue;
        case 2: set(low, How::kOffset, static_cast<int64_t>(r.uleb()) * cie_.data_align); continue;
        case 3: restore(low); continue;
        default: break;
      }
      if (!step(op, r)) return false;
    }
    return r.ok && !failed_;
  }
  // Reports the last row, up to the end of the entry's code.
  bool finish() { return emit(); }
  // After a failed run: nothing is known from the current row on.
  bool give_up() {
    if (sink_ == nullptr || loc_ >= stop_) return true;
    return sink_->row(loc_, Rule::unknown());
  }

 private:
  bool step(uint8_t op, Reader& r) {
    switch (op) {
      case 0x00: return true;  // nop
      case 0x01: return jump(r.encoded(cie_.fde_encoding, 0), r);
      case 0x02: advance(r.u8() * cie_.code_align); return true;
      case 0x03: advance(r.fixed<uint16_t>() * cie_.code_align); return true;
      case 0x04: advance(r.fixed<uint32_t>() * cie_.code_align); return true;
      case 0x05: { const uint64_t reg = r.uleb(); set(reg, How::kOffset, static_cast<int64_t>(r.uleb()) * cie_.data_align); return true; }
      case 0x06: restore(r.uleb()); return true;
      case 0x07: set(r.uleb(), How::kUndefined, 0); return true;
      case 0x08: set(r.uleb(), How::kSame, 0); return true;
      case 0x09: { const uint64_t reg = r.uleb(); r.uleb(); set(reg, How::kOther, 0); return true; }
      case 0x0a: return remember();
      case 0x0b: return forget();
      case 0x0c: state_->cfa_reg = r.uleb(); state_->cfa_offset = static_cast<int64_t>(r.uleb()); state_->cfa_expression = false; return true;
      case 0x0d: state_->cfa_reg = r.uleb(); state_->cfa_expression = false; return true;
      case 0x0e: state_->cfa_offset = static_cast<int64_t>(r.uleb()); return true;
      case 0x0f: skip_block(r); state_->cfa_expression = true; return true;
      case 0x10: case 0x16: { const uint64_t reg = r.uleb(); skip_block(r); set(reg, How::kOther, 0); return true; }
      case 0x11: { const uint64_t reg = r.uleb(); set(reg, How::kOffset, r.sleb() * cie_.data_align); return true; }
      case 0x12: state_->cfa_reg = r.uleb(); state_->cfa_offset = r.sleb() * cie_.data_align; state_->cfa_expression = false; return true;
      case 0x13: state_->cfa_offset = r.sleb() * cie_.data_align; return true;
      case 0x14: { const uint64_t reg = r.uleb(); r.uleb(); set(reg, How::kOther, 0); return true; }
      case 0x15: { const uint64_t reg = r.uleb(); r.sleb(); set(reg, How::kOther, 0); return true; }
      case 0x2d: return true;  // aarch64: return-address signing state; addresses are masked
      case 0x2e: r.uleb(); return true;  // GNU_args_size
      case 0x2f: { const uint64_t reg = r.uleb(); set(reg, How::kOffset, -static_cast<int64_t>(r.uleb()) * cie_.data_align); return true; }
      default: return false;  // unknown instruction: the rest of the entry is not trusted
    }
  }

  static void skip_block(Reader& r) {
    const uint64_t n = r.uleb();
    if (r.have(n)) r.pos += n;
  }

  RegRule* reg(uint64_t number) {
    if (number == cie_.ra_column) return &state_->ra;
    if (number == static_cast<uint64_t>(prim::kDwarfFp)) return &state_->fp;
    return nullptr;
  }
  void set(uint64_t number, How how, int64_t offset) {
    if (RegRule* rr = reg(number)) *rr = RegRule{how, offset};
  }
  void restore(uint64_t number) {
    if (number == cie_.ra_column) state_->ra = cie_.initial.ra;
    else if (number == static_cast<uint64_t>(prim::kDwarfFp)) state_->fp = cie_.initial.fp;
  }
  bool remember() {
    if (depth_ == kStates) return false;
    saved_[depth_++] = *state_;
    return true;
  }
  bool forget() {
    if (depth_ == 0) return false;
    // The CFA is restored too (as every unwinder does, and as compilers
    // rely on for code after an early return).
    *state_ = saved_[--depth_];
    return true;
  }

  bool emit() {
    if (sink_ == nullptr || loc_ >= stop_) return true;
    if (!sink_->row(loc_, rule_of(*state_))) failed_ = true;
    return !failed_;
  }
  void advance(uint64_t delta) { move_to(loc_ + delta); }
  bool jump(uint64_t to, Reader& r) {
    if (!r.ok || to < loc_) return false;
    move_to(to);
    return true;
  }
  void move_to(uint64_t to) {
    if (to == loc_) return;
    emit();
    loc_ = to;
  }

  static constexpr int kStates = 16;
  const Cie& cie_;
  CfaState* state_;
  RowSink* sink_;
  uint64_t loc_;
  uint64_t stop_;
  CfaState saved_[kStates];
  int depth_ = 0;
  bool failed_ = false;
};

bool parse_cie(uint64_t at, uint64_t limit, Cie* cie) {
  *cie = Cie{};  // nothing of the CIE parsed before
  uint64_t body, next;
  if (!entry_bounds(at, limit, &body, &next)) return false;
  Reader r{body, next};
  if (r.fixed<uint32_t>() != 0) return false;  // a CIE's id is 0 in .eh_frame
  const uint8_t version = r.u8();
  if (version != 1 && version != 3) return false;
  char aug[8];
  int n = 0;
  for (char c; (c = static_cast<char>(r.u8())) != '\0' && r.ok;) {
    if (n == static_cast<int>(sizeof aug) - 1) return false;
    aug[n++] = c;
  }
  aug[n] = '\0';
  cie->code_align = r.uleb();
  cie->data_align = r.sleb();
  cie->ra_column = version == 1 ? r.u8() : r.uleb();
  cie->augmented = aug[0] == 'z';
  uint64_t aug_end = r.pos;
  if (cie->augmented) {
    const uint64_t length = r.uleb();
    aug_end = r.pos + length;
    for (int i = 1; i < n && r.ok; ++i) {
      switch (aug[i]) {
        case 'R': cie->fde_encoding = r.u8(); break;
        case 'L': r.u8(); break;
        case 'P': { const uint8_t enc = r.u8(); r.encoded(enc & 0x7f, 0); break; }
        case 'S': cie->signal_frame = true; break;
        default: i = n; break;  // unknown data: skipped by its length
      }
    }
    r.pos = aug_end;
  } else if (n != 0) {
    return false;  // an augmentation we cannot skip
  }
  if (!r.ok || aug_end > next) return false;
  cie->instructions = aug_end;
  cie->instructions_end = next;
  Program initial(*cie, &cie->initial, nullptr, 0, 0);
  return initial.run(cie->instructions, cie->instructions_end);
}

// The rows of the FDE at `at`, cut below `stop`. The last parsed CIE is
// kept, as consecutive FDEs share theirs.
struct CieCache {
  uint64_t address = 0;
  bool valid = false;
  Cie cie;
};

bool parse_fde(uint64_t at, const EhFrameSource& src, uint64_t stop, CieCache* cache, RowSink& sink, bool* sink_failed) {
  uint64_t body, next;
  if (!entry_bounds(at, src.hi, &body, &next)) return false;
  Reader r{body, next};
  const uint64_t id_field = r.pos;
  const uint32_t id = r.fixed<uint32_t>();
  if (!r.ok || id == 0 || id > id_field - src.lo) return false;
  const uint64_t cie_at = id_field - id;
  if (!cache->valid || cache->address != cie_at) {
    cache->valid = parse_cie(cie_at, src.hi, &cache->cie);
    cache->address = cie_at;
  }
  if (!cache->valid) return false;
  const Cie& cie = cache->cie;
  const uint64_t begin = r.encoded(cie.fde_encoding, 0);
  const uint64_t range = r.encoded(cie.fde_encoding & 0x0f, 0);
  if (cie.augmented) {
    const uint64_t length = r.uleb();
    if (r.have(length)) r.pos += length;
  }
  if (!r.ok || range == 0 || begin + range < begin) return false;
  const uint64_t end = begin + range < stop ? begin + range : stop;
  CfaState state = cie.initial;
  if (cie.signal_frame) {
    // A signal return trampoline: the caller's registers lie in the
    // signal's context, which these rules do not describe.
    if (!sink.row(begin, Rule::unknown())) *sink_failed = true;
  } else {
    Program program(cie, &state, &sink, begin, end);
    const bool ok = program.run(r.pos, next) ? program.finish() : program.give_up();
    if (!ok) *sink_failed = true;
  }
  if (!*sink_failed && !sink.row(end, Rule::unknown())) *sink_failed = true;
  return true;
}

}  // namespace

bool parse_eh_frame(const EhFrameSource& src, RowSink& sink) {
  Reader hdr{src.eh_frame_hdr, src.hi};
  if (src.eh_frame_hdr < src.lo || hdr.u8() != 1) return false;
  const uint8_t frame_enc = hdr.u8();
  const uint8_t count_enc = hdr.u8();
  const uint8_t table_enc = hdr.u8();
  hdr.encoded(frame_enc, src.eh_frame_hdr);
  const uint64_t count = hdr.encoded(count_enc, src.eh_frame_hdr);
  // The sorted table: pairs of 4-byte offsets from the header.
  if (!hdr.ok || table_enc != (kEncDatarel | kEncSdata4) || count_enc == kEncOmit) return false;
  if (!hdr.have(count * 8)) return false;
  const uint64_t table = hdr.pos;
  CieCache cache;
  bool sink_failed = false;
  for (uint64_t i = 0; i < count && !sink_failed; ++i) {
    Reader entry{table + 8 * i, src.hi};
    entry.encoded(table_enc, src.eh_frame_hdr);
    const uint64_t fde = entry.encoded(table_enc, src.eh_frame_hdr);
    uint64_t stop = UINT64_MAX;
    if (i + 1 < count) {
      Reader following{table + 8 * (i + 1), src.hi};
      stop = following.encoded(table_enc, src.eh_frame_hdr);
    }
    if (!entry.ok || fde < src.lo || fde >= src.hi) continue;
    parse_fde(fde, src, stop, &cache, sink, &sink_failed);
  }
  return !sink_failed;
}

}  // namespace unwind
