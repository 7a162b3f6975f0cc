// Command-line flags with the usual single-dash semantics: "-x" and "--x",
// "-x=v" and "-x v", booleans only as "-b" or "-b=false"; parsing stops at the
// first argument that is not a flag, or after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace sumbra {

class FlagSet {
 public:
  // kExit: "-h"/"-help" prints the usage and exits 0, a malformed flag prints
  // its message and the usage and exits 2. kContinue: both are returned as
  // errors (ErrHelp() for help) after the same printing.
  enum class OnError { kContinue, kExit };

  FlagSet(std::string name, OnError on_error);

  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void Int64(int64_t* target, std::string name, int64_t def, std::string usage);

  Status Parse(const std::vector<std::string>& args);
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool Given(std::string_view name) const;

  // "Usage of NAME:" and one entry per flag, sorted by name.
  std::string UsageText() const;
  // Where messages and the usage text go (standard error by default).
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

  // "flag: help requested"
  static const Error& ErrHelp();

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string def_text;
    bool zero_default;
  };

  Error Fail(std::string text);
  Status ParseOne(std::vector<std::string>& args, bool* more);

  std::string name_;
  OnError on_error_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> given_;
  std::function<void(std::string_view)> out_;
};

}  // namespace sumbra
