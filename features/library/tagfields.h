// The ten tag fields that tag edits, the journal, plans, undo, exports, path
// patterns and the scan know, as one table: for each its tag name, its JSON
// key, its label, its token in path patterns and the member of Track and of
// TrackChanges that holds it. Whatever walks the fields walks this table.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/msg/msg.h"
#include "core/tags/tags.h"
#include "features/library/library.h"

namespace sumbra {

// Tag changes of a bulk edit: an absent field leaves the tag as it is, a
// present one (even empty) sets it. `artwork` travels as standard base64.
struct TrackChanges {
  std::optional<std::string> title, artist, albumArtist, album, genre, composer, comment;
  std::optional<int64_t> year, trackNumber, discNumber;
  std::optional<std::vector<uint8_t>> artwork;

  // No tag field and no artwork.
  bool empty() const;
  // One tag per present text or number field: the text, the number in
  // decimal when above 0; an empty list removes the tag. Not the artwork.
  tags::TagMap tags() const;
};
bool decodeJSON(const nlohmann::ordered_json& j, TrackChanges& out);
// The fields that are set, in table order (artwork last, in base64).
void to_json(nlohmann::ordered_json& j, const TrackChanges& c);

// Refuses a tag map whose year, track or disc number lies beyond what every
// format can store ("edit.numberRange"): MP4 keeps track and disc numbers in
// 16 bits, which readers take as signed, and a year has four digits.
Status checkNumbers(const tags::TagMap& m);

// One row of the table. A text field has `text` and `textChange`, a number
// field `number` and `numberChange`; the other two are null.
struct tagField {
  const char* tag;    // tag map name
  const char* key;    // JSON key of the Track and of the payloads
  const char* code;   // label message key
  const char* label;  // French label
  const char* token;  // name in path patterns
  std::string Track::*text;
  std::optional<std::string> TrackChanges::*textChange;
  int Track::*number;
  std::optional<int64_t> TrackChanges::*numberChange;

  bool IsNumber() const { return number != nullptr; }
  // The track's value as text: a number in decimal when above 0, else "".
  std::string Of(const Track& t) const;
  // Whether the changes hold the field.
  bool In(const TrackChanges& c) const;
};

// The rows in the order the fields are listed everywhere: title, artist,
// album artist, album, genre, composer, comment, year, track and disc.
extern const std::array<tagField, 10> tagFieldTable;
// The row of a JSON key, of a path-pattern token; null when none has it.
const tagField* fieldByKey(std::string_view key);
const tagField* fieldByToken(std::string_view token);
// The label message of a row.
msg::Msg fieldLabel(const tagField& f);

// A tag field as another record R holds some of them: the Track member
// names the field's row, the other member is R's own.
template <typename R, typename Number>
struct fieldSlot {
  constexpr fieldSlot(std::string Track::*row, std::string R::*own) : trackText(row), text(own) {}
  constexpr fieldSlot(int Track::*row, Number R::*own) : trackNumber(row), number(own) {}

  std::string Track::*trackText = nullptr;
  int Track::*trackNumber = nullptr;
  std::string R::*text = nullptr;
  Number R::*number = nullptr;
};
// Calls f(row, slot) for each row of tagFieldTable that one of `slots`
// holds, in the table's order.
template <typename Slots, typename F>
void eachFieldIn(const Slots& slots, F&& f) {
  for (const tagField& row : tagFieldTable) {
    for (const auto& slot : slots) {
      if (row.IsNumber() ? row.number == slot.trackNumber : row.text == slot.trackText) {
        f(row, slot);
      }
    }
  }
}

// JSON key → text: the text fields as they are, the numbers in decimal when
// above 0, else "".
using fieldTable = std::map<std::string, std::string>;
fieldTable trackFields(const Track& t);
// The text fields set as they are, the numbers read from the trimmed text
// (not a number or "" gives 0, which clears the field); other keys ignored.
TrackChanges changesFromFields(const fieldTable& fields);

}  // namespace sumbra
