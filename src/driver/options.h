// The command line: `palettise [OPTION]... [FOLDER|FILE]...`, read by libc's getopt_long.
//
// Short options may be grouped (-j4 or -j 4), long ones take their value as --jobs=4 or --jobs 4
// and may be shortened to any unambiguous prefix (--out); "--" ends the options, and a lone "-"
// is an operand. Options and the operand may come in any order.
#pragma once

#include <string>
#include <vector>

#include "driver/settings.h"

// The largest --jobs accepted: every slot keeps a texture's tables and a thread of its own.
inline constexpr int max_jobs = 1024;

enum class Command { run, help, version, decode, error };

// What a run is asked to do. An option added later gets a field in BatchSettings (or here, when
// the batch does not read it), an entry in the option table of options.cpp and its lines in
// usage_text (which the README quotes).
struct CommandLine {
    Command command = Command::run;
    // With Command::run: the batch's settings, inputs and folders as given. Without arguments
    // the defaults, the run of old; with any, those of settings_with_arguments and then the
    // options.
    BatchSettings settings;
    // --decode CODED OUT: the coded file to read and the picture to write, a PNG when OUT ends
    // in .png, else a BMP.
    std::string decode_input;
    std::string decode_output;
    bool force = false;  // --force: --decode may replace an existing OUT.bmp
    // With Command::error: one line naming the problem, ending with a hint to --help, no newline.
    std::string error;
};

// Reads the arguments that follow the program name. Only the command line is looked at: whether
// the folders exist is for the caller to check (see check_folders).
CommandLine parse_command_line(const std::vector<std::string>& arguments);

// What --help prints, ending with a newline.
const char* usage_text();

// What --version prints, ending with a newline.
std::string version_text();

// Checks that every input is a folder that can be read, a regular file or a missing name
// without a trailing '/' (a FILE, which the batch reports as it reports a file it cannot read,
// working on the others), that settings.output_folder (when given) is a folder or can be made
// as one with its missing parents (the nearest name above it that exists is a folder; a symbolic
// link that leads to no folder cannot be made), and that settings.report_file (when given) is
// no folder and lies in one. Returns "" when they are, otherwise the error
// line as usage_error makes it. Reads nothing and writes nothing.
std::string check_folders(const BatchSettings& settings);
