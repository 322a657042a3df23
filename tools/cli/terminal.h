// The terminal on stdout: whether it is one, its width, and whether it takes cursor sequences.
#pragma once

#include <string>

#include "console.h"  // stdout_is_terminal(), terminal_takes_sequences()

namespace cli {

// The width of the terminal on stdout (at least 20; 80 when unknown, $COLUMNS first).
int terminal_columns();
// Writes a line of UTF-8 text to stdout. On a Windows console as wide text, so that names
// outside ASCII (a friendly name in the system's language) show as Windows shows them rather
// than in the console's code page; elsewhere, a pipe or a file included, the UTF-8 bytes.
void print_line(const std::string& text);
// text cut to fit a line of the terminal
std::string fit_to_width(const std::string& text, int columns);

}  // namespace cli
