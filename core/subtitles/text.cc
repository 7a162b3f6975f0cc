#include "core/subtitles/text.h"

#include "core/base/charset.h"
#include "core/base/text.h"

namespace sumbra::subtitles {
namespace {

constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";

// One character per 16-bit unit: surrogates are never paired, each becomes
// U+FFFD on its own. UTF16Units leaves out an odd last byte.
std::string fromUTF16(std::string_view b, charset::ByteOrder order) {
  std::u16string units = charset::UTF16Units(b, order);
  for (char16_t& u : units)
    if (u >= 0xD800 && u <= 0xDFFF) u = char16_t(charset::kReplacement);
  return charset::UTF16ToUTF8(units);
}

}  // namespace

std::string toUTF8(std::string_view bytes) {
  if (bytes.starts_with(kUTF8Mark)) return std::string(bytes.substr(kUTF8Mark.size()));
  if (bytes.starts_with("\xFF\xFE")) return fromUTF16(bytes.substr(2), charset::ByteOrder::kLittle);
  if (bytes.starts_with("\xFE\xFF")) return fromUTF16(bytes.substr(2), charset::ByteOrder::kBig);
  if (IsValidUTF8(bytes)) return std::string(bytes);
  return charset::DecodeWindows1252(bytes);
}

}  // namespace sumbra::subtitles
