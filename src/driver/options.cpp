/*
 * Turns the program's arguments into a CommandLine and checks that the files and folders it names
 * can be used. One table drives the parse: parse_command_line builds getopt_long's tables from it,
 * finds the entry again by the code getopt_long returns, and lets the entry's own function check
 * the value and store it. Rules that tie one option to another wait until the whole line is read,
 * so they hold whatever the order of the options. A problem found while parsing comes back as a
 * CommandLine whose command is Command::error, with the text to print. check_folders is the second
 * step, for a search run only: it looks at the file system but changes nothing there, and main
 * makes the output folder afterwards.
 */
#include "driver/options.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <getopt.h>

#include <sys/stat.h>
#include <unistd.h>

#include "image/image.h"
#include "image/picture.h"
#include "optimiser/thorough/thorough.h"

#ifndef PALETTISE_VERSION
// Used when the build gives no version. A definition from the build must expand to a string, since
// version_text adds it to one.
#define PALETTISE_VERSION "unknown"
#endif

namespace {

// Printed as it stands, so it begins right after the opening parenthesis (no blank first line) and
// ends with its own newline. The text must not hold a closing parenthesis directly followed by a
// double quote, which would end the raw string. Its figures are plain text: the effort range of 1
// to 100 does not follow thorough_min_effort and thorough_max_effort as set_effort's message does.
const char usage[] =
    R"(Usage: palettise [OPTION]... [FOLDER|FILE]...
  or:  palettise --decode [--force] CODED OUT.bmp|OUT.png
Search, for every *.bmp, *.png, *.tga, *.jpg and *.jpeg texture in each FOLDER
and for each FILE, a 256-colour palette under which its 4x4-block coding looks
closest to it, and write each result as a 24-bit BMP named as its source with
".bmp" appended (wall.png -> wall.png.bmp). Each file is read by what it holds,
whatever its suffix; a pixel whose alpha is below 128 is taken as transparent
(black), and a texture that is all or mostly (over 90%) transparent is told on
standard error. A texture's top-left 256x256 is coded (with --resize all of it,
scaled); a smaller one gets a magenta surround. Without FOLDER or FILE, the
folder DazIruv2 beside the executable is used (without any argument at all,
only its *.bmp files, read as BMP). The textures are taken once at start-up, in
the order given, each folder's in byte order of their names; a texture named
twice is taken once, and an earlier result of either format beside its source
(wall.png.bmp or wall.png.png beside wall.png) is skipped.

