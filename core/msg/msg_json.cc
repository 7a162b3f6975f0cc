/*
 * Turns messages into JSON and back. ToJSON and FromJSON recurse into nested messages, and the Put
 * helpers, MarshalJSON and UnmarshalJSON build on that pair. The French template is not written,
 * so a message read back renders from its code and arguments alone. Text that does not parse ends
 * in an Error or nullopt, not in an exception.
 */
#include "core/msg/msg_json.h"

#include <nlohmann/json.hpp>

#include "core/msg/error.h"
#include "core/msg/msg.h"

namespace sumbra::msg {

using json = nlohmann::ordered_json;

json ToJSON(const Msg& m) {
  json j = json::object();
  j["code"] = m.Code();
  if (!m.Args().empty()) {
    json args = json::array();
    for (const Arg& a : m.Args()) {
      if (a.IsText()) {
        args.push_back(a.Text());
      } else if (a.IsInt()) {
        args.push_back(a.Int());
      } else {
        args.push_back(ToJSON(a.Nested()));
      }
    }
    j["args"] = std::move(args);
  }
  return j;
}

bool FromJSON(const json& j, Msg& out) {
  if (!j.is_object()) return false;
  std::string code;
  // A missing or null code is read as an empty one; a code of another type refuses the whole
  // message.
  if (auto it = j.find("code"); it != j.end()) {
    if (it->is_string()) {
      code = it->get<std::string>();
    } else if (!it->is_null()) {
      return false;
    }
  }
  std::vector<Arg> args;
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const json& a : *it) {
      if (a.is_null()) {
        // Null keeps its place as an empty text, so the positions of the arguments after it do not
        // shift.
        args.emplace_back(std::string());
      } else if (a.is_string()) {
        args.emplace_back(a.get<std::string>());
      } else if (a.is_number_integer()) {
        args.emplace_back(a.get<int64_t>());
      } else if (a.is_number_unsigned()) {
        uint64_t u = a.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) continue;
        args.emplace_back(static_cast<int64_t>(u));
      } else if (a.is_object()) {
        Msg nested;
        if (FromJSON(a, nested)) args.emplace_back(nested);
      }
      // Fractions, truth values and lists are dropped.
    }
  }
  out = MakeV(std::move(code), "", std::move(args));
  return true;
}

void PutText(json& j, std::string_view key, const std::string& text, const Msg& m) {
  std::string k(key);
  j[k] = text;
  j[k + "Msg"] = ToJSON(m);
}

void PutText(json& j, std::string_view key, const std::string& text, const std::optional<Msg>& m) {
  std::string k(key);
  j[k] = text;
  if (m) j[k + "Msg"] = ToJSON(*m);
}

void PutTexts(json& j, std::string_view key, const std::vector<std::string>& texts,
              const std::vector<Msg>& msgs) {
  std::string k(key);
  // The lengths of the two lists are not compared, and empty lists are written as [] rather than
  // left out.
  j[k] = texts;
  json list = json::array();
  for (const Msg& m : msgs) list.push_back(ToJSON(m));
  j[k + "Msg"] = std::move(list);
}

std::string Msg::MarshalJSON() const {
  // Without the replace handler dump throws on text that is not valid UTF-8; with it the bad bytes
  // become U+FFFD.
  return ToJSON(*this).dump(-1, ' ', false, json::error_handler_t::replace);
}

Msg Msg::UnmarshalJSON(std::string_view text, Error* err) {
  // With exceptions off, a syntax error gives a discarded value, tested below.
  json j = json::parse(text, nullptr, false);
  Msg out;
  if (j.is_discarded() || !FromJSON(j, out)) {
    if (err) *err = Error::Plain("msg: JSON de message invalide");
    return Msg();
  }
  if (err) *err = Error();
  return out;
}

std::optional<Msg> storedMsg(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Error err;
  Msg m = Msg::UnmarshalJSON(text, &err);
  if (err) return std::nullopt;
  return m;
}

}  // namespace sumbra::msg
