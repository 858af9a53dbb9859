// The real executable run with options and a folder argument, as a user would type them.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_digest.h"
#include "common/never_stop.h"
#include "common/sample_jobs.h"
#include "driver/options.h"
#include "driver/support.h"
#include "driver/terminal_child.h"
#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"
#include "optimiser/thorough/thorough.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The size note of a run of the examples, of which one is not 256x256.
const std::string one_small_texture =
    "palettise: 1 texture not 256x256: top-left or surround used (-v tells each)\n";

// An installation whose own folder holds a texture, beside folders of the test's own: whatever
// a bad command line does, none of them may change.
struct Scene {
    // folder is joined to file names as it stands, so it ends in a slash; place.path() needs "/"
    // put after it.
    Installation installation;
    TempFolder place;
    std::string input;  // place/in, two textures
    Scene()
    {
        write_texture(installation.folder + "own.bmp", flat(0x204060));
        input = place.path() + "/in";
        fs::create_directory(input);
        write_texture(input + "/a.bmp", flat(0x406020));
        write_texture(input + "/b.bmp", flat(0x602040));
        write_bytes(place.path() + "/file", "not a folder");
        // A symbolic link can be made without its target. "nowhere" is looked up beside the link,
        // where there is no such entry, and "loop" names itself, so following either never reaches
        // a folder.
        fs::create_symlink("nowhere", place.path() + "/dangling");
        fs::create_symlink("loop", place.path() + "/loop");
    }
    // The text with every "@" standing for the place.
    std::string at_place(std::string text) const
    {
        // Each pass searches from the start and the loop ends when no "@" is left, so the place's
        // own path must not contain one. With a place of /tmp/t, "@/in" becomes "/tmp/t/in".
        for (size_t at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, place.path());
        return text;
    }
    std::vector<std::string> at_place(const std::vector<std::string>& texts) const
    {
        std::vector<std::string> placed;
        for (const std::string& text : texts)
            placed.push_back(at_place(text));
        return placed;
    }
};

// What the folders of a scene hold.
struct SceneContents {
    std::map<std::string, std::string> own, place, input;
};

// The values fill own, place and input in the order of their declaration. The three fields share
// one type, so a swap would still compile and only show up as a failed comparison.
SceneContents contents_of(const Scene& scene)
{
    return {folder_contents(scene.installation.folder), folder_contents(scene.place.path()),
            folder_contents(scene.input)};
}

// Whole maps of names and bytes are compared, so a file added, removed or rewritten fails alike.
// before must come from this same scene.
void expect_untouched(const Scene& scene, const SceneContents& before)
{
    EXPECT_EQ(folder_contents(scene.installation.folder), before.own);
    EXPECT_EQ(folder_contents(scene.place.path()), before.place);
    EXPECT_EQ(folder_contents(scene.input), before.input);
}

