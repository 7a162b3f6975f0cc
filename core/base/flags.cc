/*
 * Binds named flags to the caller's variables and parses an argument list into them. A declaration
 * stores the default in its target and files an entry under the name; Parse then has ParseOne take
 * flags off the front of a copy until none is left, and the remainder becomes Args(). Declarations
 * must come before Parse, and the targets must outlive it, since only raw pointers are kept. Each
 * target is written as its flag is read, so an error later in the list leaves the earlier values
 * in place.
 */
#include "core/base/flags.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "core/base/text.h"

namespace sumbra {
namespace {

// Only these spellings count: "tRUE" or "yes" is refused, and *v is then left as it was.
bool ParseBool(std::string_view s, bool* v) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *v = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *v = false;
    return true;
  }
  return false;
}

}  // namespace

const Error& FlagSet::ErrHelp() {
  // A single static object, so that Parse can recognise a help request with Is.
  static const Error e = Error::Plain("flag: help requested");
  return e;
}

FlagSet::FlagSet(std::string name, OnError on_error)
    : name_(std::move(name)),
      on_error_(on_error),
      out_([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }) {}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  // Declaring a name again replaces its entry. The target's type is lost in the void pointer, and
  // the kind is what tells ParseOne how to cast it back.
  flags_[std::move(name)] =
      Flag{Kind::kString, target, std::move(usage), GoQuote(def), def.empty()};
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_[std::move(name)] =
      Flag{Kind::kBool, target, std::move(usage), def ? "true" : "false", !def};
}

void FlagSet::Int64(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  flags_[std::move(name)] =
      Flag{Kind::kInt, target, std::move(usage), std::to_string(def), def == 0};
}

bool FlagSet::Given(std::string_view name) const {
  for (const auto& g : given_)
    if (g == name) return true;
  return false;
}

std::string FlagSet::UsageText() const {
  std::string s = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string b = "  -" + name;
    if (f.kind == Kind::kString) b += " string";
    if (f.kind == Kind::kInt) b += " int";
    // "  -x" is four characters, so a one-letter boolean keeps its text on the same line; "  -n
    // int" is longer and moves the text to the next.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : f.usage) {
      b += c;
      if (c == '\n') b += "    \t";
    }
    // A default of "", false or 0 is not worth showing and is left out.
    if (!f.zero_default) b += " (default " + f.def_text + ")";
    s += b + "\n";
  }
  return s;
}

// Prints before it returns, so a caller that receives the error need not print it again.
Error FlagSet::Fail(std::string text) {
  out_(text + "\n");
  out_(UsageText());
  return Error::Plain(std::move(text));
}

Status FlagSet::ParseOne(std::vector<std::string>& args, bool* more) {
  *more = false;
  if (args.empty()) return Ok();
  const std::string s = args.front();
  // A lone "-" counts as an ordinary argument and stays in the list.
  if (s.size() < 2 || s[0] != '-') return Ok();
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    // The "--" itself is dropped, and `more` stays false, so what follows is kept even if it looks
    // like a flag.
    if (s.size() == 2) {
      args.erase(args.begin());
      return Ok();
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
  args.erase(args.begin());
  bool has_value = false;
  std::string value;
  // Only the first '=' splits: "-x=a=b" gives x the value "a=b", and "-x=" gives it an empty
  // value.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  // Help is looked for only after the lookup fails, so a program may declare its own "h" or
  // "help".
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      out_(UsageText());
      return ErrHelp();
    }
    return Fail("flag provided but not defined: -" + name);
  }
  Flag& f = it->second;
  // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends the
  // parsing.
  if (f.kind == Kind::kBool) {
    bool v = true;
    if (has_value && !ParseBool(value, &v)) {
      return Fail("invalid boolean value " + GoQuote(value) + " for -" + name + ": parse error");
    }
    *static_cast<bool*>(f.target) = v;
  } else {
    // The next argument is taken even when it starts with '-', so "-n -5" works.
    if (!has_value && !args.empty()) {
      has_value = true;
      value = args.front();
      args.erase(args.begin());
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    if (f.kind == Kind::kString) {
      *static_cast<std::string*>(f.target) = value;
    } else {
      int64_t v = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      // Overflow shows up in ec, and trailing text such as the x of "12x" leaves ptr short of the
      // end; both are refused.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        return Fail("invalid value " + GoQuote(value) + " for flag -" + name + ": parse error");
      }
      *static_cast<int64_t*>(f.target) = v;
    }
  }
  given_.push_back(name);
  *more = true;
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& in) {
  std::vector<std::string> args = in;
  for (;;) {
    bool more = false;
    Status st = ParseOne(args, &more);
    if (!st) {
      if (on_error_ == OnError::kExit) std::exit(Is(st.error(), ErrHelp()) ? 0 : 2);
      return st;
    }
    if (!more) break;
  }
  // Reached only on success; after an error the earlier Args() stay.
  rest_ = std::move(args);
  return Ok();
}

}  // namespace sumbra
