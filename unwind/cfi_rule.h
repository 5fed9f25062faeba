// How to step from one frame to its caller at a given code address, packed
// into one 64-bit word: the canonical frame address (CFA, the caller's stack
// pointer) as the stack or frame pointer plus an offset, where the return
// address lies (a slot below the CFA, or still in the link register), and
// whether the caller's frame pointer was saved (a slot below the CFA) or is
// unchanged. Derived once per module from its .eh_frame call-frame
// information; one word, so a walk reads a rule with a single load.
#ifndef TERNIX_UNWIND_CFI_RULE_H
#define TERNIX_UNWIND_CFI_RULE_H

#include <stdint.h>

namespace unwind {

enum class RuleKind : uint64_t {
  kUnknown = 0,  // no usable call-frame information: try the frame pointer
  kStep = 1,     // the CFA rule below
  kOutermost = 2,  // the return address is undefined: the stack ends here
};

enum class FpRule : uint64_t {
  kSame = 0,   // the caller's frame pointer is the current one
  kSaved = 1,  // saved at CFA + fp_offset
  kLost = 2,   // kept some other way: unknown from here on
};

// Layout: bits 0-1 kind, bit 2 CFA from the frame pointer (else the stack
// pointer), bit 3 return address in the link register, bits 4-5 FpRule,
// bits 8-23 return-address slot / 8 (signed), bits 24-39 frame-pointer slot
// / 8 (signed), bits 40-63 CFA offset in bytes (signed).
class Rule {
 public:
  constexpr Rule() = default;
  constexpr explicit Rule(uint64_t bits) : bits_(bits) {}

  static constexpr Rule unknown() { return Rule(); }
  static constexpr Rule outermost() { return Rule(static_cast<uint64_t>(RuleKind::kOutermost)); }

  // False when an offset does not fit (a frame of 8 MiB or more, a slot not
  // 8-byte aligned): the caller keeps the rule unknown.
  static constexpr bool make(bool cfa_from_fp, int64_t cfa_offset, bool ra_in_lr, int64_t ra_offset,
                             FpRule fp, int64_t fp_offset, Rule* out) {
    if (cfa_offset < -(int64_t{1} << 23) || cfa_offset >= (int64_t{1} << 23)) return false;
    if (!ra_in_lr && !fits_slot(ra_offset)) return false;
    if (fp == FpRule::kSaved && !fits_slot(fp_offset)) return false;
    uint64_t bits = static_cast<uint64_t>(RuleKind::kStep);
    if (cfa_from_fp) bits |= 1u << 2;
    if (ra_in_lr) {
      bits |= 1u << 3;
    } else {
      bits |= (static_cast<uint64_t>(ra_offset / 8) & 0xffff) << 8;
    }
    bits |= static_cast<uint64_t>(fp) << 4;
    if (fp == FpRule::kSaved) bits |= (static_cast<uint64_t>(fp_offset / 8) & 0xffff) << 24;
    bits |= static_cast<uint64_t>(cfa_offset) << 40;
    *out = Rule(bits);
    return true;
  }

  constexpr uint64_t bits() const { return bits_; }
  constexpr RuleKind kind() const { return static_cast<RuleKind>(bits_ & 3); }
  constexpr bool cfa_from_fp() const { return (bits_ >> 2) & 1; }
  constexpr bool ra_in_lr() const { return (bits_ >> 3) & 1; }
  constexpr FpRule fp() const { return static_cast<FpRule>((bits_ >> 4) & 3); }
  constexpr int64_t cfa_offset() const { return static_cast<int64_t>(bits_) >> 40; }
  constexpr int64_t ra_offset() const { return (static_cast<int64_t>(bits_ << 40) >> 48) * 8; }
  constexpr int64_t fp_offset() const { return (static_cast<int64_t>(bits_ << 24) >> 48) * 8; }
  constexpr bool operator==(const Rule& o) const { return bits_ == o.bits_; }
  // A frame-pointer frame: the frame pointer points at the frame record
  // {caller's frame pointer, return address}, and the CFA lies above it.
  constexpr bool is_frame_record() const {
    return kind() == RuleKind::kStep && cfa_from_fp() && !ra_in_lr() && fp() == FpRule::kSaved &&
           fp_offset() == -cfa_offset() && ra_offset() == 8 - cfa_offset();
  }