// A bad command line must give status 2, nothing on standard output and one line on standard
// error, whether the mistake shows in the options themselves or only once the disk is looked at.
TEST(CommandLineRun, BadCommandLinesSayWhatIsWrongAndTouchNothing)
{
    // Many cases put the usable folder @/in beside the faulty part, so a run that began work
    // before checking the rest would be caught. Options are named in full or by their single
    // letter: --forc is told as '--force', --jobs=3 as '--jobs' and -ru as '-r'. With both --shard
    // and --seed idle, the first, '--shard', is named.
    const struct {
        std::vector<std::string> arguments;  // "@" stands for the scene's place
        const char* problem;                 // the start of the line after "palettise: "
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-Z", "@/in"}, "unknown option '-Z'"},
        {{"--jobs", "x", "@/in"}, "invalid number of jobs 'x'"},
        {{"--jobs", "-1", "@/in"}, "invalid number of jobs '-1'"},
        {{"@/in", "-j"}, "option '-j' needs a value"},
        {{"--effort", "0", "@/in"}, "invalid effort '0' (a whole number from 1 to 100)"},
        {{"--effort", "101", "@/in"}, "invalid effort '101' (a whole number from 1 to 100)"},
        {{"--effort=x", "@/in"}, "invalid effort 'x' (a whole number from 1 to 100)"},
        {{"--format", "gif", "@/in"}, "invalid result format 'gif' (bmp or png)"},
        {{"--format=PNG", "@/in"}, "invalid result format 'PNG' (bmp or png)"},
        {{"@/in", "--format"}, "option '--format' needs a value"},
        {{"@/in", "@/missing/"}, "cannot use '@/missing/': No such file or directory"},
        {{"@/in", "/dev/null"}, "'/dev/null' is neither a folder nor a file"},
        {{"@/in", "-o", "@/file"}, "output '@/file' is not a folder"},
        {{"--shard=1/2", "@/in"}, "--shard needs results that depend on each texture alone"},
        {{"@/in", "-o", "@/file/deeper/out"},
         "cannot make output folder '@/file/deeper/out': '@/file' is not a folder"},
        {{"@/in", "-o", "@/dangling/deeper/out"},
         "cannot make output folder '@/dangling/deeper/out': cannot use '@/dangling'"},
        {{"@/in", "-o", "@/dangling"},
         "cannot use output folder '@/dangling': a symbolic link that leads to no folder"},
        {{"@/in", "-o", "@/dangling/"},
         "cannot use output folder '@/dangling/': a symbolic link that leads to no folder"},
        {{"@/in", "-o", "@/loop"},
         "cannot use output folder '@/loop': a symbolic link that leads to no folder"},
        // Options that would do nothing.
        {{"--force", "@/in"}, "option '--force' does nothing without --decode"},
        {{"@/in", "-q", "--forc"}, "option '--force' does nothing without --decode"},
        {{"--decode", "-o", "@/out", "@/in/a.coded", "@/a.bmp"},
         "option '-o' does nothing with --decode"},
        {{"--decode", "@/in/a.coded", "@/a.bmp", "--jobs=3"},
         "option '--jobs' does nothing with --decode"},
        {{"--effort", "1", "--decode", "@/in/a.coded", "@/a.bmp"},
         "option '--effort' does nothing with --decode"},
        {{"--decode", "--force", "--shard=1/2", "--seed=content", "@/in/a.coded", "@/a.bmp"},
         "option '--shard' does nothing with --decode"},
        {{"--decode", "-ru", "@/in/a.coded", "@/a.bmp"}, "option '-r' does nothing with --decode"},
        {{"--decode", "-u", "@/in/a.coded", "@/a.bmp"}, "option '-u' does nothing with --decode"},
        {{"--decode", "--seed=listing", "@/in/a.coded", "@/a.bmp"},
         "option '--seed' does nothing with --decode"},
        {{"--decode", "--format=png", "@/in/a.coded", "@/a.bmp"},
         "option '--format' does nothing with --decode"},
        {{"--decode", "--export", "@/in/a.coded", "@/a.bmp"},
         "option '--export' does nothing with --decode"},
        {{"--decode", "-q", "@/in/a.coded", "@/a.bmp"}, "option '-q' does nothing with --decode"},
        {{"--decode", "--no-window", "@/in/a.coded", "@/a.bmp"},
         "option '--no-window' does nothing with --decode"},
        {{"--decode", "--wait", "@/in/a.coded", "@/a.bmp"},
         "option '--wait' does nothing with --decode"},
        {{"--decode", "--no-wait", "@/in/a.coded", "@/a.bmp"},
         "option '--no-wait' does nothing with --decode"},
    };
    for (const auto& c : cases) {
        // A scene of its own for each case keeps what one run wrongly writes from reaching the
        // next.
        Scene scene;
        SCOPED_TRACE(scene.at_place(c.problem));
        const SceneContents before = contents_of(scene);

        RunOutcome run = run_with(scene.installation, scene.at_place(c.arguments), 60);
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        // Only the two ends of the message are pinned, the problem at its start and the hint at
        // its end. What stands between them may vary, such as the reason that follows "cannot use
        // '@/dangling'".
        const std::string head = "palettise: " + scene.at_place(c.problem);
        EXPECT_TRUE(run.err.starts_with(head)) << run.err;
        EXPECT_TRUE(run.err.ends_with(" (see 'palettise --help')\n")) << run.err;
        // The first newline has to be the last character, so the message is a single line. An
        // empty text would pass this check alone, as npos equals 0 - 1 in size_t, but the two
        // checks above catch it.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        expect_untouched(scene, before);
    }
}

