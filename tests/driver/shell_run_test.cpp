// The real executable with arguments, as shells, loops and scripts use it: how a stopped run
// ends, and what its lines and files are when read by other programs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/support.h"
#include "driver/terminal_child.h"
#include "image/image.h"
#include "image/picture.h"

namespace {

namespace fs = std::filesystem;

// A texture whose search is long, and which is not 256x256, so that its size note tells that
// the run is past its start-up (the signals are taken over before anything is loaded).
void write_slow_texture(const std::string& path)
{
    write_texture(path, 255, [](int x, int y) {
        return 0xFF000000u | uint32_t((x * 7 + y * 13) & 255) << 16 | uint32_t((x * y) & 255) << 8 |
            uint32_t((x ^ y) & 255);
    });
}

// bash -c script in a session of its own (so its process group is its own, as a terminal's
// foreground job), standard input /dev/null, arguments "$1"... after it.
pid_t start_shell(const std::string& script, const std::vector<std::string>& arguments)
{
    std::vector<std::string> copies = {"/bin/bash", "-c", script, "bash"};
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& copy : copies)
        argv.push_back(copy.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0)
            dup2(in, 0);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        unsetenv("DISPLAY");
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The children of a process, by /proc.
std::vector<pid_t> children_of(pid_t pid)
{
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/children");
    std::vector<pid_t> children;
    for (pid_t child; list >> child;)
        children.push_back(child);
    return children;
}

// A signal that stops a run in a shell loop ends the run by that signal after its clean-up
// (the summary told, no temporary left, the unfinished result not written), so bash sees
// 128 + its number; Ctrl-C at a terminal (SIGINT to the whole foreground group) then ends the
// loop itself, where a status of 3 would have let it go on to the next pass.
TEST(ShellRun, ASignalStopsTheLoopAroundTheRunAfterItsCleanUp)
{
    const struct {
        int signal;
        bool to_group;     // sent to the shell's whole process group, as Ctrl-C is
        const char* seen;  // what the loop wrote
    } cases[] = {
        {SIGINT, true, "pass 1\n"},
        {SIGINT, false, "pass 1\nstatus 130\npass 2\n"},
        {SIGTERM, false, "pass 1\nstatus 143\npass 2\n"},
        {SIGHUP, false, "pass 1\nstatus 129\npass 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.to_group ? " to the group" : ""));
        Installation installation;
        write_slow_texture(installation.folder + "slow.bmp");
        TempFolder logs;
        const std::string log = logs.file("log"), err = logs.file("err");
        // The second pass is stopped by a signal to the shell's group in every case, so the
        // test ends; only the first pass is looked at.
        const std::string script = "for pass in 1 2; do echo pass $pass >>\"$2\"; "
                                   "\"$1\" -v --effort 100 \"$4\" 2>>\"$3\"; "
                                   "echo status $? >>\"$2\"; done";
        const pid_t shell = start_shell(script, {installation.exe, log, err, installation.folder});
        ASSERT_GT(shell, 0);
        const std::string note = "is 255x255";
        ASSERT_TRUE(wait_until([&] { return read_bytes(err).find(note) != std::string::npos; }, 60))
            << read_bytes(err);
        const std::vector<pid_t> runs = children_of(shell);
        ASSERT_EQ(runs.size(), 1u);
        kill(c.to_group ? -shell : runs[0], c.signal);
        if (!c.to_group) {
            // The next pass starts; stop it and the shell as a terminal would.
            ASSERT_TRUE(
                wait_until([&] { return read_bytes(log).find("pass 2") != std::string::npos; }, 60))
                << read_bytes(log);
            ASSERT_TRUE(wait_until(
                [&] {
                    const std::string text = read_bytes(err);
                    return text.find(note) != text.rfind(note);
                },
                60));
            kill(-shell, SIGINT);
        }
        int status = 0;
        const bool ended =
            wait_until([&] { return waitpid(shell, &status, WNOHANG) == shell; }, 60);
        if (!ended) {
            kill(-shell, SIGKILL);
            waitpid(shell, &status, 0);
        }
        ASSERT_TRUE(ended) << "the loop went on: " << read_bytes(log);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        EXPECT_EQ(read_bytes(log), c.seen);
        // Each pass told its summary before it ended, and wrote nothing.
        const std::string text = read_bytes(err);
        EXPECT_NE(text.find("palettise: 0 written, 0 failed, 0 skipped, 1 stopped, "),
                  std::string::npos)
            << text;
        EXPECT_EQ(folder_names(installation), std::set<std::string>{"slow.bmp"});
    }
}

// Runs of either --format, in any order, each redo the sources alone: the results of the other
// format beside them are earlier results, never textures, so each source ends with one result
// of each format, and each result is the bytes of the run that first wrote it.
TEST(ShellRun, EarlierResultsOfEitherFormatAreNeverTextures)
{
    const std::vector<std::vector<const char*>> orders = {
        {"bmp", "png", "bmp"},
        {"png", "bmp", "png"},
        {"bmp", "bmp", "png", "png"},
    };
    for (const auto& formats : orders) {
        std::string shown;
        for (const char* format : formats)
            shown += std::string(" ") + format;
        SCOPED_TRACE(shown);
        Installation installation;
        const std::string& folder = installation.folder;
        write_texture(folder + "a.bmp", flat(0x406080));
        std::optional<Image> picture = create_image(64, 64);
        ASSERT_TRUE(picture);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                image_row(*picture, y)[x] = 0xFF000000u | uint32_t(x * 4) << 8 | uint32_t(y * 4);
        ASSERT_EQ(write_png(folder + "b.png", *picture), ImageResult::ok);
        std::map<std::string, std::string> first;  // each result as first written
        for (size_t pass = 0; pass < formats.size(); ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass + 1));
            const std::string format = formats[pass];
            // One job: the result lines in listing order.
            RunOutcome run = run_with(installation, {"-j1", "--format", format, folder}, 120);
            expect_clean_end(run);
            const bool seen_before = first.count("a.bmp." + format) > 0;
            const size_t earlier = first.size();
            EXPECT_EQ(result_sources(run.out),
                      (std::vector<std::string>{folder + "a.bmp", folder + "b.png"}));
            EXPECT_NE(run.err.find("palettise: 2 written, 0 failed, " + std::to_string(earlier) +
                                   " skipped, 0 stopped, "),
                      std::string::npos)
                << run.err;
            for (const char* source : {"a.bmp", "b.png"}) {
                const std::string result = std::string(source) + "." + format;
                if (!seen_before)
                    first[result] = read_bytes(folder + result);
                EXPECT_EQ(read_bytes(folder + result), first[result]) << result;
            }
        }
        std::set<std::string> expected = {"a.bmp", "b.png"};
        for (const auto& [name, bytes] : first)
            expected.insert(name);
        EXPECT_EQ(folder_names(installation), expected);
        EXPECT_EQ(expected.size(), 6u);  // each source and one result of each format
    }
}

