/*
 * Finds the terminal's width, cuts text to fit it, and prints lines through the console, or
 * through stdout when the console does not take them.
 */
#include "terminal.h"

#include <cstdio>
#include <cstdlib>

namespace cli {

int terminal_columns() {
    int columns = 0;
    const char* env = std::getenv("COLUMNS");
    // atoi gives 0 for text without a number, so such a COLUMNS is passed over.
    if (env && *env) columns = std::atoi(env);
    if (columns <= 0) columns = console_columns();
    if (columns <= 0) columns = 80;
    return columns < 20 ? 20 : columns;
}

void print_line(const std::string& text) {
    if (write_to_console(text + "\n")) return;
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

std::string fit_to_width(const std::string& text, int columns) {
    // one column short: a full line would wrap on some terminals
    size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 1;
    return text.size() <= room ? text : text.substr(0, room);
}

}  // namespace cli