// The expected texts come from usage_text and version_text themselves, so the loop proves that
// they reach standard output unaltered; the two checks after it pin how each text begins.
TEST(CommandLineRun, HelpAndVersionPrintAndTouchNothing)
{
    // -h wins over the folders named beside it: @/out does not exist in the scene and must not be
    // made.
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {{"--help"}, usage_text()},
        {{"-h", "-o", "@/out", "@/in"}, usage_text()},
        {{"--version"}, version_text()},
    };
    for (const auto& c : cases) {
        Scene scene;
        const std::vector<std::string> arguments = scene.at_place(c.arguments);
        SCOPED_TRACE(arguments[0]);
        const SceneContents before = contents_of(scene);
        RunOutcome run = run_with(scene.installation, arguments, 60);
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        expect_untouched(scene, before);
    }
    EXPECT_TRUE(
        std::string(usage_text()).starts_with("Usage: palettise [OPTION]... [FOLDER|FILE]...\n"));
    EXPECT_TRUE(version_text().starts_with("palettise "));
}

// The README's usage section quotes --help word for word, each line indented by four blanks.
TEST(CommandLineRun, ReadmeQuotesTheHelpText)
{
    const std::string readme = read_bytes(PALETTISE_SOURCE_DIR "/README.md");
    ASSERT_FALSE(readme.empty());
    std::string quoted;
    const std::string help = usage_text();
    // Walks the help line by line, from at to the next newline. The last line must end in a
    // newline too: otherwise end would be npos, end + 1 would wrap round to 0 and the walk would
    // start over.
    for (size_t at = 0; at < help.size();) {
        size_t end = help.find('\n', at);
        const std::string line = help.substr(at, end - at);
        // A blank line stays empty instead of getting four trailing blanks, so the README must
        // have none there either.
        quoted += line.empty() ? "\n" : "    " + line + "\n";
        at = end + 1;
    }
    EXPECT_NE(readme.find(quoted), std::string::npos)
        << "README.md does not hold the text of --help; it should read:\n"
        << quoted;
}

// A folder given as an argument takes the place of the installation's own, which must stay empty.
// Results go beside the textures unless an output folder is named, and a trailing slash on the
// input changes nothing.
TEST(CommandLineRun, FolderArgumentWithAndWithoutAnOutputFolder)
{
    const std::vector<std::string> names = {"a.bmp", "b.bmp", "c.bmp"};
    for (bool output : {false, true}) {
        for (bool trailing_slash : {false, true}) {
            SCOPED_TRACE(std::string(output ? "with" : "without") + " -o, folder given " +
                         (trailing_slash ? "with" : "without") + " a trailing slash");
            Installation installation;
            TempFolder place;
            const std::string input = place.path() + "/in";
            fs::create_directory(input);
            for (size_t k = 0; k < names.size(); ++k)
                write_texture(input + "/" + names[k], flat(flat_colour(int(k))));
            const auto input_before = folder_contents(input);
            const std::string out = place.path() + "/out";

            std::vector<std::string> arguments = {input + (trailing_slash ? "/" : "")};
            if (output)
                arguments.insert(arguments.end(), {"--output", out});
            RunOutcome run = run_with(installation, arguments, 120);
            expect_clean_end(run);
            EXPECT_EQ(without_summary(run.err), "");
            EXPECT_TRUE(
                run.err.starts_with("palettise: 3 written, 0 failed, 0 skipped, 0 stopped, "))
                << run.err;
            const std::string results = output ? out : input;
            // The paths are expected with a single slash in both forms, so a folder given as in/
            // must not be printed as in//a.bmp.
            for (const std::string& name : names)
                EXPECT_NE(run.out.find(
                              result_line_start(input + "/" + name, results + "/" + name + ".bmp")),
                          std::string::npos)
                    << run.out;

            // With --output the results folder holds the results alone; without it, the sources
            // must still be there unchanged beside them.
            std::map<std::string, std::string> expected =
                output ? decltype(expected){} : input_before;
            // The result's name is the source's with .bmp added, so a.bmp gives a.bmp.bmp and does
            // not replace its source. The second argument of search_alone is the texture's
            // position in name order, here 0 to 2.
            for (size_t k = 0; k < names.size(); ++k)
                expected[names[k] + ".bmp"] = search_alone(input + "/" + names[k], int(k));
            EXPECT_EQ(folder_contents(results), expected);
            if (output) {
                EXPECT_EQ(folder_contents(input), input_before) << "the input folder changed";
            }
            EXPECT_TRUE(folder_contents(installation.folder).empty());
        }
    }
}