Options:
  -o, --output=DIR  write the results into DIR (made if missing, with its
                    missing parents); FOLDER is then only read. DIR naming the
                    one FOLDER itself is the same as no -o. Without it, results
                    go beside their sources
  -r, --recursive   take the textures of every FOLDER's sub-folders too, each
                    sub-folder in the place of its name; hidden folders and
                    links to folders are not entered (nor DIR), and a folder
                    reached twice (a bind mount) only once. A sub-folder that
                    cannot be read is named and counts as failed. With -o,
                    results go to the same sub-folder of DIR
  -j, --jobs=N      search N textures at once, one worker each (default 2); 0
                    means one per core the process may run on. The results
                    are the same for every N
      --effort=N    search each texture thoroughly (N from 1 to 100) instead
                    of the search that stops by itself: up to N x 10,000
                    trials, fewer for a texture of few kinds of block and
                    none once nothing can improve. Lower errors for more
                    time, the same results for every --jobs; 1 costs about
                    the same time
      --seed=RULE   where each texture's start palette is drawn from. listing
                    (the default): one generator in the order the textures
                    are listed, so a result depends on the textures listed
                    before it. content: a generator started at a 32-bit hash
                    (FNV-1a) of the texture's own quantised 256x256 pixels,
                    so a result depends on its pixels and the options alone.
                    --effort depends on the texture alone either way
      --shard=K/N   work only on the textures whose place in the listing
                    (counted from 1) is K modulo N, 1 <= K <= N: N runs with
                    K = 1 to N write the files of one run. Only with results
                    that depend on the texture alone (--seed=content or
                    --effort)
  -u, --update      leave alone a texture whose result (and coded texture,
                    with --export) exists and is newer than it. With
                    --seed=listing a texture redone starts from the draws it
                    would have in a whole run, so an update is the same bytes
                    only while the listing itself is unchanged
  -q, --quiet       print no line per texture written, and of the summary
                    only the failures
  -z, --null        end each line of standard output with a NUL instead of a
                    newline, its names as they are (for xargs -0, read -d '')
  -v, --verbose     tell each texture that is not 256x256 and what of it is
                    coded, instead of one line that counts them
      --no-window   show no window, even when a display is there
      --wait        when the run ends, keep the window (or the terminal) until
                    a key is pressed
      --no-wait     end without waiting for a key (the default with arguments)
      --export      with each result also write its coded texture (the
                    palette, every block's window and every pixel's index;
                    docs/coded-format.md), named as the source with ".coded"
                    appended (wall.bmp -> wall.bmp.coded), beside the result
                    (in DIR with -o)
      --format=F    write the results as F: bmp (the default) or png, a
                    24-bit PNG named as the source with ".png" appended
                    (wall.png -> wall.png.png); a result with transparent
                    black is an RGBA PNG, alpha 0 there and 255 elsewhere
      --ext=EXT     name each result as its source with its last suffix
                    replaced by EXT (wall.tga -> wall.png with --format png
                    --ext .png; wall -> wall.png). A result that would replace
                    its own source, or one that two textures would write, is
                    refused before anything is read; a file named as another
                    texture's result is an earlier result, never a texture
      --resize      scale a texture that is not 256x256 to fit 256x256, its
                    aspect kept (the rest magenta), instead of coding its
                    top-left part. Scaled in linear light, so that fine
                    detail keeps its brightness, weighted by alpha, so that
                    transparent pixels do not darken edges; with the
                    Mitchell filter to shrink (sharp, without the halos of
                    sharper filters at hard edges) and Catmull-Rom to
                    enlarge (smooth, and exact at the source's pixels)
      --decode      decode the coded texture CODED into the 24-bit picture
                    OUT, a PNG when OUT ends in .png (RGBA as with
                    --format=png), else a BMP, written as results are, and
                    exit. An existing OUT is refused, and CODED itself always
      --force       with --decode: replace an existing OUT. --decode takes no
                    other option, and --force is for --decode alone: an option
                    that would do nothing is refused as a wrong command line
      --report=FILE
                    once the run is over (stopped or not), write FILE, a page
                    for a browser over its textures, worst first: each one's
                    pictures, error, PSNR over its own area, trials and time,
                    and the failures with their reasons
  -h, --help        print this help and exit
      --version     print the version and exit

Holding Escape, closing the window, Ctrl-C, SIGTERM or SIGHUP stop the run
early: unfinished textures are not written; those whose search had ended are.
A run stopped by a signal ends, after its clean-up, by that same signal (a
shell sees 130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP), so a shell loop
around it stops as well.

A FILE of - reads one texture from standard input and writes its result, the
same bytes, to standard output instead of a line (not with -o, --export, -r,
-u, --shard or --ext); standard error tells what it tells of a FILE.

Standard output has one line per texture written: SOURCE, the file written
and its final error (with --export, then the coded file), separated by tabs.
In its names a backslash, a tab, a newline and other control bytes are
escaped as ls -b does (\\, \t, \n, \r, \ooo); with -z they are as they are.
A texture that failed never appears there. At the end standard error sums up:
the number of textures not 256x256, then written, failed, skipped (earlier
results, --update), stopped and the time, then each failure again with its
reason ("palettise: failed to load 'path': reason").

Exit status:
  0  every texture was written; with --decode: OUT was written
  1  a texture failed to load (a FILE missing or unreadable included), to be
     searched or to be written (the others were written), a sub-folder could
     not be read (-r), or there was no texture to work on
  2  the command line is wrong, or FOLDER (a missing name ending in '/'
     included) or DIR cannot be used (DIR must be, or become, a folder in
     which a file can be made); nothing was read or written. With --decode:
     CODED cannot be read, OUT exists (without --force) or is CODED, or OUT
     cannot be written
  3  the run was stopped before its end by Escape or the window closed
Without any argument the run ends with 0 whatever happened, and waits for a
key at its end.

Examples:
  palettise ~/textures
      results beside the textures, as ~/textures/wall.bmp.bmp
  palettise ~/textures -o ~/textures/coded -j 0
      results in ~/textures/coded, searched on every core
  palettise --wait ~/textures
      the window stays open at the end until a key is pressed
  nice palettise ~/textures
      the searches at a lower priority: the run keeps the one it starts with
  palettise --effort 10 ~/textures
      a thorough search, ten times the trials of --effort 1
  palettise --export ~/textures &&
    palettise --decode ~/textures/wall.bmp.coded wall-decoded.bmp
      coded textures beside the results, and one decoded back to its picture
)";

