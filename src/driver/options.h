// The command line: `palettise [OPTION]... [FOLDER]`, read with getopt_long's conventions.
//
// Short options may be grouped (-j4 or -j 4), long ones take their value as --jobs=4 or --jobs 4
// and may be shortened to any unambiguous prefix (--out); "--" ends the options, and a lone "-"
// is an operand. Options and the operand may come in any order.
#pragma once

#include <string>
#include <vector>

// The largest --jobs accepted: every slot keeps a texture's tables and a thread of its own.
inline constexpr int max_jobs = 1024;

// What a run is asked to do. The defaults are the run without arguments.
struct Options {
    std::string folder;  // FOLDER as given; "" for DazIruv2 beside the executable
    std::string output;  // -o DIR as given; "" for each result beside its source
    int jobs = 2;        // -j N: textures searched at once; 0 for one per core the process may use
    bool window = true;  // --no-window clears it: headless even when a display is there
    bool wait = true;    // --no-wait clears it: no closing wait for a key
    int effort = 0;      // --effort N, 1 to 100: the thorough search; 0 for the default search
    bool export_coded = false;  // --export: each result's coded texture written beside it too
    // --seed=content: each start palette drawn from a generator seeded by its own texture's
    // pixels; false (--seed=listing) for one generator drawn in listing order.
    bool seed_from_content = false;
    // --decode CODED OUT.bmp: the coded file to read and the BMP to write its picture to.
    std::string decode_input;
    std::string decode_output;
    // An option added later gets a field here, an entry in the option table of options.cpp and
    // its lines in usage_text (which the README quotes).
};

enum class Command { run, help, version, decode, error };

struct CommandLine {
    Command command = Command::run;
    Options options;
    // With Command::error: one line naming the problem, ending with a hint to --help, no newline.
    std::string error;
    // True when there were no arguments at all: the run then keeps every message of old.
    bool plain = true;
};

// Reads the arguments that follow the program name. Only the command line is looked at: whether
// the folders exist is for the caller to check (see check_folders).
CommandLine parse_command_line(const std::vector<std::string>& arguments);

// "palettise: <problem> (see 'palettise --help')": the form of every command-line error.
std::string usage_error(const std::string& problem);

// What --help prints, ending with a newline.
const char* usage_text();

// What --version prints, ending with a newline.
std::string version_text();

// Checks that options.folder (when given) is a folder that can be read, and that options.output
// (when given) is a folder or can be made as one whose parent exists (a symbolic link that leads
// to no folder cannot). Returns "" when they are,
// otherwise the error line as usage_error makes it. Reads nothing and writes nothing.
std::string check_folders(const Options& options);
