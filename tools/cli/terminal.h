// The terminal on stdout: whether it is one, its width, and whether it takes cursor sequences.
#pragma once

#include <string>

namespace cli {

bool stdout_is_terminal();
// The width of the terminal on stdout (at least 20; 80 when unknown, $COLUMNS first).
int terminal_columns();
// Lets the terminal on stdout take cursor sequences (Windows: virtual-terminal output);
// false where it cannot, and the host then shows plain lines.
bool terminal_takes_sequences();
// Writes a line of UTF-8 text to stdout. On a Windows console as wide text (WriteConsoleW), so
// that names outside ASCII (a friendly name in the system's language) show as Windows shows them
// rather than in the console's code page; elsewhere, a pipe or a file included, the UTF-8 bytes.
void print_line(const std::string& text);
// text cut to fit a line of the terminal
std::string fit_to_width(const std::string& text, int columns);

}  // namespace cli
