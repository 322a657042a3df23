/*
 * Converts between bytes and the two notations users see, escaped text and hex pairs. The two
 * parsers clear their output, then append byte by byte and stop at the first error with a reason
 * in why, leaving the bytes decoded so far; the two formatters cannot reject input, and give an
 * empty string for no bytes.
 */
#include "term_text.h"

#include <cstdio>

namespace cli {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool unescape_text(const std::string& t, std::vector<unsigned char>& out, std::string& why) {
    out.clear();
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c != '\\') {
            out.push_back(static_cast<unsigned char>(c));
            continue;
        }
        // This steps from the backslash to the escape letter, so t[i] below is in range.
        if (++i >= t.size()) {
            why = "the text ends in a lone backslash";
            return false;
        }
        switch (t[i]) {
        case 'r': out.push_back('\r'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case '\\': out.push_back('\\'); break;
        case 'x': {
            // Digits beyond the end count as invalid, so "\x4" is refused. For "\x41" the values 4
            // and 1 give 65, and i moves past both digits.
            int hi = i + 1 < t.size() ? hex_value(t[i + 1]) : -1;
            int lo = i + 2 < t.size() ? hex_value(t[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                why = "\\x needs two hex digits";
                return false;
            }
            out.push_back(static_cast<unsigned char>(hi * 16 + lo));
            i += 2;
            break;
        }
        default: why = std::string("unknown escape \\") + t[i]; return false;
        }
    }
    return true;
}

bool parse_hex_bytes(const std::string& t, std::vector<unsigned char>& out, std::string& why) {
    out.clear();
    size_t i = 0;
    while (i < t.size()) {
        if (t[i] == ' ') {
            ++i;
            continue;
        }
        int hi = hex_value(t[i]);
        int lo = i + 1 < t.size() ? hex_value(t[i + 1]) : -1;
        // A pair must be followed by a blank or the end: "41 0D" passes, but "410D" fails at its
        // third character. Empty or blank text is accepted and gives no bytes.
        bool ends = i + 2 >= t.size() || t[i + 2] == ' ';
        if (hi < 0 || lo < 0 || !ends) {
            why = "--hex takes pairs of hex digits separated by blanks, e.g. \"41 0D\"";
            return false;
        }
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

std::string hex_text(const unsigned char* data, size_t n) {
    std::string s;
    // Room for a blank, two digits and the terminating zero.
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
        s += buf;
    }
    return s;
}

std::string escaped_text(const unsigned char* data, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = data[i];
        // Backslash and quote are escaped as well, so the result can stand between quotes and a
        // real backslash is not mistaken for an escape.
        if (c == '\r') s += "\\r";
        else if (c == '\n')
            s += "\\n";
        else if (c == '\t')
            s += "\\t";
        else if (c == '\\')
            s += "\\\\";
        else if (c == '"')
            s += "\\\"";
        else if (c >= 0x20 && c < 0x7F)
            s += static_cast<char>(c);
        else {
            char buf[8];
            // The byte is unsigned, so it prints as exactly two digits: 0x07 becomes "\x07" and
            // 0xFF becomes "\xFF".
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            s += buf;
        }
    }
    return s;
}

}  // namespace cli
