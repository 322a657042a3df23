#include "args.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace {

bool to_long(const std::string& text, long min, long max, long& out) {
    if (text.empty()) return false;
    // Letting only digits through refuses signs, spaces and prefixes such as "0x"; strtoll() by
    // itself would accept leading spaces and a sign.
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // strtoll() signals overflow through errno and does not clear it on success, so an old error
    // would make a good number fail. With it cleared, "99999999999999999999" is refused as out of
    // range.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = static_cast<long>(v);
    return true;
}

// The form is left to strtod(), so "1e-3" is accepted here although to_long() takes digits only.
bool to_rate(const std::string& text, double& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The range test is negated as a whole because NaN fails both comparisons: "nan" is refused
    // here, whereas v < 0.0 || v > 1.0 would let it through.
    if (errno != 0 || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
    out = v;
    return true;
}

bool to_sector(const std::string& text, char& out) {
    // Upper case only: "C" passes, while "c", "K" and "AB" fail.
    if (text.size() != 1 || text[0] < 'A' || text[0] > 'J') return false;
    out = text[0];
    return true;
}

}  // namespace

const char* sim_usage() {
    return "usage: ostrana-sim [OPTION]...\n"
           "Plays the controller end of a serial line: the ROM boot loader, the loader program and the\n"
           "controllers on a shared line. Prints \"ready <path>\" once it serves; SIGTERM ends it.\n"
           "\n"
           "The line:\n"
           "  --pty               serve a new pseudo-terminal (the default)\n"
           "  --device PATH       serve an existing serial device instead\n"
           "  --link PATH         make PATH a symlink to the served line (e.g. $OSTRANA_COM_DIR/COM1)\n"
           "  --baud B            pace the line at B baud (10 bits a byte); on a pty, a host whose side is\n"
           "                      set to another rate gets its bytes garbled both ways, as from a real UART\n"
           "                      (without --baud: unpaced, any rate the host sets is taken)\n"
           "  --latency-ms N      hold every answer back N ms, as a USB adapter's latency timer does\n"
           "\n"
           "The loader:\n"
           "  --loader FILE       the ROM also runs the loader image FILE (repeatable); by default it runs\n"
           "                      the sample loader only, and after any other table (a firmware image sent\n"
           "                      as the loader) it answers nothing, as a controller running it would\n"
           "  --any-loader        the ROM runs every whole boot table as the loader (for test loaders)\n"
           "The loader writes only into the nine sectors it erases (A to J without F) and only onto words\n"
           "that read erased (0xFFFF); any other write is answered \"ER\".\n"
           "\n"
           "Records:\n"
           "  --transcript FILE   the decoded exchanges, with times\n"
           "  --wire-out FILE     every byte in both directions\n"
           "  --flash-out FILE    the flash at the end: one line per run of written bytes\n"
           "  --erased-out FILE   the sectors erased, in order\n"
           "\n"
           "Faults (K counts from 1):\n"
           "  --no-a-echo         the ROM boot loader does not echo the opening \"A\"\n"
           "  --bad-echo-at K     loader byte K comes back bit-inverted (repeatable)\n"
           "  --no-echo-at K      loader byte K is not echoed (repeatable)\n"
           "  --no-last-echo      the loader's last byte is not echoed\n"
           "  --zero-echoes K     the loader echoes K zero bytes (default 10)\n"
           "  --bad-id K          the first K \"CS\" are answered \"C:0104\"\n"
           "  --refuse-erase L    sector L (A-J) is answered \"ER\" (repeatable)\n"
           "  --silent-erase L    sector L is never answered (repeatable)\n"
           "  --refuse-frame K    data frame K is refused although its CRC is right (repeatable)\n"
           "  --bad-wd K          \"WD\" number K is answered \"ER\" (repeatable)\n"
           "  --silent-wd K       \"WD\" number K is never answered (repeatable)\n"
           "  --cut-reply K       loader reply K is cut to its first byte (repeatable)\n"
           "  --wrong-address K   \"SA\" number K is repeated with the next address's digits (repeatable)\n"
           "  --short-replies     \"OK\\r\" and \"C:0105\\r\" instead of the full prompt\n"
           "  --late-last-ms MS   the last byte of every loader reply comes MS later\n"
           "  --split-at K        every loader reply is split after its first K bytes ...\n"
           "  --split-ms MS       ... the rest coming MS later (a USB adapter's packets)\n"
           "  --unsolicited-ms MS the loader sends an unsolicited \">\" MS after every reply\n"
           "  --stray-after-erase L  one stray \">\" after the reply to the erase of sector L ...\n"
           "  --stray-ms MS       ... MS after it (default 40)\n"
           "  --corrupt-rate P    each byte sent has one bit flipped with probability P (0 to 1)\n"
           "  --seed S            seed of --corrupt-rate (default 1)\n"
           "  --die-after N       close the line after N bytes received\n"
           "  --die-at-cmd NAME   close the line when the command NAME arrives (e.g. EFC, WD, \"rom A\")\n"
           "  --reply-delay MS    the controller answers every byte and command MS later\n"
           "  --erase-ms MS       an erase takes MS before its \"OK\" (default 20)\n"
           "\n"
           "  --help              this text\n"
           "  --version           the simulator's version\n";
}