// One row of the option table. takes_value must fit apply: it decides whether getopt_long demands
// a value or refuses one, and a function of an option without a value is handed "".
struct OptionEntry {
    const char* long_name;
    char short_name;  // '\0' for none
    bool takes_value;
    // Returns "" or the problem with the value.
    std::string (*apply)(CommandLine& line, const std::string& value);
};

std::string set_jobs(CommandLine& line, const std::string& value)
{
    // Digits only: no sign, no blanks, no hex; leading zeros are harmless.
    bool digits = !value.empty();
    // Wider than the int it is stored in, and the loop stops as soon as n passes max_jobs, so a
    // long row of digits cannot overflow it.
    long long n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        n = n * 10 + (c - '0');
        if (n > max_jobs)
            break;
    }
    if (!digits || n > max_jobs)
        return "invalid number of jobs '" + value + "' (a whole number from 0 to " +
            std::to_string(max_jobs) + ")";
    // 0 is let through here as "one per core"; main replaces it by available_cores(), or by 1 when
    // the texture comes from standard input.
    line.settings.jobs = int(n);
    return "";
}

std::string set_effort(CommandLine& line, const std::string& value)
{
    // Digits only, as for --jobs.
    bool digits = !value.empty();
    // An int is enough because the limit is tested before each further digit is added. With a
    // limit of 100, "10000" reaches 1000 after four digits and is refused at the fifth, while
    // "101" passes the loop and is refused by the range test after it.
    int n = 0;
    for (char c : value) {
        if (c < '0' || c > '9' || n > thorough_max_effort) {
            digits = false;
            break;
        }
        n = n * 10 + (c - '0');
    }
    if (!digits || n < thorough_min_effort || n > thorough_max_effort)
        return "invalid effort '" + value + "' (a whole number from " +
            std::to_string(thorough_min_effort) + " to " + std::to_string(thorough_max_effort) +
            ")";
    // 0 can never be stored from the command line, as the range starts at 1; parse_command_line's
    // shard rule reads an effort of 0 as --effort not given.
    line.settings.effort = n;
    return "";
}

std::string set_seed(CommandLine& line, const std::string& value)
{
    if (value == "listing")
        line.settings.seed_from_content = false;
    else if (value == "content")
        line.settings.seed_from_content = true;
    else
        return "invalid seed rule '" + value + "' (listing or content)";
    return "";
}

// Digits only, as for --jobs, up to max_shards: the number or -1.
constexpr int max_shards = 1000000;
// The length test comes first and keeps the sum inside an int: seven digits give at most 9999999.
// It also counts leading zeros, so "0000001" is 1 but "00000001" is refused. 0 is returned as a
// number and left for set_shard to refuse.
int shard_number(const std::string& digits)
{
    if (digits.empty() || digits.size() > 7)
        return -1;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n <= max_shards ? n : -1;
}

std::string set_shard(CommandLine& line, const std::string& value)
{
    // Only the first slash parts the value. In "1/2/3" the second part is "2/3", whose slash is no
    // digit, so shard_number gives -1 and the value is refused; an empty side, as in "/4", ends
    // the same way.
    const size_t slash = value.find('/');
    const int k = slash == std::string::npos ? -1 : shard_number(value.substr(0, slash));
    const int n = slash == std::string::npos ? -1 : shard_number(value.substr(slash + 1));
    if (k < 1 || n < 1 || k > n)
        return "invalid shard '" + value +
            "' (K/N with whole numbers 1 <= K <= N <= " + std::to_string(max_shards) + ")";
    // Both are stored together and only after the range test, so shards > 0 implies 1 <= shard <=
    // shards, which ListingRequest asks for.
    line.settings.shard = k;
    line.settings.shards = n;
    return "";
}

