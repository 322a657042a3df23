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
// text cut to fit a line of the terminal
std::string fit_to_width(const std::string& text, int columns);

}  // namespace cli