 private:
  static constexpr bool fits_slot(int64_t offset) {
    return offset % 8 == 0 && offset / 8 >= -32768 && offset / 8 < 32768;
  }
  uint64_t bits_ = 0;
};


// The rule cache's form of a rule (modules.h): 24 bits, one word with its
// address. Bits 0-1 FpRule, bits 2-5 the frame pointer's slot, bits 6-15
// CFA offset / 8, then the shape: bit 16 CFA from the frame pointer, bit 17
// return address in the link register, bits 18-21 the return address's
// slot, bits 22-23 the kind (0 a step, 1 no rule, 2 the outermost frame, 3
// too wide for this form: the table has it). A slot n below 12 is
// 8 * (n + 1) below the CFA (registers pushed on x86_64, aarch64's frame
// record above its saved registers), from 12 it is 8 * (n - 12) above the
// stack pointer (aarch64's frame record at the bottom of the frame). So a step from the stack pointer with the return address
// right below the CFA, what nearly every frame of code without frame
// pointers is on x86_64, is a number below 2^16 with its CFA offset / 8 at
// bit 6. Nearly every rule of ordinary code fits; expand(compact(r)) == r.
namespace compact_rule {

constexpr uint32_t kBits = 24;
constexpr uint32_t kMask = (uint32_t{1} << kBits) - 1;
constexpr uint32_t kNoRule = 1u << 22;
constexpr uint32_t kOutermost = 2u << 22;
constexpr uint32_t kTableOnly = 3u << 22;
constexpr uint32_t kSpStepLimit = 1u << 16;  // below: a stack-pointer step, return address at CFA - 8
constexpr int kCfaShift = 6;
constexpr int64_t kMaxCfaOffset = 8 * 1023;
constexpr uint32_t kNoSlot = 16;

// The slot field for `offset` from the CFA in a frame of `cfa` bytes
// above sp; kNoSlot when it fits neither way. Slots lie below the CFA.
constexpr uint32_t kSlotsFromCfa = 12;
constexpr uint32_t slot_bits(int64_t offset, int64_t cfa) {
  if (offset % 8 != 0 || offset >= 0) return kNoSlot;
  if (offset >= -8 * static_cast<int64_t>(kSlotsFromCfa)) return static_cast<uint32_t>(-offset / 8 - 1);
  const int64_t from_sp = offset + cfa;
  if (from_sp >= 0 && from_sp < 8 * static_cast<int64_t>(16 - kSlotsFromCfa))
    return kSlotsFromCfa + static_cast<uint32_t>(from_sp / 8);
  return kNoSlot;
}
constexpr int64_t slot_offset(uint32_t bits, uint64_t cfa) {
  return bits < kSlotsFromCfa ? -8 * static_cast<int64_t>(bits + 1)
                              : 8 * static_cast<int64_t>(bits - kSlotsFromCfa) - static_cast<int64_t>(cfa);
}

constexpr uint32_t compact(Rule r) {
  if (r.kind() == RuleKind::kUnknown) return kNoRule;
  if (r.kind() != RuleKind::kStep) return kOutermost;
  const int64_t cfa = r.cfa_offset();
  if (cfa < 0 || cfa > kMaxCfaOffset || cfa % 8 != 0) return kTableOnly;
  const uint32_t ra_slot = r.ra_in_lr() ? 0 : slot_bits(r.ra_offset(), cfa);
  const uint32_t fp_slot = r.fp() == FpRule::kSaved ? slot_bits(r.fp_offset(), cfa) : 0;
  if (ra_slot == kNoSlot || fp_slot == kNoSlot) return kTableOnly;
  uint32_t c = static_cast<uint32_t>(r.fp()) | fp_slot << 2 | static_cast<uint32_t>(cfa / 8) << kCfaShift;
  if (r.cfa_from_fp()) c |= 1u << 16;
  if (r.ra_in_lr()) c |= 1u << 17;
  return c | ra_slot << 18;
}

constexpr FpRule fp(uint32_t c) { return static_cast<FpRule>(c & 3); }
constexpr uint64_t cfa_offset(uint32_t c) { return static_cast<uint64_t>((c >> kCfaShift) & 0x3ff) * 8; }
constexpr int64_t fp_offset(uint32_t c) { return slot_offset((c >> 2) & 0xf, cfa_offset(c)); }
constexpr int64_t ra_offset(uint32_t c) { return slot_offset((c >> 18) & 0xf, cfa_offset(c)); }

// The rule of a compact form other than kTableOnly.
constexpr Rule expand(uint32_t c) {
  if ((c & kTableOnly) == kNoRule) return Rule::unknown();
  if ((c & kTableOnly) == kOutermost) return Rule::outermost();
  const bool ra_in_lr = (c >> 17) & 1;
  Rule r;
  Rule::make((c >> 16) & 1, static_cast<int64_t>(cfa_offset(c)), ra_in_lr, ra_in_lr ? 0 : ra_offset(c), fp(c),
             fp(c) == FpRule::kSaved ? fp_offset(c) : 0, &r);
  return r;
}

}  // namespace compact_rule

}  // namespace unwind

#endif  // TERNIX_UNWIND_CFI_RULE_H