std::string set_output(CommandLine& line, const std::string& value)
{
    // An empty output_folder means "no -o" to check_folders and main, so storing an empty value
    // would silently send the results beside their sources.
    if (value.empty())
        return "the output folder is an empty name";
    line.settings.output_folder = value;
    return "";
}

std::string set_report(CommandLine& line, const std::string& value)
{
    // Refused because report_file_problem takes an empty name as no report asked for.
    if (value.empty())
        return "the report is an empty name";
    line.settings.report_file = value;
    return "";
}

std::string set_ext(CommandLine& line, const std::string& value)
{
    // A suffix of a file name: a dot, then at least one byte, no separator.
    if (value.size() < 2 || value[0] != '.' || value.find('/') != std::string::npos ||
        value == "..")
        return "invalid result suffix '" + value + "' (a dot and a name, as .png)";
    // Whether the suffix suits the result format is not asked here: a --format may still follow,
    // so parse_command_line compares the two after its loop.
    line.settings.result_suffix = value;
    return "";
}

std::string set_format(CommandLine& line, const std::string& value)
{
    if (value != "bmp" && value != "png")
        return "invalid result format '" + value + "' (bmp or png)";
    line.settings.png_results = value == "png";
    return "";
}

// An option that sets one setting to a fixed value.
template <auto field, bool value>
std::string set_flag(CommandLine& line, const std::string&)
{
    // The value text is ignored. When two options set the same field the later one wins: "--wait
    // --no-wait" leaves wait false.
    line.settings.*field = value;
    return "";
}

// The first of --help, --version and --decode wins, as each would end the parse.
template <Command command>
std::string set_command(CommandLine& line, const std::string&)
{
    // Command::run is the starting value, so it means that none of the three was given yet. The
    // parse goes on after this, so an unknown option behind --help still turns the line into an
    // error.
    if (line.command == Command::run)
        line.command = command;
    return "";
}

// The entries' places give the long-only options their codes (see option_code). Both getopt_long's
// tables and find_code work them out from here, so entries can be added or moved without touching
// a number. A new option that --decode should accept must also be named in for_decode.
const OptionEntry option_table[] = {
    {"output", 'o', true, set_output},
    {"jobs", 'j', true, set_jobs},
    {"effort", '\0', true, set_effort},
    {"format", '\0', true, set_format},
    {"ext", '\0', true, set_ext},
    {"seed", '\0', true, set_seed},
    {"report", '\0', true, set_report},
    {"recursive", 'r', false, set_flag<&BatchSettings::recursive, true>},
    {"shard", '\0', true, set_shard},
    {"update", 'u', false, set_flag<&BatchSettings::update, true>},
    {"no-window", '\0', false, set_flag<&BatchSettings::window, false>},
    {"wait", '\0', false, set_flag<&BatchSettings::wait, true>},
    {"no-wait", '\0', false, set_flag<&BatchSettings::wait, false>},
    {"export", '\0', false, set_flag<&BatchSettings::export_coded, true>},
    {"resize", '\0', false, set_flag<&BatchSettings::resize, true>},
    {"decode", '\0', false, set_command<Command::decode>},
    {"null", 'z', false, set_flag<&BatchSettings::null_records, true>},
    {"verbose", 'v', false, set_flag<&BatchSettings::verbose, true>},
    {"quiet", 'q', false, set_flag<&BatchSettings::quiet, true>},
    {"force", '\0', false,
     [](CommandLine& line, const std::string&) {
         // Written out because force is a member of CommandLine itself, while set_flag reaches
         // only members of its settings.
         line.force = true;
         return std::string();
     }},
    {"help", 'h', false, set_command<Command::help>},
    {"version", '\0', false, set_command<Command::version>},
};

