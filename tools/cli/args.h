// A small command-line parser: named options with or without a value, and positionals.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cli {

struct OptionSpec {
    std::string name;  // "--port"
    bool takes_value;
    bool repeatable = false;
    std::string alias = "";  // a short form such as "-p" ("-p 5", "-p5"); stored under name
};

class Args {
public:
    // Parses argv[first..argc-1]; false with a message in error() on an unknown option or a
    // missing value. "--name=value" and "--name value" are both taken, and an option's short
    // form as "-p 5" or "-p5", and short flags clustered as "-qv"; "--" ends the options.
    bool parse(int argc, char** argv, int first, const std::vector<OptionSpec>& options);

    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = "") const;
    const std::vector<std::string>& all(const std::string& name) const;
    const std::vector<std::string>& positionals() const { return positionals_; }
    bool wants_help() const { return help_; }
    const std::string& error() const { return error_; }

private:
    // Records one occurrence of an option; false when it may not be given twice.
    bool store(const OptionSpec& option, const std::string& value);

    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> positionals_;
    bool help_ = false;
    std::string error_;
};

// The value of an environment variable, "" when it is not set.
std::string environment(const char* name);

// The library's settings for this process's updates, the one place the tools set them. How it
// reads the loader's replies (OSTRANA_REPLY_WAIT): `reply_wait` ("end" or "full"; empty:
// $OSTRANA_REPLY_WAIT, else "end"); false for another text. What a failed reply to the erase of
// sector G to J does (OSTRANA_ERASE_EARLY_END): the update fails, unless the user said the part
// has no such sectors; then it passes, as the library's own rule has it.
bool choose_update_settings(const std::string& reply_wait, bool no_sectors_g_j);
// True when this process's updates let a failed reply to the erase of G to J end the erase as a success.
bool erase_early_end_passes();

// A number of seconds, whole or decimal ("60", "0.5"), in [0, hi]; false otherwise.
bool parse_seconds(const std::string& text, double hi, double& out);

// A whole decimal number in [lo, hi]; false otherwise.
bool parse_int(const std::string& text, long lo, long hi, long& out);

}  // namespace cli
