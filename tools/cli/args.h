// A small command-line parser: named options with or without a value, and positionals.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cli {

struct OptionSpec {
    std::string name;     // "--port"
    bool takes_value;
    bool repeatable = false;
};

class Args {
public:
    // Parses argv[first..argc-1]; false with a message in error() on an unknown option or a
    // missing value. "--name=value" and "--name value" are both taken; "--" ends the options.
    bool parse(int argc, char** argv, int first, const std::vector<OptionSpec>& options);

    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = "") const;
    const std::vector<std::string>& all(const std::string& name) const;
    const std::vector<std::string>& positionals() const { return positionals_; }
    bool wants_help() const { return help_; }
    const std::string& error() const { return error_; }

private:
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> positionals_;
    bool help_ = false;
    std::string error_;
};

// A whole decimal number in [lo, hi]; false otherwise.
bool parse_int(const std::string& text, long lo, long hi, long& out);

}  // namespace cli