// With no folder argument, the runs read the installation's folder, and each writes to an output
// folder of its own. The digests must match the recorded figures for each number of jobs, so the
// order in which workers end may not affect a result.
TEST(CommandLineRun, EveryNumberOfJobsWritesTheSameBytes)
{
    std::map<std::string, std::string> expected_sums;
    for (const ExpectedFigures& figures : read_expected_figures())
        expected_sums[figures.name + ".bmp"] = figures.sha256;
    // An empty table would equal the digests of a run that wrote nothing.
    ASSERT_FALSE(expected_sums.empty());
    Installation installation;
    TempFolder place;
    for (const auto& entry : fs::directory_iterator(PALETTISE_EXAMPLES))
        if (entry.path().extension() == ".bmp")
            fs::copy_file(entry.path(), installation.folder + entry.path().filename().string());
    const auto sources = folder_contents(installation.folder);
    std::string first_result;
    for (const char* jobs : {"1", "2", "3", "8"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string out = place.path() + "/jobs-" + jobs;
        RunOutcome run = run_with(installation, {"-j", jobs, "-o", out});
        expect_clean_end(run);
        // The one example that is not 256x256 is counted.
        EXPECT_EQ(without_summary(run.err), one_small_texture);
        // Digests keep a failure readable where whole images would not. As maps they have to agree
        // on the names too, so a missing or extra result fails.
        std::map<std::string, std::string> sums;
        for (const auto& [name, bytes] : folder_contents(out))
            sums[name] = sha256_of(out + "/" + name);
        EXPECT_EQ(sums, expected_sums);
    }
    EXPECT_EQ(folder_contents(installation.folder), sources);
}

// Results are printed in the order the textures finish, so the output itself shows how the slots
// were used. a and b start first; the slot that a leaves has to take c to j in turn while b still
// runs.
TEST(CommandLineRun, ASlotTakesItsNextTextureAsSoonAsItsWorkerEnds)
{
    // b, the slowest sample (about half a second), holds one slot while the other works through
    // the flat textures, each done within milliseconds. Collected only at a 200 ms poll, the
    // other slot would get through at most three of them before b ends; collected as its worker
    // ends, it gets through all eight first. Both slots' work slows alike on a busy machine; a
    // faster one shortens b, but eight flat textures take a few milliseconds of it.
    Installation installation;
    write_texture(installation.folder + "a.bmp", flat(0x203040));
    write_bytes(installation.folder + "b.bmp", read_bytes(PALETTISE_EXAMPLES "/tech_indexed.bmp"));
    const std::vector<std::string> flats = {"c.bmp", "d.bmp", "e.bmp", "f.bmp",
                                            "g.bmp", "h.bmp", "i.bmp", "j.bmp"};
    for (size_t k = 0; k < flats.size(); ++k)
        write_texture(installation.folder + flats[k], flat(flat_colour(int(k))));
    RunOutcome run = run_with(installation, {"-j", "2"});
    expect_clean_end(run);
    std::vector<std::string> expected = {installation.folder + "a.bmp"};
    for (const std::string& name : flats)
        expected.push_back(installation.folder + name);
    expected.push_back(installation.folder + "b.bmp");
    EXPECT_EQ(result_sources(run.out), expected) << run.out;
    EXPECT_EQ(without_summary(run.err), "");
    // Positions follow the name order and not the finishing order: b has 1 although it ends last,
    // and the flat textures have 2 to 9.
    EXPECT_EQ(read_bytes(installation.folder + "b.bmp.bmp"),
              search_alone(installation.folder + "b.bmp", 1));
    for (size_t k = 0; k < flats.size(); ++k)
        EXPECT_EQ(read_bytes(installation.folder + flats[k] + ".bmp"),
                  search_alone(installation.folder + flats[k], int(k) + 2))
            << flats[k];
}

// The default folder missing, a folder with no textures, a folder of which nothing loads: each
// gets its own line, the run still ends with status 0.
TEST(CommandLineRun, EffortRunsTheThoroughSearchWithTheSameBytesForEveryNumberOfJobs)
{
    const std::vector<std::string> names = {"fence_cutout.bmp", "saw_alpha.bmp", "small_crate.bmp"};
    Installation installation;
    TempFolder place;
    for (const std::string& name : names)
        fs::copy_file(std::string(PALETTISE_EXAMPLES) + "/" + name, installation.folder + name);
    // What the thorough search makes of each texture alone, loaded as the run loads it.
    std::map<std::string, std::string> expected;
    // One generator serves the loads in name order. Whatever a load draws from it shifts what the
    // next one gets, so neither the order of names nor the sharing may change.
    Rng main_rng;
    for (const std::string& name : names) {
        TextureJob job;
        ASSERT_TRUE(load_job(job, installation.folder + name, main_rng));
        // std::thread copies its arguments, so never_stop needs std::cref to arrive as a
        // reference. The job goes by address because the worker leaves its result in it, which may
        // be read only after the join.
        std::thread worker(run_thorough_worker, &job, 1, std::cref(never_stop));
        worker.join();
        const std::string path = place.path() + "/alone.bmp";
        // The result goes through a file so that the comparison covers the bytes of a written BMP.
        // It is read back at once because the next texture overwrites the file.
        ASSERT_EQ(write_bmp(path, *job.result), ImageResult::ok);
        expected[name + ".bmp"] = read_bytes(path);
    }
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string out = place.path() + "/jobs-" + jobs;
        RunOutcome run = run_with(installation, {"--effort", "1", "-j", jobs, "-o", out});
        expect_clean_end(run);
        EXPECT_EQ(without_summary(run.err), one_small_texture);
        // With == inside EXPECT_TRUE, a mismatch does not print whole images of binary data.
        EXPECT_TRUE(folder_contents(out) == expected);
    }
}