// The options --decode takes; every other option is for a search run only. --force does
// something only with --decode.
bool for_decode(const OptionEntry& entry)
{
    // Matched by long name, so renaming one of these in option_table means renaming it here too,
    // or --decode would refuse it. help and version are in the list so that "--decode --help" is
    // not called misuse; the first of them still decides the command.
    for (const char* name : {"decode", "force", "help", "version"})
        if (std::strcmp(entry.long_name, name) == 0)
            return true;
    return false;
}

// An option given that does nothing in the run asked for, as the user wrote it: misuse, so
// that a mistyped or misplaced option is not taken silently. "" when there is none.
std::string idle_option(Command command,
                        const std::vector<std::pair<const OptionEntry*, std::string>>& given)
{
    // Goes through the options in the order given and reports the first idle one. It needs the
    // final command, so it runs after the whole parse: "--force --decode" is as good as "--decode
    // --force". With --help or --version nothing is idle.
    for (const auto& [entry, shown] : given) {
        if (command == Command::decode && !for_decode(*entry))
            return "option '" + shown + "' does nothing with --decode";
        if (command == Command::run && std::strcmp(entry->long_name, "force") == 0)
            return "option '" + shown + "' does nothing without --decode";
    }
    return "";
}

// The name of the long option that argument (--name or --name=value) starts, and the problem
// getopt_long found with it when it is none or several of the table's.
std::string long_option_problem(const std::string& argument)
{
    // Cuts "--no-w=1" down to "no-w": first the two dashes, then everything from the '='. Without
    // a '=' find gives npos and the whole body is kept.
    const std::string body = argument.size() > 2 ? argument.substr(2) : std::string();
    const std::string name = body.substr(0, body.find('='));
    int matches = 0;
    // Counts the names that begin with what was typed, the same prefix rule getopt_long uses.
    // "no-w" begins both no-window and no-wait, so it is ambiguous; "colour" begins none and is
    // unknown.
    for (const OptionEntry& entry : option_table)
        if (std::strncmp(entry.long_name, name.c_str(), name.size()) == 0)
            ++matches;
    return matches == 0 ? "unknown option '--" + name + "'"
                        : "option '--" + name + "' is ambiguous";
}

// getopt_long's code for an entry: its short name, or one past the chars for a long-only one.
int option_code(const OptionEntry& entry)
{
    // Codes from 256 up cannot meet a short name, nor the '?', ':' and 1 that getopt_long returns
    // for its own purposes. effort, at index 2, gets 258. The subtraction needs a reference to the
    // element inside option_table; a copy of an entry would give a meaningless index.
    return entry.short_name != '\0' ? entry.short_name : 256 + int(&entry - option_table);
}

const OptionEntry* find_code(int code)
{
    // The loop must bind by reference, as option_code takes the entry's address. No entry has code
    // 0, so an optopt of 0 ends in nullptr, as does an unknown letter.
    for (const OptionEntry& entry : option_table)
        if (option_code(entry) == code)
            return &entry;
    return nullptr;
}

// How the user wrote the option of the argument: the full long name for any --form (even a
// prefix), else the short one.
std::string shown_option(const OptionEntry& entry, const char* argument)
{
    // A long-only option is shown in its long form whatever the argument looks like, as it has no
    // letter to show. "--out" is shown as "--output".
    if (std::strncmp(argument, "--", 2) == 0 || entry.short_name == '\0')
        return std::string("--") + entry.long_name;
    return std::string("-") + entry.short_name;
}

CommandLine failed(const std::string& problem)
{
    // Starts from a fresh CommandLine, so nothing that was parsed before the problem reaches the
    // caller.
    CommandLine line;
    line.command = Command::error;
    line.error = usage_error(problem);
    return line;
}