// A missing FILE is reported as a file that fails to load, as cp reports it, and the others are
// worked on (status 1); a FOLDER that cannot be used (a missing name ending in '/') still
// refuses the run before anything is read.
TEST(ShellRun, AMissingFileIsReportedAndTheOthersAreWorkedOn)
{
    const struct {
        std::vector<std::string> arguments;  // "@" stands for the texture folder
        int status;
        std::vector<std::string> written;  // the sources of the result lines, in order
        std::vector<std::string> missing;  // the names reported as missing
    } cases[] = {
        {{"@a.bmp", "@gone.bmp"}, 1, {"@a.bmp"}, {"@gone.bmp"}},
        {{"@gone.bmp", "@a.bmp", "@b.bmp"}, 1, {"@a.bmp", "@b.bmp"}, {"@gone.bmp"}},
        {{"@gone.bmp", "@a.bmp", "@gone.tga"}, 1, {"@a.bmp"}, {"@gone.bmp", "@gone.tga"}},
        {{"@gone.bmp"}, 1, {}, {"@gone.bmp"}},
        {{"@a.bmp", "@gone/"}, 2, {}, {}},
    };
    for (const auto& c : cases) {
        Installation installation;
        write_texture(installation.folder + "a.bmp", flat(0x406080));
        write_texture(installation.folder + "b.bmp", flat(0x804060));
        auto placed = [&](std::string name) { return name.replace(0, 1, installation.folder); };
        std::vector<std::string> arguments = {"-j1"};  // the result lines in listing order
        std::string shown;
        for (const std::string& argument : c.arguments) {
            arguments.push_back(placed(argument));
            shown += " " + argument;
        }
        SCOPED_TRACE(shown);
        RunOutcome run = run_with(installation, arguments, 120);
        expect_end_with(run, c.status);
        std::vector<std::string> written;
        for (const std::string& source : c.written)
            written.push_back(placed(source));
        EXPECT_EQ(run.out.empty() ? std::vector<std::string>{} : result_sources(run.out), written);
        for (const std::string& name : c.missing)
            EXPECT_NE(run.err.find("Failed to load '" + placed(name) +
                                   "': cannot be opened: No such file or directory\n"),
                      std::string::npos)
                << run.err;
        if (c.status == 2) {
            EXPECT_TRUE(run.err.starts_with("palettise: cannot use '" + placed("@gone/") + "'"))
                << run.err;
            EXPECT_EQ(folder_names(installation), (std::set<std::string>{"a.bmp", "b.bmp"}));
        } else {
            EXPECT_NE(run.err.find(", " + std::to_string(c.missing.size()) + " failed, "),
                      std::string::npos)
                << run.err;
        }
    }
}

