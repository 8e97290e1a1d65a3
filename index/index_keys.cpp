#include "index/index_keys.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "platform/collation.h"

namespace vev {

namespace {

template <typename T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int32_t DataBytes(const TVEVKeyPart& part) { return std::max(0, part.Size - 1); }

// 8-bit text of at most maxBytes bytes, ended by its terminator or by the limit.
std::string_view AnsiText(const uint8_t* p, int32_t maxBytes) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(maxBytes)));
  return {reinterpret_cast<const char*>(p),
          end ? static_cast<size_t>(end - p) : static_cast<size_t>(maxBytes)};
}

// UTF-16 code units before the terminator among the first maxUnits units (data may be
// unaligned).
size_t WideLength(const uint8_t* p, int32_t maxUnits) {
  for (int32_t i = 0; i < maxUnits; ++i) {
    if (p[2 * i] == 0 && p[2 * i + 1] == 0) return static_cast<size_t>(i);
  }
  return static_cast<size_t>(maxUnits);
}

// Plain ASCII text orders by a table taken from the collation itself, without a call into it:
// every ASCII character is a single collation element (no contractions or expansions), whose
// secondary weight is the common one, so a comparison is the primary ranks in sequence (completely
// ignorable characters skipped) and then, case-sensitively, the tertiary ranks in sequence. The
// tests hold this against the collation on many strings. Any byte of 0x80 or above leaves the
// decision to the collation.
constexpr int kNotAscii = 2;

struct TAsciiOrder {
  uint8_t Primary[128] = {};   // 0: ignorable; otherwise the rank of the primary weight
  uint8_t Tertiary[128] = {};  // rank among the characters of equal primary weight

  TAsciiOrder() {
    const auto text = [](int c) { return std::string(1, static_cast<char>(c)); };
    std::vector<int> ordered;
    for (int c = 1; c < 128; ++c) {
      if (CollateCompareAnsi(text(c), "", false) != 0) ordered.push_back(c);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [&](int a, int b) {
      const int primary = CollateCompareAnsi(text(a), text(b), true);
      return primary != 0 ? primary < 0 : CollateCompareAnsi(text(a), text(b), false) < 0;
    });
    uint8_t primary = 0, tertiary = 0;
    for (size_t i = 0; i < ordered.size(); ++i) {
      const int c = ordered[i];
      if (i == 0 || CollateCompareAnsi(text(ordered[i - 1]), text(c), true) != 0) {
        ++primary;
        tertiary = 0;
      } else if (CollateCompareAnsi(text(ordered[i - 1]), text(c), false) != 0) {
        ++tertiary;
      }
      Primary[c] = primary;
      Tertiary[c] = tertiary;
    }
  }
};

const TAsciiOrder& AsciiOrder() {
  static const TAsciiOrder order;
  return order;
}

// -1, 0 or 1, or kNotAscii when the collation has to decide.
int CompareAsciiText(std::string_view a, std::string_view b, bool caseInsensitive) {
  const TAsciiOrder& order = AsciiOrder();
  size_t i = 0, j = 0;
  int tertiary = 0;
  for (;;) {
    uint8_t ca = 0, cb = 0;
    for (; i < a.size(); ++i) {
      ca = static_cast<uint8_t>(a[i]);
      if (ca >= 0x80) return kNotAscii;
      if (order.Primary[ca] != 0) break;
    }
    for (; j < b.size(); ++j) {
      cb = static_cast<uint8_t>(b[j]);
      if (cb >= 0x80) return kNotAscii;
      if (order.Primary[cb] != 0) break;
    }
    const bool endA = i == a.size();
    const bool endB = j == b.size();
    if (endA || endB) {
      if (endA && endB) return caseInsensitive ? 0 : tertiary;
      return endA ? -1 : 1;
    }
    if (order.Primary[ca] != order.Primary[cb])
      return order.Primary[ca] < order.Primary[cb] ? -1 : 1;
    if (tertiary == 0 && order.Tertiary[ca] != order.Tertiary[cb]) {
      tertiary = order.Tertiary[ca] < order.Tertiary[cb] ? -1 : 1;
    }
    ++i;
    ++j;
  }
}

int CompareAnsiText(std::string_view a, std::string_view b, bool caseInsensitive) {
  const int fast = CompareAsciiText(a, b, caseInsensitive);
  return fast != kNotAscii ? fast : CollateCompareAnsi(a, b, caseInsensitive);
}

int CompareWideText(const uint8_t* a, const uint8_t* b, int32_t dataBytes, bool caseInsensitive) {
  constexpr size_t kStackUnits = 128;
  const int32_t maxUnits = dataBytes / 2;
  const size_t la = WideLength(a, maxUnits);
  const size_t lb = WideLength(b, maxUnits);
  char16_t stackA[kStackUnits];
  char16_t stackB[kStackUnits];
  char16_t* bufA = stackA;
  char16_t* bufB = stackB;
  if (la > kStackUnits || lb > kStackUnits) {
    // Long values: one pair of buffers per thread, grown once.
    thread_local std::u16string longA, longB;
    if (longA.size() < la) longA.resize(la);
    if (longB.size() < lb) longB.resize(lb);
    bufA = longA.data();
    bufB = longB.data();
  }
  std::memcpy(bufA, a, la * 2);
  std::memcpy(bufB, b, lb * 2);
  // Units are little-endian on disk; the engine's memory layout is the machine's, which is
  // little-endian on every supported platform, so the copy is the value.
  return CollateCompare({bufA, la}, {bufB, lb}, caseInsensitive);
}