namespace {

constexpr long largest = 1000000000L;

// Takes an option's value into SimOptions; false when the value is not one the option takes.
using Setter = std::function<bool(const std::string&)>;

// A count K (from 1) added to a set: the options that name the K-th byte, frame or command.
Setter count_into(std::set<long>& counts) {
    return [&counts](const std::string& v) {
        long k;
        if (!to_long(v, 1, largest, k)) return false;
        counts.insert(k);
        return true;
    };
}

Setter number_into(long& number, long min) {
    return [&number, min](const std::string& v) { return to_long(v, min, largest, number); };
}

Setter text_into(std::string& text) {
    return [&text](const std::string& v) {
        if (v.empty()) return false;
        text = v;
        return true;
    };
}

// A sector letter added to a list of sectors.
Setter sector_into(std::string& sectors) {
    return [&sectors](const std::string& v) {
        char c;
        if (!to_sector(v, c)) return false;
        sectors += c;
        return true;
    };
}

Setter loader_into(std::vector<std::string>& loaders) {
    return [&loaders](const std::string& v) {
        if (v.empty()) return false;
        loaders.push_back(v);
        return true;
    };
}

Setter seed_into(std::uint32_t& seed) {
    return [&seed](const std::string& v) {
        long s;
        if (!to_long(v, 0, 4294967295L, s)) return false;
        seed = static_cast<std::uint32_t>(s);
        return true;
    };
}

// The options that take a value (as the next argument or after "="), and where it goes.
std::map<std::string, Setter> options_with_value(SimOptions& o) {
    FaultPlan& f = o.faults;
    return {
        {"--link", text_into(o.link)},
        {"--loader", loader_into(o.loaders)},
        {"--device", text_into(o.device)},
        {"--transcript", text_into(o.transcript)},
        {"--wire-out", text_into(o.wire_out)},
        {"--flash-out", text_into(o.flash_out)},
        {"--erased-out", text_into(o.erased_out)},
        {"--baud", number_into(o.baud, 1)},
        {"--latency-ms", number_into(o.latency_ms, 0)},
        {"--bad-echo-at", count_into(f.bad_echo_at)},
        {"--no-echo-at", count_into(f.no_echo_at)},
        {"--zero-echoes", number_into(f.zero_echoes, 0)},
        {"--bad-id", number_into(f.bad_id, 0)},
        {"--refuse-erase", sector_into(f.refuse_erase)},
        {"--silent-erase", sector_into(f.silent_erase)},
        {"--refuse-frame", count_into(f.refuse_frame)},
        {"--bad-wd", count_into(f.bad_wd)},
        {"--silent-wd", count_into(f.silent_wd)},
        {"--cut-reply", count_into(f.cut_reply)},
        {"--wrong-address", count_into(f.wrong_address)},
        {"--corrupt-rate", [&f](const std::string& v) { return to_rate(v, f.corrupt_rate); }},
        {"--seed", seed_into(f.seed)},
        {"--die-after", number_into(f.die_after, 1)},
        {"--die-at-cmd", text_into(f.die_at_cmd)},
        {"--reply-delay", number_into(f.reply_delay_ms, 0)},
        {"--erase-ms", number_into(f.erase_ms, 0)},
        {"--late-last-ms", number_into(f.late_last_ms, 0)},
        {"--split-at", number_into(f.split_at, 0)},
        {"--split-ms", number_into(f.split_ms, 0)},
        {"--unsolicited-ms", number_into(f.unsolicited_ms, 0)},
        {"--stray-ms", number_into(f.stray_ms, 0)},
        {"--stray-after-erase", [&f](const std::string& v) { return to_sector(v, f.stray_after_erase); }},
    };
}

// The options without a value, and the switch each turns on.
std::map<std::string, bool*> flag_options(SimOptions& o, bool& pty) {
    return {
        {"--pty", &pty},
        {"--any-loader", &o.any_loader},
        {"--no-a-echo", &o.faults.no_a_echo},
        {"--no-last-echo", &o.faults.no_last_echo},
        {"--short-replies", &o.faults.short_replies},
        {"--help", &o.help},
        {"--version", &o.version},
    };
}

// One argument as given: "--name", or "--name=value" with its value inline.
struct Argument {
    std::string name;
    std::string value;
    bool inline_value = false;
};

Argument split_argument(const std::string& arg) {
    Argument a{arg, "", false};
    auto eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        a.value = arg.substr(eq + 1);
        a.name = arg.substr(0, eq);
        a.inline_value = true;
    }
    return a;
}

}  // namespace

bool parse_args(const std::vector<std::string>& args, SimOptions& o, std::string& error) {
    bool pty = false;
    const std::map<std::string, Setter> with_value = options_with_value(o);
    const std::map<std::string, bool*> flags = flag_options(o, pty);

    for (std::size_t i = 0; i < args.size(); ++i) {
        Argument a = split_argument(args[i]);
        if (auto flag = flags.find(a.name); flag != flags.end()) {
            if (a.inline_value) {
                error = "option " + a.name + " takes no value";
                return false;
            }
            *flag->second = true;
            continue;
        }
        auto option = with_value.find(a.name);
        if (option == with_value.end()) {
            error = "unknown option '" + args[i] + "'";
            return false;
        }
        if (!a.inline_value) {
            if (i + 1 >= args.size()) {
                error = "option " + a.name + " needs a value";
                return false;
            }
            a.value = args[++i];
        }
        if (!option->second(a.value)) {
            error = "bad value '" + a.value + "' for " + a.name;
            return false;
        }
    }
    if (pty && !o.device.empty()) {
        error = "--pty and --device exclude each other";
        return false;
    }
    return true;
}