// -o makes DIR and its missing parents, as mkdir -p does, and the results go there.
TEST(ShellRun, OutputFolderIsMadeWithItsMissingParents)
{
    for (const char* output : {"out", "out/real", "out/a/b/c/", "./out//deep"}) {
        SCOPED_TRACE(output);
        Installation installation;
        write_texture(installation.folder + "a.bmp", flat(0x406080));
        TempFolder place;
        const std::string dir = place.path() + "/" + output;
        RunOutcome run = run_with(installation, {installation.folder, "-o", dir}, 120);
        expect_clean_end(run);
        const std::string result = (dir.ends_with('/') ? dir : dir + "/") + "a.bmp.bmp";
        EXPECT_EQ(run.out.substr(0, run.out.find('\t', run.out.find('\t') + 1) + 1),
                  result_line_start(installation.folder + "a.bmp", result));
        EXPECT_TRUE(file_exists(result));
        EXPECT_EQ(folder_names(installation), std::set<std::string>{"a.bmp"});
    }
}

// At an 80x24 terminal, a run whose failures came early and were scrolled away by the result
// lines still ends with each failure on the screen, named again after the counts.
TEST(ShellRun, FailuresAreNamedAgainWhereTheLastScreenShowsThem)
{
    Installation installation;
    const std::string& folder = installation.folder;
    write_bytes(folder + "0 broken.bmp", "BM");
    write_bytes(folder + "1 empty.bmp", "");
    for (int k = 0; k < 30; ++k)
        write_texture(folder + "t" + std::to_string(10 + k) + ".bmp", flat(flat_colour(k)));
    TerminalChild child(installation.exe, {folder, "-j", "4"}, 80);
    ASSERT_GT(child.pid, 0) << "forkpty failed";
    EXPECT_EQ(child.wait_exit(120), 1) << child.seen;
    std::vector<std::string> shown = terminal_lines(child.seen);
    while (!shown.empty() && shown.back().empty())
        shown.pop_back();
    ASSERT_GE(shown.size(), 24u) << child.seen;
    const std::vector<std::string> screen(shown.end() - 23, shown.end());
    auto on_screen = [&](const std::string& start) {
        for (const std::string& line : screen)
            if (line.starts_with(start))
                return true;
        return false;
    };
    EXPECT_TRUE(on_screen("palettise: 30 written, 2 failed, 0 skipped, 0 stopped, "));
    EXPECT_TRUE(on_screen("palettise: failed to load '" + folder + "0 broken.bmp': "));
    EXPECT_TRUE(on_screen("palettise: failed to load '" + folder + "1 empty.bmp': "));
    // The failures as they happened are no longer on the screen: the test shows the fault.
    EXPECT_FALSE(on_screen("Failed to load '" + folder + "0 broken.bmp': "));
}