bool is_folder(const std::string& path)
{
    // stat follows symbolic links, so a link to a folder counts as one; a name that cannot be
    // asked counts as none.
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The name itself, not what a link of that name leads to ("/" stays "/").
std::string without_trailing_slashes(std::string name)
{
    // The slashes must go before an lstat, because a trailing one makes the system follow the
    // link. Stopping at one byte keeps "/" from becoming an empty name.
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name;
}

// Why the report cannot be written where it is asked for ("" when it can be tried): refused
// before the run rather than after it, when the work would be done already.
std::string report_file_problem(const std::string& report)
{
    if (report.empty())
        return "";
    if (is_folder(report))
        return "the report '" + report + "' is a folder";
    // The folder is what stands before the last slash: "r.html" gives ".", "/r.html" gives "/" (an
    // empty name otherwise), and "out/r.html" gives "out".
    const size_t slash = report.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
        : slash == 0                                      ? "/"
                                                          : report.substr(0, slash);
    // The folder must exist already. main makes the output folder only after check_folders, so a
    // report placed inside an output folder yet to be made is refused.
    if (!is_folder(folder))
        return "cannot write the report '" + report + "': '" + folder + "' is not a folder";
    return "";
}

}  // namespace

const char* usage_text() { return usage; }

std::string version_text() { return std::string("palettise ") + PALETTISE_VERSION + "\n"; }