// x87 extended: 64-bit significand (explicit integer bit), then sign and 15-bit exponent.
int CompareExtended(const uint8_t* a, const uint8_t* b) {
  const uint64_t ma = GetLE64(a), mb = GetLE64(b);
  const uint16_t ea = GetLE16(a + 8), eb = GetLE16(b + 8);
  const bool zeroA = (ea & 0x7FFF) == 0 && ma == 0;
  const bool zeroB = (eb & 0x7FFF) == 0 && mb == 0;
  if (zeroA && zeroB) return 0;  // +0 == -0
  const bool negA = !zeroA && (ea & 0x8000) != 0;
  const bool negB = !zeroB && (eb & 0x8000) != 0;
  if (negA != negB) return negA ? -1 : 1;
  int magnitude = Order(ea & 0x7FFF, eb & 0x7FFF);
  if (magnitude == 0) magnitude = Order(ma, mb);
  return negA ? -magnitude : magnitude;
}

}  // namespace

void TVEVBTreeKeyRef::AddPart(const TVEVKeyPart& part) {
  TVEVKeyPart added = part;
  added.OffsetInKeyBuffer = FKeySize;
  FParts.push_back(added);
  FKinds.push_back(CompareKindOf(part.DataType));
  FKeySize += part.Size;
  FCompareFieldCount = PartCount();
}

void TVEVBTreeKeyRef::SetCompareFieldCount(int32_t n) {
  FCompareFieldCount = std::clamp(n, std::min<int32_t>(1, PartCount()), PartCount());
}

TVEVBTreeKeyRef::TCompare TVEVBTreeKeyRef::CompareKindOf(TVEVBaseFieldType type) {
  switch (type) {
    case bftChar:
    case bftVarchar:
    case bftClob:
      return TCompare::Ansi;
    case bftWideChar:
    case bftWideVarchar:
    case bftWideClob:
      return TCompare::Wide;
    case bftSignedInt8:
      return TCompare::Int8;
    case bftSignedInt16:
      return TCompare::Int16;
    case bftSignedInt32:
    case bftDate:
    case bftTime:
      return TCompare::Int32;
    case bftSignedInt64:
      return TCompare::Int64;
    case bftUnsignedInt8:
      return TCompare::UInt8;
    case bftUnsignedInt16:
      return TCompare::UInt16;
    case bftUnsignedInt32:
      return TCompare::UInt32;
    case bftSingle:
      return TCompare::Single;
    case bftDouble:
    case bftCurrency:
      return TCompare::Double;
    case bftExtended:
      return TCompare::Extended;
    case bftDateTime:
      return TCompare::DateTime;
    case bftLogical:
      return TCompare::Logical;
    default:
      return TCompare::None;
  }
}

int TVEVBTreeKeyRef::CompareData(const TVEVKeyPart& part, TCompare kind, const uint8_t* a,
                                 const uint8_t* b) {
  switch (kind) {
    case TCompare::Ansi:
      return CompareAnsiText(AnsiText(a, DataBytes(part)), AnsiText(b, DataBytes(part)),
                             part.CaseInsensitive);
    case TCompare::Wide:
      return CompareWideText(a, b, DataBytes(part), part.CaseInsensitive);
    case TCompare::Int8:
      return Order(GetLE<int8_t>(a), GetLE<int8_t>(b));
    case TCompare::Int16:
      return Order(GetLE<int16_t>(a), GetLE<int16_t>(b));
    case TCompare::Int32:
      return Order(GetLE<int32_t>(a), GetLE<int32_t>(b));
    case TCompare::Int64:
      return Order(GetLE<int64_t>(a), GetLE<int64_t>(b));
    case TCompare::UInt8:
      return Order(a[0], b[0]);
    case TCompare::UInt16:
      return Order(GetLE16(a), GetLE16(b));
    case TCompare::UInt32:
      return Order(GetLE32(a), GetLE32(b));
    case TCompare::Single:
      return Order(GetLE<float>(a), GetLE<float>(b));
    case TCompare::Double:
      return Order(GetLE<double>(a), GetLE<double>(b));
    case TCompare::Extended:
      return CompareExtended(a, b);
    case TCompare::DateTime: {
      const int date = Order(GetLE<int32_t>(a), GetLE<int32_t>(b));
      return date != 0 ? date : Order(GetLE<int32_t>(a + 4), GetLE<int32_t>(b + 4));
    }
    case TCompare::Logical:
      return Order(GetLE16(a) != 0, GetLE16(b) != 0);
    case TCompare::None:
      break;
  }
  throw EVEVException(err::CompareTypeUnknown, {BaseFieldTypeToSQLName(part.DataType)});
}

int TVEVBTreeKeyRef::CompareKeys(const uint8_t* a, const uint8_t* b, int32_t partCount) const {
  const int32_t count = partCount < 1 || partCount > PartCount() ? PartCount() : partCount;
  for (int32_t i = 0; i < count; ++i) {
    const TVEVKeyPart& part = FParts[static_cast<size_t>(i)];
    const uint8_t* pa = a + part.OffsetInKeyBuffer;
    const uint8_t* pb = b + part.OffsetInKeyBuffer;
    const bool nullA = pa[0] != 0;
    const bool nullB = pb[0] != 0;
    int result;
    if (nullA || nullB) {
      result = nullA == nullB ? 0 : (nullA ? -1 : 1);
    } else {
      result = CompareData(part, FKinds[static_cast<size_t>(i)], pa + 1, pb + 1);
    }
    if (result != 0) return part.Descending ? -result : result;
  }
  return 0;
}

}  // namespace vev