// What `ls -b` escaping undoes: \\, \t, \n, \r and \ooo back to their bytes.
std::string unescaped(const std::string& field)
{
    std::string bytes;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            bytes += field[i];
            continue;
        }
        const char next = field[++i];
        if (next >= '0' && next <= '7' && i + 2 < field.size()) {
            bytes += char((next - '0') * 64 + (field[i + 1] - '0') * 8 + (field[i + 2] - '0'));
            i += 2;
        } else {
            bytes += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        }
    }
    return bytes;
}

std::vector<std::string> split(const std::string& text, char end)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at < text.size();) {
        size_t next = text.find(end, at);
        if (next == std::string::npos)
            next = text.size();
        parts.push_back(text.substr(at, next - at));
        at = next + 1;
    }
    return parts;
}

// Names with a tab, a newline, a backslash or another control byte keep each result line one
// line of three tab-separated fields, each undone by unescaping; with -z each record ends in a
// NUL and holds the names as they are.
TEST(ShellRun, NamesAreEscapedInTheirFieldsOrAsTheyAreWithNull)
{
    const std::vector<std::string> names = {
        "a\tb.bmp", "c\nd.bmp", "e\\f.bmp", "g\x01h\rk.bmp", "plain name.bmp", "\\t.bmp",
    };
    for (bool null : {false, true}) {
        SCOPED_TRACE(null ? "-z" : "escaped");
        Installation installation;
        const std::string& folder = installation.folder;
        for (size_t k = 0; k < names.size(); ++k)
            write_texture(folder + names[k], flat(flat_colour(int(k))));
        std::vector<std::string> arguments = {folder, "--export"};
        if (null)
            arguments.push_back("-z");
        RunOutcome run = run_with(installation, arguments, 120);
        expect_clean_end(run);
        ASSERT_TRUE(run.out.ends_with(null ? std::string(1, '\0') : "\n"));
        const std::vector<std::string> records = split(run.out, null ? '\0' : '\n');
        ASSERT_EQ(records.size(), names.size()) << run.out;
        std::set<std::string> sources;
        for (const std::string& record : records) {
            if (null) {
                // The fields as they are: the source, its result, the error, the coded file.
                const size_t end = record.find(".bmp\t");
                ASSERT_NE(end, std::string::npos) << record;
                const std::string source = record.substr(0, end + 4);
                sources.insert(source);
                EXPECT_TRUE(record.starts_with(result_line_start(source, source + ".bmp")))
                    << record;
                EXPECT_TRUE(record.ends_with("\t" + source + ".coded")) << record;
                continue;
            }
            const std::vector<std::string> fields = split(record, '\t');
            ASSERT_EQ(fields.size(), 4u) << record;
            EXPECT_EQ(record.find_first_of(std::string("\n\r\x01", 3)), std::string::npos);
            const std::string source = unescaped(fields[0]);
            sources.insert(source);
            EXPECT_EQ(unescaped(fields[1]), source + ".bmp");
            EXPECT_EQ(unescaped(fields[3]), source + ".coded");
        }
        std::set<std::string> expected;
        for (const std::string& name : names)
            expected.insert(folder + name);
        EXPECT_EQ(sources, expected);
    }
}

