// The text terminal side of a headless screen: the title as a status line on standard error,
// and the closing wait for a key on standard input. Internal to the platform's screen.
#pragma once

#include <string>

// A line of standard error redrawn in place while it is a terminal.
struct StatusLine {
    std::string text;
    bool visible = false;  // drawn and not erased since
    // Not empty: the text is parts with this between them, and a line too wide for the terminal
    // loses whole parts from its end (fit_status_line).
    std::string part_separator;
};

// The text as it fits in columns: whole when it does; else, with no separator, its first columns
// bytes; else its longest run of whole leading parts that fits, or, when even the first part
// does not fit, its whole leading clauses (each up to a ", ") that do, else its whole leading
// words (trailing ',', '-' and blanks dropped), or the first columns bytes when not even its
// first word fits.
std::string fit_status_line(const std::string& text, size_t columns, const std::string& separator);

// Draws the text as the status line ("\r", the text fitted to the terminal's width, erase to
// the end of the line) when standard error is a terminal and the text is not empty; else
// nothing.
void draw_status_line(StatusLine& status);

// Erases a visible status line ("\r", erase to the end of the line); else nothing.
void erase_status_line(StatusLine& status);

// Ends a visible status line with a newline, leaving it on the terminal; else nothing.
void end_status_line(StatusLine& status);

// When standard input is a terminal of the foreground process group: shows prompt on the
// terminal (standard error when that is one, else the input terminal), waits for one key (any
// key, Enter and Ctrl-C included) or a stop request, takes the key and whatever else was typed,
// erases the prompt and restores the terminal's mode. Otherwise it returns at once.
void wait_terminal_key(const std::string& prompt);
