// Bytes given on the command line and bytes shown to the user.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli {

// "CS\r" with \r \n \t \\ \xNN escapes; false on a bad escape.
bool unescape_text(const std::string& text, std::vector<unsigned char>& out, std::string& why);
// "41 0d 43" (pairs separated by blanks, either case); false on anything else.
// 0..15 for a hex digit of either case, -1 otherwise.
int hex_value(char c);

bool parse_hex_bytes(const std::string& text, std::vector<unsigned char>& out, std::string& why);
// "4F 4B 0D 0A 3E"
std::string hex_text(const unsigned char* data, size_t n);
// OK\r\n> : printable as they are, the rest escaped as on input.
std::string escaped_text(const unsigned char* data, size_t n);

}  // namespace cli
