// The command-line option parser of the administration tool: options with one or two leading
// dashes, a value after "=" or as the next argument, a boolean alone meaning true ("=false"
// switches it off), parsing stopping at the first argument that is not an option, and a usage
// listing of every option with its usage text and default.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarnwick::admin {

class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}

  void Text(const std::string& name, std::string def, std::string usage);
  void Int(const std::string& name, int64_t def, std::string usage);
  void Bool(const std::string& name, bool def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses `args`. On an error `error()` holds the parser's message; the values read before the
  // faulty argument are kept. kHelp means "-h" or "-help" was given (and not declared).
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& error() const { return error_; }
  // "Usage of NAME:" and one entry per option in name order.
  std::string Usage() const;

  const std::string& text(const std::string& name) const { return opts_.at(name).text; }
  int64_t integer(const std::string& name) const { return opts_.at(name).integer; }
  bool boolean(const std::string& name) const { return opts_.at(name).boolean; }
  // The arguments after the first one that is not an option.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  enum class Type { kText, kInt, kBool };
  struct Option {
    Type type;
    std::string usage;
    std::string def;  // the default as text
    std::string text;
    int64_t integer = 0;
    bool boolean = false;
  };
  bool set(Option& o, const std::string& name, const std::string& value);

  std::string name_;
  std::map<std::string, Option> opts_;
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace tarnwick::admin
