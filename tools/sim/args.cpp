#include "args.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace {

bool to_long(const std::string& text, long min, long max, long& out) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = static_cast<long>(v);
    return true;
}

bool to_rate(const std::string& text, double& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
    out = v;
    return true;
}

bool to_sector(const std::string& text, char& out) {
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

bool parse_args(const std::vector<std::string>& args, SimOptions& o, std::string& error) {
    const long largest = 1000000000L;
    FaultPlan& f = o.faults;
    bool pty_flag = false;

    using Setter = std::function<bool(const std::string&)>;
    auto count_set = [&](std::set<long>& s) {
        return Setter([&s](const std::string& v) {
            long k;
            if (!to_long(v, 1, 1000000000L, k)) return false;
            s.insert(k);
            return true;
        });
    };
    auto number = [&](long& dst, long min) {
        return Setter([&dst, min, largest](const std::string& v) { return to_long(v, min, largest, dst); });
    };
    auto text = [](std::string& dst) {
        return Setter([&dst](const std::string& v) {
            if (v.empty()) return false;
            dst = v;
            return true;
        });
    };
    auto letters = [](std::string& dst) {
        return Setter([&dst](const std::string& v) {
            char c;
            if (!to_sector(v, c)) return false;
            dst += c;
            return true;
        });
    };

    const std::map<std::string, Setter> with_value = {
        {"--link", text(o.link)},
        {"--loader",
         [&o](const std::string& v) {
             if (v.empty()) return false;
             o.loaders.push_back(v);
             return true;
         }},
        {"--device", text(o.device)},
        {"--transcript", text(o.transcript)},
        {"--wire-out", text(o.wire_out)},
        {"--flash-out", text(o.flash_out)},
        {"--erased-out", text(o.erased_out)},
        {"--baud", number(o.baud, 1)},
        {"--latency-ms", number(o.latency_ms, 0)},
        {"--bad-echo-at", count_set(f.bad_echo_at)},
        {"--no-echo-at", count_set(f.no_echo_at)},
        {"--zero-echoes", number(f.zero_echoes, 0)},
        {"--bad-id", number(f.bad_id, 0)},
        {"--refuse-erase", letters(f.refuse_erase)},
        {"--silent-erase", letters(f.silent_erase)},
        {"--refuse-frame", count_set(f.refuse_frame)},
        {"--bad-wd", count_set(f.bad_wd)},
        {"--silent-wd", count_set(f.silent_wd)},
        {"--cut-reply", count_set(f.cut_reply)},
        {"--wrong-address", count_set(f.wrong_address)},
        {"--corrupt-rate", [&f](const std::string& v) { return to_rate(v, f.corrupt_rate); }},
        {"--seed",
         [&f](const std::string& v) {
             long s;
             if (!to_long(v, 0, 4294967295L, s)) return false;
             f.seed = static_cast<std::uint32_t>(s);
             return true;
         }},
        {"--die-after", number(f.die_after, 1)},
        {"--die-at-cmd", text(f.die_at_cmd)},
        {"--reply-delay", number(f.reply_delay_ms, 0)},
        {"--erase-ms", number(f.erase_ms, 0)},
        {"--late-last-ms", number(f.late_last_ms, 0)},
        {"--split-at", number(f.split_at, 0)},
        {"--split-ms", number(f.split_ms, 0)},
        {"--unsolicited-ms", number(f.unsolicited_ms, 0)},
        {"--stray-ms", number(f.stray_ms, 0)},
        {"--stray-after-erase", [&f](const std::string& v) { return to_sector(v, f.stray_after_erase); }},
    };
    const std::map<std::string, bool*> flags = {
        {"--pty", &pty_flag},
        {"--any-loader", &o.any_loader},
        {"--no-a-echo", &f.no_a_echo},
        {"--no-last-echo", &f.no_last_echo},
        {"--short-replies", &f.short_replies},
        {"--help", &o.help},
        {"--version", &o.version},
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inline_value = false;
        auto eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        if (auto fl = flags.find(name); fl != flags.end()) {
            if (inline_value) {
                error = "option " + name + " takes no value";
                return false;
            }
            *fl->second = true;
            continue;
        }
        auto opt = with_value.find(name);
        if (opt == with_value.end()) {
            error = "unknown option '" + args[i] + "'";
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) {
                error = "option " + name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (!opt->second(value)) {
            error = "bad value '" + value + "' for " + name;
            return false;
        }
    }
    if (pty_flag && !o.device.empty()) {
        error = "--pty and --device exclude each other";
        return false;
    }
    return true;
}