// Reads the line in three stages: the tables are built, the getopt_long loop applies options and
// collects operands, then the rules across options and operands are checked. getopt_long keeps its
// place in global variables, so two parses must not run at the same time.
CommandLine parse_command_line(const std::vector<std::string>& arguments)
{
    CommandLine line;
    // The one place where the run without arguments and the run with them part.
    line.settings = arguments.empty() ? BatchSettings{} : settings_with_arguments();

    // getopt_long's tables. A leading '-' hands the operands back in order as code 1, whatever
    // POSIXLY_CORRECT says, so options may follow the folder; ':' tells a missing value apart.
    std::string short_options = "-:";
    std::vector<option> long_options;
    // From the table this makes "-:o:j:ruzvqh"; a colon behind a letter tells getopt_long that the
    // option needs a value.
    for (const OptionEntry& entry : option_table) {
        if (entry.short_name != '\0') {
            short_options += entry.short_name;
            if (entry.takes_value)
                short_options += ':';
        }
        // The null third member makes getopt_long return the fourth, the entry's code, instead of
        // storing it somewhere. find_code turns that code back into the entry.
        long_options.push_back({entry.long_name,
                                entry.takes_value ? required_argument : no_argument, nullptr,
                                option_code(entry)});
    }
    // getopt_long is given no count of the long options; this all-zero entry is where it stops.
    long_options.push_back({nullptr, 0, nullptr, 0});
    // getopt_long wants writable char pointers, so the arguments are copied. argv points into
    // these strings: copies must be complete before argv is filled and stay unchanged as long as
    // argv is used, as a reallocation could move their bytes. The name put in front takes the
    // place of the program's name, which getopt_long skips.
    std::vector<std::string> copies = arguments;
    copies.insert(copies.begin(), "palettise");
    std::vector<char*> argv;
    for (std::string& copy : copies)
        argv.push_back(copy.data());
    // Ends the array as main's own argv ends. argc is taken from copies and so does not count it.
    argv.push_back(nullptr);
    const int argc = int(copies.size());

    // Every message is ours, and each parse starts afresh (0 also resets getopt's place inside
    // a group of short options).
    opterr = 0;
    optind = 0;
    std::vector<std::string> operands;
    std::vector<std::pair<const OptionEntry*, std::string>> given;  // each option, as written
    for (;;) {
        // Reset for each option because getopt_long writes it only for a long one. An index left
        // from an earlier --jobs would make a later -q be recorded as "--quiet".
        int long_index = -1;  // set when the option was given in its long form
        const int code =
            getopt_long(argc, argv.data(), short_options.c_str(), long_options.data(), &long_index);
        // Comes at the end of the arguments or at "--"; in the second case optind is left at the
        // first argument behind it, from where the loop further down takes the remaining operands.
        if (code == -1)
            break;
        if (code == 1) {
            // A lone "-" also arrives this way, as getopt_long takes it for an operand and not for
            // an option.
            operands.push_back(optarg);
            continue;
        }
        // The argument that getopt_long last took, which holds the option it reports on.
        const char* argument = argv[size_t(std::max(optind - 1, 0))];
        // For '?' and ':' the option is named by optopt, not by code. After ':' the entry is
        // always found, as only an option of the table can lack its value. After '?' it is null
        // when the option is not in the table.
        const OptionEntry* entry = find_code(code == '?' || code == ':' ? optopt : code);
        if (code == ':')
            return failed("option '" + shown_option(*entry, argument) + "' needs a value");
        if (code == '?') {
            if (entry)  // a known long option given a value with '='
                return failed("option '" + shown_option(*entry, argument) + "' takes no value");
            // optopt holds the letter of an unknown short option. It is 0 when a long name was
            // unknown or ambiguous, and then the argument itself has to be read for the name.
            if (optopt != 0)
                return failed("unknown option '-" + std::string(1, char(optopt)) + "'");
            return failed(long_option_problem(argument));
        }
        // optarg is null for an option without a value, and a std::string must not be made from a
        // null pointer, hence the "". An option given twice is applied twice, so its last value
        // stays.
        const std::string problem = entry->apply(line, optarg ? optarg : "");
        if (!problem.empty())
            return failed(problem);
        given.emplace_back(entry,
                           long_index >= 0 ? std::string("--") + entry->long_name
                                           : std::string("-") + entry->short_name);
    }
    if (const std::string idle = idle_option(line.command, given); !idle.empty())
        return failed(idle);
    // What follows "--".
    for (int i = optind; i < argc; ++i)
        operands.push_back(argv[size_t(i)]);

    // --decode returns from this block with its inputs left empty. The rules below are for a
    // search run, and main does not call check_folders for this command.
    if (line.command == Command::decode) {
        // Its two names are operands, as with cp: "--decode a.coded a.bmp".
        if (operands.size() != 2)
            return failed("--decode needs two names, CODED and OUT.bmp (" +
                          std::to_string(operands.size()) + " given)");
        if (operands[0].empty() || operands[1].empty())
            return failed("--decode was given an empty name");
        line.decode_input = operands[0];
        line.decode_output = operands[1];
        return line;
    }
    // '-': one texture from standard input, its result to standard output, and no other file.
    if (std::find(operands.begin(), operands.end(), "-") != operands.end()) {
        // Operands behind "--" are counted too, so "-- -" still means standard input; a file that
        // really has that name is given as "./-".
        if (operands.size() != 1)
            return failed("'-' (standard input) must be the only FOLDER or FILE");
        // Each of these options concerns files or folders beside the single stream. --ext is among
        // them because main looks for the result under the source's name with .png or .bmp
        // appended, and another suffix would give it a different name.
        for (const auto& [entry, shown] : given)
            for (const char* name : {"output", "export", "recursive", "update", "shard", "ext"})
                if (std::strcmp(entry->long_name, name) == 0)
                    return failed("option '" + shown +
                                  "' does nothing with '-': the result goes to standard output");
    }
    // A result named as the other format's picture would be read back as what it is not.
    if (const std::string& ext = line.settings.result_suffix; !ext.empty()) {
        // "--ext .png" alone is refused since results are BMP by default, and passes with
        // "--format png" on either side of it. A suffix that is neither kind passes with both
        // formats.
        const bool png_name = has_png_extension(ext), bmp_name = has_bmp_extension(ext);
        if ((png_name && !line.settings.png_results) || (bmp_name && line.settings.png_results))
            return failed("--ext " + ext + " names " + (png_name ? "PNG" : "BMP") +
                          " files, but the results are " + (png_name ? "BMP" : "PNG") +
                          " (see --format)");
    }
    // Shards write the files of one run only when no texture's result depends on another's.
    if (line.settings.shards > 0 && !line.settings.seed_from_content && line.settings.effort == 0)
        return failed("--shard needs results that depend on each texture alone: add "
                      "--seed=content or --effort");
    // An unset shell variable in quotes arrives as an empty operand. Dropping it could leave no
    // inputs at all, which main takes as a request for the folder beside the executable.
    for (const std::string& operand : operands)
        if (operand.empty())
            return failed("a folder or file given is an empty name");
    // Kept in the order given, which is the order of the listing, and without a separator added;
    // main does that for folders after check_folders has seen the names as typed.
    line.settings.inputs = operands;
    return line;
}