// --ext names each result as its source with its last suffix replaced; a later run takes such a
// result for an earlier one. A result that would replace its own source, or that two textures
// would write, is refused before anything is read, as is a suffix of the other format.
TEST(ShellRun, ExtNamesTheResultsAndRefusesClashes)
{
    const struct {
        const char* what;
        std::vector<std::string> sources;    // written as BMP files, whatever their names
        std::vector<std::string> arguments;  // after the folder
        int status;
        std::vector<std::string> results;  // the files made, by name
        const char* problem;               // with status 2, the start of the line
    } cases[] = {
        {"png results named .png",
         {"wall.tga", "door.bmp"},
         {"--format", "png", "--ext", ".png"},
         0,
         {"wall.png", "door.png"},
         ""},
        {"bmp results named .bmp",
         {"wall.tga", "a.b.tga"},
         {"--ext=.bmp"},
         0,
         {"wall.bmp", "a.b.bmp"},
         ""},
        {"any other suffix", {"wall.tga"}, {"--ext", ".tex"}, 0, {"wall.tex"}, ""},
        {"a result that is its source",
         {"wall.png", "door.tga"},
         {"--format=png", "--ext", ".png"},
         2,
         {},
         "the result of '@wall.png' would replace it"},
        {"two sources of one result",
         {"wall.tga", "wall.bmp"},
         {"--format=png", "--ext=.png"},
         2,
         {},
         "'@wall.bmp' and '@wall.tga' would both be written to '@wall.png'"},
        {"a suffix of the other format",
         {"wall.tga"},
         {"--ext", ".png"},
         2,
         {},
         "--ext .png names PNG files, but the results are BMP"},
        {"no dot", {"wall.tga"}, {"--ext", "png"}, 2, {}, "invalid result suffix 'png'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installation installation;
        const std::string& folder = installation.folder;
        std::set<std::string> sources;
        for (size_t k = 0; k < c.sources.size(); ++k) {
            write_texture(folder + c.sources[k], flat(flat_colour(int(k))));
            sources.insert(c.sources[k]);
        }
        std::vector<std::string> arguments = {folder};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::set<std::string> expected = sources;
        expected.insert(c.results.begin(), c.results.end());
        // A second run takes the results for earlier ones and redoes the sources alone (a name
        // that is no texture's, wall.tex, is not even listed).
        size_t skipped_later = 0;
        for (const std::string& result : c.results)
            skipped_later += !result.ends_with(".tex");
        for (int pass = 1; pass <= (c.status == 0 ? 2 : 1); ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass));
            RunOutcome run = run_with(installation, arguments, 120);
            expect_end_with(run, c.status);
            EXPECT_EQ(folder_names(installation), expected);
            if (c.status == 2) {
                std::string problem = "palettise: " + std::string(c.problem);
                for (size_t at; (at = problem.find('@')) != std::string::npos;)
                    problem.replace(at, 1, folder);
                EXPECT_TRUE(run.err.starts_with(problem)) << run.err;
                EXPECT_EQ(run.out, "");
                continue;
            }
            EXPECT_NE(run.err.find(std::to_string(c.sources.size()) + " written, 0 failed, " +
                                   std::to_string(pass == 1 ? 0 : skipped_later) + " skipped"),
                      std::string::npos)
                << run.err;
            for (const std::string& result : c.results)
                EXPECT_NE(run.out.find("\t" + folder + result + "\t"), std::string::npos)
                    << run.out;
        }
        // The bytes are those of the result named as without --ext.
        if (c.status == 0) {
            std::vector<std::string> plain = {folder, "-o", folder + "../plain"};
            for (size_t k = 0; k + 1 < c.arguments.size(); ++k)
                if (c.arguments[k] == "--format")
                    plain.insert(plain.end(), {"--format", c.arguments[k + 1]});
            expect_clean_end(run_with(installation, plain, 120));
            const std::string suffix = c.arguments[0] == "--format" ? ".png" : ".bmp";
            for (size_t k = 0; k < c.sources.size(); ++k)
                EXPECT_EQ(read_bytes(folder + c.results[k]),
                          read_bytes(folder + "../plain/" + c.sources[k] + suffix))
                    << c.results[k];
        }
    }
}