// A run that cannot read its folder ends with 2; one that reads it but finds or loads no texture
// ends with 1. Each message has to name the folder of the installation made for that case.
TEST(CommandLineRun, StartUpFailuresAreToldApart)
{
    const struct {
        const char* what;
        void (*prepare)(const Installation& installation);
        std::string first_line;  // the name line
        const char* message;     // after "palettise: ", "@" for the folder
        int status;
    } cases[] = {
        {"missing folder",
         [](const Installation& installation) { fs::remove(fs::path(installation.folder)); }, "",
         "cannot read the folder '@': No such file or directory", 2},
        {"no textures",
         [](const Installation& installation) {
             write_bytes(installation.folder + "notes.txt", "not a texture");
         },
         "", "no *.bmp, *.png, *.tga, *.jpg or *.jpeg files in '@'", 1},
        {"nothing loads",
         [](const Installation& installation) {
             // Both names have a listed extension, so both are counted, which gives the 2 in the
             // message. One file breaks off after two bytes and the other has none.
             write_bytes(installation.folder + "a.bmp", "BM");
             write_bytes(installation.folder + "b.bmp", "");
         },
         "a.bmp", "none of the 2 *.bmp, *.png, *.tga, *.jpg or *.jpeg files in '@' could be loaded",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installation installation;
        c.prepare(installation);
        RunOutcome run = run_with(installation, {"--no-wait"}, 60);
        expect_end_with(run, c.status);
        EXPECT_EQ(run.out, "");
        std::string message = std::string("palettise: ") + c.message + "\n";
        // Only the first "@" is replaced, so a message may hold just one.
        message.replace(message.find('@'), 1, installation.folder);
        const std::string err = without_summary(run.err);
        EXPECT_TRUE(err.ends_with(message)) << run.err;
        // The first and the last occurrence coincide, so apart from the summary just one line
        // speaks in the program's name.
        EXPECT_EQ(err.find("palettise: "), err.rfind("palettise: ")) << run.err;
    }
}

// At 80 columns, every status line drawn fits and holds only whole parts (the totals, then whole
// job statuses), and a failure line printed during the run is still on the terminal after it.
TEST(CommandLineRun, AtATerminalTheStatusLineFitsWholeAndFailuresStay)
{
    Installation installation;
    // Each file name is 35 characters: 30 times x, a letter and .bmp. Four of them exceed 80
    // columns by themselves, so with four jobs at once the status line has to leave some out.
    const std::string long_name = std::string(30, 'x');
    for (int i = 0; i < 4; ++i)
        write_texture(installation.folder + long_name + char('a' + i) + ".bmp", [i](int x, int y) {
            return 0xFF000000u | uint32_t((x + 17 * i) & 255) << 16 | uint32_t(y & 255) << 8 |
                uint32_t((x + y + 40 * i) & 255);
        });
    {
        std::FILE* broken = std::fopen((installation.folder + "broken.bmp").c_str(), "wb");
        ASSERT_NE(broken, nullptr);
        std::fputs("not a picture", broken);
        std::fclose(broken);
    }
    TerminalChild child(installation.exe, {installation.folder, "--no-wait"}, 80);
    ASSERT_GT(child.pid, 0) << "forkpty failed";
    EXPECT_EQ(child.wait_exit(120), 1) << child.seen;  // one texture failed
    const std::string separator = "  ~~~  ";
    int status_lines = 0;
    // Goes through the raw terminal output. A status line runs from a carriage return to the
    // escape sequence that erases the rest of the line, and each drawing of it is checked, not
    // just the last.
    for (size_t start = child.seen.find('\r'); start != std::string::npos;
         start = child.seen.find('\r', start + 1)) {
        const size_t end = child.seen.find("\033[K", start);
        if (end == std::string::npos || child.seen.compare(start + 1, 12, "palettise - ") != 0)
            continue;
        const std::string line = child.seen.substr(start + 1, end - start - 1);
        // A carriage return or newline before the erase means that this stretch is not one
        // uninterrupted status line.
        if (line.find('\r') != std::string::npos || line.find('\n') != std::string::npos)
            continue;
        ++status_lines;
        // 79 and not 80: the last column stays free, as text that fills the line can make a
        // terminal wrap.
        EXPECT_LE(line.size(), 79u) << line;
        size_t part_start = line.find(separator);
        while (part_start != std::string::npos) {
            part_start += separator.size();
            const size_t part_end = line.find(separator, part_start);
            // For the last part part_end is npos. The length then reaches far beyond the line,
            // substr cuts it to the line's end, and the loop stops as part_start becomes npos.
            const std::string part = line.substr(part_start, part_end - part_start);
            long numbers[5];
            // %63s stores at most 63 characters and the terminator. It stops at a blank, so the
            // texture names here must have none.
            char name[64];
            // Before its first trial a job shows a dash, never "0/0 = 0".
            EXPECT_EQ(part.find(" - 0/0 = 0 "), std::string::npos) << line;
            if (!part.ends_with(" - -")) {
                // The six conversions are the name and five numbers. sscanf does not report
                // whether the "s)" after the last number was there, so that ending is checked
                // separately.
                EXPECT_EQ(std::sscanf(part.c_str(), "%63s - %ld/%ld = %ld (%ldms|%lds)", name,
                                      &numbers[0], &numbers[1], &numbers[2], &numbers[3],
                                      &numbers[4]),
                          6)
                    << "a job's status cut short: " << line;
                EXPECT_TRUE(part.ends_with("s)")) << line;
            }
            part_start = part_end;
        }
    }
    // Without this, output in which no status line was recognised would pass the loop unchecked.
    EXPECT_GT(status_lines, 0) << child.seen;
    const std::vector<std::string> shown = terminal_lines(child.seen);
    auto shown_line = [&](const std::string& start) {
        return std::any_of(shown.begin(), shown.end(),
                           [&](const std::string& line) { return line.starts_with(start); });
    };
    EXPECT_TRUE(shown_line("Failed to load '" + installation.folder + "broken.bmp': "))
        << child.seen;
    EXPECT_TRUE(shown_line("palettise: 4 written, 1 failed, ")) << child.seen;
}

// At a terminal, the run without arguments waits for a key at its end; a run with arguments ends
// when its work ends, whatever its streams are, unless --wait asks for the key.
TEST(CommandLineRun, AtATerminalOnlyTheRunWithoutArgumentsOrWithWaitWaitsForAKey)
{
    // When both --wait and --no-wait are given, the later one decides, as the last two cases show
    // in either order. The run without arguments has a prompt of its own, different from the one
    // --wait brings.
    const struct {
        std::vector<std::string> arguments;  // "@" stands for the texture folder
        bool streams_to_files;               // standard output and error sent to files
        const char* prompt;                  // what the wait shows, nullptr: no wait
    } cases[] = {
        {{}, false, "press a key to close"},
        {{"@"}, false, nullptr},
        {{"@", "--no-window", "-q"}, true, nullptr},
        {{"@", "--no-wait"}, false, nullptr},
        {{"@", "--wait"}, false, "done: press any key (Enter, Ctrl-C) to close"},
        {{"--wait", "@", "--no-wait"}, false, nullptr},
        {{"--no-wait", "@", "--wait"}, false, "done: press any key (Enter, Ctrl-C) to close"},
    };
    for (const auto& c : cases) {
        Installation installation;
        // The texture lies in the installation's own folder, so the run without arguments finds it
        // as well as the runs given "@".
        write_texture(installation.folder + "a.bmp", flat(0x336699));
        std::vector<std::string> arguments;
        std::string shown;
        for (const std::string& argument : c.arguments) {
            arguments.push_back(argument == "@" ? installation.folder : argument);
            shown += " " + argument;
        }
        SCOPED_TRACE(shown + (c.streams_to_files ? " >out 2>err" : ""));
        TempFolder streams;
        TerminalChild child(installation.exe, arguments, 0,
                            c.streams_to_files ? streams.path() : "");
        ASSERT_GT(child.pid, 0) << "forkpty failed";
        // The run's work is done once its result is there.
        ASSERT_TRUE(wait_until([&] { return file_exists(installation.folder + "a.bmp.bmp"); }, 60));
        if (!c.prompt) {
            EXPECT_EQ(child.wait_exit(30), 0) << child.seen;
            // "to close" is part of both prompts, so neither may have appeared.
            EXPECT_EQ(child.seen.find("to close"), std::string::npos) << child.seen;
            continue;
        }
        ASSERT_TRUE(child.wait_for(c.prompt, 30)) << child.seen;
        // Still waiting a while later, until a key comes.
        EXPECT_EQ(child.wait_exit(0.5), -1) << "the run did not wait";
        // What is written to the master side reaches the child as typed input, here the Enter key.
        ASSERT_EQ(write(child.master, "\n", 1), 1);
        EXPECT_EQ(child.wait_exit(10), 0) << child.seen;
    }
}

}  // namespace