// Returns "" when the run may start, else a finished message that main prints as it is before
// ending with 2. The file system can change after these checks, so main tests the output folder
// again once it has made it and tries to make a file in it.
std::string check_folders(const BatchSettings& settings)
{
    for (const std::string& input : settings.inputs) {
        struct stat info;
        // A symbolic link that leads nowhere also gives ENOENT and passes as a missing FILE.
        // "wall.bmp/" for a plain file gives ENOTDIR and is refused, as is a name below a folder
        // that may not be searched.
        if (stat(input.c_str(), &info) != 0) {
            // A missing FILE is the batch's to report, as cp does, while it works on the rest;
            // a missing FOLDER (named with a trailing '/') refuses the run.
            if (errno == ENOENT && !input.ends_with('/'))
                continue;
            return usage_error("cannot use '" + input + "': " + std::strerror(errno));
        }
        if (S_ISDIR(info.st_mode)) {
            // Both rights are needed: reading lists the names in the folder, searching lets the
            // files behind those names be opened.
            if (access(input.c_str(), R_OK | X_OK) != 0)
                return usage_error("cannot read folder '" + input + "': " + std::strerror(errno));
        } else if (!S_ISREG(info.st_mode)) {
            // Reached by pipes, sockets and devices. A link to a regular file is not stopped here,
            // as stat reports what the link leads to.
            return usage_error("'" + input + "' is neither a folder nor a file");
        }
    }
    if (!settings.output_folder.empty()) {
        struct stat info;
        if (stat(settings.output_folder.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return usage_error("output '" + settings.output_folder + "' is not a folder");
        } else if (const int error = errno;
                   lstat(without_trailing_slashes(settings.output_folder).c_str(), &info) == 0) {
            // A symbolic link that leads nowhere (or in a loop): making the folder would fail.
            return usage_error("cannot use output folder '" + settings.output_folder +
                               "': a symbolic link that leads to no folder (" +
                               std::strerror(error) + ")");
        } else {
            // Made with its missing parents, as mkdir -p: the nearest name above it that
            // exists must be a folder.
            std::string name = without_trailing_slashes(settings.output_folder);
            // Climbs one name at a time until something exists. For "a/b/c" with only "a" there,
            // "a/b" is missing, then "a" is found and the loop ends. A relative name climbs to "."
            // at the most, an absolute one to "/".
            for (;;) {
                const size_t slash = name.rfind('/');
                const std::string parent = slash == std::string::npos ? "."
                    : slash == 0                                      ? "/"
                                                                      : name.substr(0, slash);
                if (stat(parent.c_str(), &info) == 0) {
                    // Catches a file in the middle of the path and names it: for "file/x/y" the
                    // message speaks of 'file', not of the folder that was asked for.
                    if (!S_ISDIR(info.st_mode))
                        return usage_error("cannot make output folder '" + settings.output_folder +
                                           "': '" + parent + "' is not a folder");
                    break;
                }
                // ENOENT and ENOTDIR only say that the obstacle or the nearest folder is higher
                // up, so the climb goes on; other errors, such as no permission, end it. An lstat
                // that succeeds where stat failed has found a link that leads nowhere, in whose
                // place no folder can be made. errno is saved first because lstat may overwrite
                // it.
                if (const int error = errno;
                    (error != ENOENT && error != ENOTDIR) || lstat(parent.c_str(), &info) == 0)
                    return usage_error("cannot make output folder '" + settings.output_folder +
                                       "': cannot use '" + parent + "': " + std::strerror(error));
                // The parent of "a//b" is "a/". Dropping its slash lets the next pass move on to
                // the parent of "a" instead of asking for "a" again.
                name = without_trailing_slashes(parent);
            }
        }
    }
    // report_file_problem gives the bare problem, so it is wrapped here like the other messages.
    if (const std::string problem = report_file_problem(settings.report_file); !problem.empty())
        return usage_error(problem);
    return "";
}