// The status of bash -c script with the arguments, once it has ended (-1 if it had not within a
// minute, when it is killed).
int run_shell(const std::string& script, const std::vector<std::string>& arguments)
{
    const pid_t shell = start_shell(script, arguments);
    int status = 0;
    if (!wait_until([&] { return waitpid(shell, &status, WNOHANG) == shell; }, 120)) {
        kill(-shell, SIGKILL);
        waitpid(shell, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// '-' reads one texture from standard input and writes its result to standard output, the bytes
// of the same texture named as a FILE, with no line there and nothing left behind; with options
// that would write other files, or with other operands, it is misuse.
TEST(ShellRun, DashReadsStandardInputAndWritesTheResultToStandardOutput)
{
    const struct {
        std::vector<std::string> arguments;
        const char* input;  // the file fed to standard input
        int status;
        const char* problem;  // with status 2, the start of standard error
    } cases[] = {
        {{"-"}, "wall.bmp", 0, ""},
        {{"--format", "png", "-"}, "wall.bmp", 0, ""},
        {{"-j", "3", "--effort=1", "-"}, "small.bmp", 0, ""},
        {{"-"}, "broken.bmp", 1, ""},
        {{"-", "-o", "@out"}, "wall.bmp", 2, "option '-o' does nothing with '-'"},
        {{"--export", "-"}, "wall.bmp", 2, "option '--export' does nothing with '-'"},
        {{"-", "@wall.bmp"}, "wall.bmp", 2, "'-' (standard input) must be the only FOLDER or FILE"},
    };
    for (const auto& c : cases) {
        Installation installation;
        const std::string& folder = installation.folder;
        write_texture(folder + "wall.bmp", [](int x, int y) {
            return 0xFF000000u | uint32_t(x * 3 & 255) << 16 | uint32_t(y * 5 & 255);
        });
        write_texture(folder + "small.bmp", 100, flat(0x336699));
        write_bytes(folder + "broken.bmp", "BM not a picture");
        TempFolder streams, scratch;
        std::vector<std::string> arguments = {installation.exe, folder + c.input,
                                              streams.file("out"), streams.file("err")};
        std::string shown;
        for (const std::string& argument : c.arguments) {
            arguments.push_back(argument.starts_with('@') ? folder + argument.substr(1) : argument);
            shown += " " + argument;
        }
        SCOPED_TRACE(shown + " <" + c.input);
        const int status = run_shell("TMPDIR=\"" + scratch.path() +
                                         "\" exe=\"$1\" in=\"$2\" out=\"$3\" err=\"$4\"; "
                                         "shift 4; \"$exe\" \"$@\" <\"$in\" >\"$out\" 2>\"$err\"",
                                     arguments);
        EXPECT_EQ(status, c.status) << read_bytes(streams.file("err"));
        const std::string out = read_bytes(streams.file("out")),
                          err = read_bytes(streams.file("err"));
        // Nothing beside the textures, nothing left in the private folder.
        EXPECT_EQ(folder_names(installation),
                  (std::set<std::string>{"wall.bmp", "small.bmp", "broken.bmp"}));
        EXPECT_TRUE(folder_contents(scratch.path()).empty());
        if (c.status == 2) {
            EXPECT_TRUE(err.starts_with("palettise: " + std::string(c.problem))) << err;
            EXPECT_EQ(out, "");
            continue;
        }
        if (c.status == 1) {
            EXPECT_EQ(out, "");
            EXPECT_NE(err.find(" 0 written, 1 failed, "), std::string::npos) << err;
            continue;
        }
        // The same texture named as a FILE, its result in a folder of its own.
        std::vector<std::string> named = c.arguments;
        named.back() = folder + c.input;
        named.insert(named.end(), {"-o", scratch.path() + "/named"});
        RunOutcome run = run_with(installation, named, 120);
        expect_clean_end(run);
        const bool png = c.arguments[0] == "--format";
        EXPECT_EQ(out, read_bytes(scratch.path() + "/named/" + c.input + (png ? ".png" : ".bmp")));
        EXPECT_FALSE(out.empty());
        EXPECT_NE(err.find("palettise: 1 written, 0 failed, "), std::string::npos) << err;
    }
}

// The status lines a terminal was sent: the text between a carriage return and the erase to the
// end of the line, for those that start with the totals.
std::vector<std::string> status_lines(const std::string& seen)
{
    std::vector<std::string> lines;
    for (size_t start = seen.find('\r'); start != std::string::npos;
         start = seen.find('\r', start + 1)) {
        const size_t end = seen.find("\033[K", start);
        if (end == std::string::npos || seen.compare(start + 1, 9, "palettise") != 0)
            continue;
        const std::string line = seen.substr(start + 1, end - start - 1);
        if (line.find_first_of("\r\n") == std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

// Whether the line is the totals, "palettise - 3/40 done, 1234 trials/s", or whole leading
// words of them, with no number cut.
bool whole_totals(const std::string& line)
{
    if (line == "palettise")
        return true;
    int done = 0, all = 0, used = 0;
    long rate = 0;
    if (std::sscanf(line.c_str(), "palettise - %d/%d done%n", &done, &all, &used) == 2 &&
        size_t(used) == line.size())
        return true;
    used = 0;
    return std::sscanf(line.c_str(), "palettise - %d/%d done, %ld trials/s%n", &done, &all, &rate,
                       &used) == 3 &&
        size_t(used) == line.size();
}

// At 30 columns the status line drops whole parts and words, never a number cut in two; with -q
// at any width the last status line is erased once the run ends, so nothing of it is left.
TEST(ShellRun, TheStatusLineFitsInWholeWordsAndIsGoneAfterTheRun)
{
    for (const unsigned short columns : {30, 80}) {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::to_string(columns) + " columns" + (quiet ? ", -q" : ""));
            Installation installation;
            for (int k = 0; k < 3; ++k)
                write_texture(installation.folder + "texture_with_a_long_name_" +
                                  std::to_string(k) + ".bmp",
                              [k](int x, int y) {
                                  return 0xFF000000u | uint32_t((x * (k + 2)) & 255) << 16 |
                                      uint32_t((y * 3) & 255) << 8 | uint32_t((x ^ y) & 255);
                              });
            std::vector<std::string> arguments = {installation.folder, "-j", "2"};
            if (quiet)
                arguments.push_back("-q");
            TerminalChild child(installation.exe, arguments, columns, "", 10);
            ASSERT_GT(child.pid, 0) << "forkpty failed";
            EXPECT_EQ(child.wait_exit(120), 0) << child.seen;
            const std::vector<std::string> lines = status_lines(child.seen);
            EXPECT_FALSE(lines.empty()) << child.seen;
            for (const std::string& line : lines) {
                EXPECT_LE(line.size(), size_t(columns - 1)) << line;
                const std::string totals = line.substr(0, line.find("  ~~~  "));
                EXPECT_TRUE(whole_totals(totals)) << "cut: [" << line << "]";
            }
            for (const std::string& shown : terminal_lines(child.seen))
                EXPECT_FALSE(shown.starts_with("palettise - "))
                    << "left on the terminal: " << shown;
        }
    }
}

// The nice value of every thread of a process, by /proc.
std::vector<int> thread_nice_values(pid_t pid)
{
    std::vector<int> values;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat_file(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat_file)), {});
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the name: state, then fields 4 to 19 of which the last is the nice value.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        for (int k = 3; k <= 19 && fields >> field; ++k)
            if (k == 19)
                values.push_back(std::stoi(field));
    }
    return values;
}

// With arguments every thread, the workers included, keeps the priority the program was started
// with (nice lowers it, as for any program); the run without them keeps its idle workers.
TEST(ShellRun, WorkersKeepThePriorityTheRunWasStartedWith)
{
    const struct {
        int nice;
        bool with_arguments;
    } cases[] = {{0, true}, {7, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("nice " + std::to_string(c.nice) +
                     (c.with_arguments ? ", with arguments" : ", without"));
        Installation installation;
        for (const char* name : {"a.bmp", "b.bmp"})
            write_slow_texture(installation.folder + name);
        TempFolder logs;
        const std::string script = c.with_arguments
            ? "exec nice -n \"$2\" \"$1\" -v --effort 100 \"$3\" 2>\"$4\""
            : "exec nice -n \"$2\" \"$1\" >\"$4\"";
        const pid_t run = start_shell(
            script,
            {installation.exe, std::to_string(c.nice), installation.folder, logs.file("log")});
        ASSERT_GT(run, 0);
        std::vector<int> values;
        const bool sampled = wait_until(
            [&] {
                values = thread_nice_values(run);
                return values.size() >= 3;  // the main thread and two workers
            },
            60);
        kill(-run, SIGKILL);
        waitpid(run, nullptr, 0);
        ASSERT_TRUE(sampled) << read_bytes(logs.file("log"));
        const int expected_worker = c.with_arguments ? c.nice : 19;
        int workers_at_expected = 0;
        for (int value : values) {
            if (c.with_arguments) {
                EXPECT_EQ(value, c.nice) << "a thread's priority was changed";
            }
            workers_at_expected += value == expected_worker;
        }
        EXPECT_GE(workers_at_expected, 2) << values.size() << " threads";
    }
}

// scripts/run.sh puts the samples into build/DazIruv2 fresh through scripts/fresh-samples.sh:
// each sample as shipped and none of its earlier results, and every other file left as it was.
TEST(ShellRun, FreshSamplesKeepEveryFileThatIsNotASampleOrItsResult)
{
    TempFolder build;
    const std::string folder = build.path() + "/DazIruv2/";
    fs::create_directory(folder);
    const std::map<std::string, std::string> users = {
        {"mine.bmp", "a user's texture"},
        {"mine.bmp.bmp", "its result"},
        {"notes.txt", "words"},
        {"wall_sheet.png", "a texture named as a sample, of another kind"},
        {"wall_sheet.bmp.png", "a result of another format"},
    };
    for (const auto& [name, bytes] : users)
        write_bytes(folder + name, bytes);
    for (const char* name :
         {"wall_sheet.bmp", "wall_sheet.bmp.bmp", "wall_sheet.bmp.bmp.bmp", "fence_cutout.bmp.bmp"})
        write_bytes(folder + name, "an earlier run's");
    const int status = run_shell("\"$1\" \"$2\"",
                                 {PALETTISE_SOURCE_DIR "/scripts/fresh-samples.sh", build.path()});
    ASSERT_EQ(status, 0);
    std::map<std::string, std::string> expected = users;
    for (const auto& entry : fs::directory_iterator(PALETTISE_EXAMPLES)) {
        const std::string name = entry.path().filename().string();
        if (name != "README.md")
            expected[name] = read_bytes(entry.path().string());
    }
    EXPECT_TRUE(folder_contents(folder) == expected);
    std::set<std::string> names;
    for (const auto& [name, bytes] : folder_contents(folder))
        names.insert(name);
    for (const auto& [name, bytes] : expected)
        EXPECT_EQ(names.count(name), 1u) << name;
    EXPECT_EQ(names.size(), expected.size());
    // The script run.sh runs is the one tested here, and it removes nothing itself.
    const std::string run_script = read_bytes(PALETTISE_SOURCE_DIR "/scripts/run.sh");
    EXPECT_NE(run_script.find("scripts/fresh-samples.sh build"), std::string::npos);
    EXPECT_EQ(run_script.find("rm "), std::string::npos);
}

}  // namespace
