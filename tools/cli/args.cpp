/*
 * Turns a command line into stored option values and positionals, and holds the value checks and
 * environment settings that go with it. parse() matches each word to an OptionSpec and hands it to
 * store(), which files it under the option's long name, where get() and all() find it. Parsing
 * stops at the first error and keeps what was stored before it. The update settings travel through
 * environment variables, so they are readable later in this process and in its children.
 */
#include "args.h"

#include <cerrno>
#include <cstdlib>

#include "child_process.h"

namespace cli {

bool Args::parse(int argc, char** argv, int first, const std::vector<OptionSpec>& options) {
    bool options_done = false;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        // A lone "-" is shorter than 2 and so counts as a positional; after "--" every word does,
        // even one such as "-p".
        if (options_done || a.size() < 2 || a[0] != '-') {
            positionals_.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            // Parsing goes on after a help request, so a later mistake still makes parse() return
            // false with help_ set.
            help_ = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        const OptionSpec* option = nullptr;
        if (a[1] != '-') {
            // a short form: "-p", "-p5", "-p=5"; flags may be clustered: "-qv" is "-q -v"
            for (;;) {
                // Each round peels one flag off a cluster. "-qv" stores -q, becomes "-v", and
                // leaves the loop with -v for the common store() at the end. "-qp5" ends with
                // "-p5", where -p takes the rest as its value. The reset matters: without it, an
                // unknown letter after a good flag would pass as that flag.
                option = nullptr;
                for (const auto& s : options)
                    if (!s.alias.empty() && a.compare(0, s.alias.size(), s.alias) == 0) option = &s;
                // A '=' after a flag also stops the peeling, so "-q=1" reaches the "takes no
                // value" error instead of being read as a cluster.
                if (!option || option->takes_value || a.size() <= option->alias.size() ||
                    a[option->alias.size()] == '=')
                    break;
                if (!store(*option, "")) return false;
                a = "-" + a.substr(option->alias.size());
                name = a;
            }
            if (option && a.size() > option->alias.size()) {
                value = a.substr(option->alias.size());
                // Only one '=' is dropped: "-p=5" gives "5", and "-p=" gives an empty value that
                // still counts as given.
                if (value[0] == '=') value.erase(0, 1);
                inline_value = true;
            }
            // From here on the long name is used, so messages and storage are the same for both
            // forms.
            if (option) name = option->name;
        } else {
            size_t eq = a.find('=');
            if (eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                inline_value = true;
            }
            for (const auto& s : options)
                if (s.name == name) option = &s;
        }
        if (!option) {
            error_ = "unknown option " + name;
            return false;
        }
        if (option->takes_value && !inline_value) {
            if (i + 1 >= argc) {
                error_ = name + " needs a value";
                return false;
            }
            // The next word is taken as it is, even when it starts with '-', and the loop skips
            // it.
            value = argv[++i];
        } else if (!option->takes_value && inline_value) {
            error_ = name + " takes no value";
            return false;
        }
        if (!store(*option, value)) return false;
    }
    return true;
}

bool Args::store(const OptionSpec& option, const std::string& value) {
    auto& slot = values_[option.name];
    // A flag is stored as one empty string, so the slot's size, not its text, shows that the
    // option was given.
    if (!slot.empty() && !option.repeatable) {
        error_ = option.name + " given twice";
        return false;
    }
    slot.push_back(value);
    return true;
}

std::string Args::get(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    // The last occurrence wins. The fallback is only for an option not given: one given with an
    // empty value yields "".
    return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

const std::vector<std::string>& Args::all(const std::string& name) const {
    // The result is a reference, so an option not given needs an empty list that outlives the
    // call.
    static const std::vector<std::string> none;
    auto it = values_.find(name);
    return it == values_.end() ? none : it->second;
}

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool choose_update_settings(const std::string& reply_wait, bool no_sectors_g_j) {
    std::string wait = reply_wait.empty() ? environment("OSTRANA_REPLY_WAIT") : reply_wait;
    if (wait.empty()) wait = "end";
    // Refused before anything is set, so a bad value leaves both variables as they were.
    if (wait != "end" && wait != "full") return false;
    set_environment("OSTRANA_REPLY_WAIT", wait);
    // Written in both cases, so a value inherited from the caller's environment does not decide.
    set_environment("OSTRANA_ERASE_EARLY_END", no_sectors_g_j ? "pass" : "fail");
    return true;
}

bool erase_early_end_passes() { return environment("OSTRANA_ERASE_EARLY_END") == "pass"; }

bool parse_seconds(const std::string& text, double hi, double& out) {
    size_t dots = 0;
    if (text.empty() || text == ".") return false;
    // Letting only digits and dots through keeps out signs, exponents, blanks, "inf" and
    // hexadecimal, which strtod would take. "5." and ".5" pass; "1.2.3" fails on the count of
    // dots.
    for (char c : text) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    if (dots > 1) return false;
    double v = std::strtod(text.c_str(), nullptr);
    // Written as a negated test so that a NaN limit is refused too; out is left alone on failure.
    if (!(v >= 0 && v <= hi)) return false;
    out = v;
    return true;
}

bool parse_int(const std::string& text, long lo, long hi, long& out) {
    if (text.empty()) return false;
    // With digits only, a negative number cannot get in, whatever lo is.
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // strtol returns LONG_MAX on overflow, which could pass a hi of LONG_MAX; only errno tells
    // them apart, and it must be cleared first because success does not reset it.
    errno = 0;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace cli
