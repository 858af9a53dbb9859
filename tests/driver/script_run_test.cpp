// What a script sees of a run with arguments: the exit status of every kind of end, earlier
// results left alone, and --decode refusing to replace a file unasked. The real executable.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/support.h"

namespace {

namespace fs = std::filesystem;

// An installation (its own DazIruv2 holding a texture) beside a place with a folder of two
// textures, a file and room for more.
struct Scene {
    Installation installation;
    TempFolder place;
    std::string input;  // place/in: a.bmp and b.bmp
    Scene()
    {
        write_texture(installation.folder + "own.bmp", flat(0x204060));
        input = place.file("in");
        fs::create_directory(input);
        write_texture(input + "/a.bmp", flat(0x406020));
        write_texture(input + "/b.bmp", flat(0x602040));
        write_bytes(place.file("file"), "not a folder");
    }
    // The text with every "@" standing for the place.
    std::string at_place(std::string text) const
    {
        for (size_t at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, place.path());
        return text;
    }
};

TEST(ExitStatus, EveryEndOfARunWithArgumentsHasItsStatus)
{
    const struct {
        const char* what;
        void (*prepare)(const Scene& scene);
        std::vector<std::string> arguments;  // "@" for the place
        int status;
        std::vector<std::string> written;  // results that must be there afterwards, "@" too
    } cases[] = {
        {"every texture written",
         [](const Scene&) {},
         {"@/in"},
         0,
         {"@/in/a.bmp.bmp", "@/in/b.bmp.bmp"}},
        {"into an output folder",
         [](const Scene&) {},
         {"@/in", "-o", "@/out"},
         0,
         {"@/out/a.bmp.bmp", "@/out/b.bmp.bmp"}},
        {"a texture fails to load",
         [](const Scene& scene) { write_bytes(scene.input + "/c.bmp", "BM"); },
         {"@/in"},
         1,
         {"@/in/a.bmp.bmp", "@/in/b.bmp.bmp"}},
        {"a result cannot be written",
         [](const Scene& scene) { fs::create_directories(scene.place.file("out/a.bmp.bmp")); },
         {"@/in", "-o", "@/out"},
         1,
         {"@/out/b.bmp.bmp"}},
        {"a coded file cannot be written",
         [](const Scene& scene) { fs::create_directories(scene.place.file("out/b.bmp.coded")); },
         {"@/in", "--export", "-o", "@/out"},
         1,
         {"@/out/a.bmp.bmp", "@/out/a.bmp.coded", "@/out/b.bmp.bmp"}},
        {"no texture in the folder",
         [](const Scene& scene) { fs::create_directory(scene.place.file("empty")); },
         {"@/empty"},
         1,
         {}},
        {"no texture loads",
         [](const Scene& scene) {
             fs::create_directory(scene.place.file("bad"));
             write_bytes(scene.place.file("bad/x.bmp"), "");
         },
         {"@/bad"},
         1,
         {}},
        {"a bad option", [](const Scene&) {}, {"--bogus", "@/in"}, 2, {}},
        {"a missing folder", [](const Scene&) {}, {"@/missing/"}, 2, {}},
        {"a missing file", [](const Scene&) {}, {"@/missing"}, 1, {}},
        {"an output folder under a file", [](const Scene&) {}, {"@/in", "-o", "@/file/out"}, 2, {}},
        {"an output link that leads nowhere",
         [](const Scene& scene) { fs::create_symlink("nowhere", scene.place.file("dangling")); },
         {"@/in", "-o", "@/dangling"},
         2,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        c.prepare(scene);
        std::vector<std::string> arguments = {"--no-wait"};
        for (const std::string& argument : c.arguments)
            arguments.push_back(scene.at_place(argument));
        RunOutcome run = run_with(scene.installation, arguments, 120);
        expect_end_with(run, c.status);
        for (const std::string& result : c.written)
            EXPECT_TRUE(file_exists(scene.at_place(result))) << scene.at_place(result);
        if (c.status == 2) {
            EXPECT_EQ(run.out, "");
            EXPECT_FALSE(file_exists(scene.input + "/a.bmp.bmp"));
            EXPECT_FALSE(file_exists(scene.place.file("out")));
        }
    }
}

// An output folder that is there but takes no file (its owner's, mode 555, the program running
// as another user) is refused at start, before any texture is searched.
TEST(ExitStatus, AnOutputFolderThatTakesNoFileIsRefusedAtStart)
{
    Scene scene;
    const std::string out = scene.place.file("out");
    fs::create_directory(out);
    ChildOptions options;
    if (geteuid() == 0) {
        if (!can_run_unprivileged())
            GTEST_SKIP() << "running as root without the means to become nobody";
        options.unprivileged = true;
        for (const std::string& path : {scene.installation.root.path(), scene.place.path(),
                                        scene.input, scene.installation.exe})
            fs::permissions(path, fs::perms(0755));
        for (const char* name : {"/a.bmp", "/b.bmp"})
            fs::permissions(scene.input + name, fs::perms(0644));
    }
    fs::permissions(out, fs::perms(0555));
    options.arguments = {"--no-wait", scene.input, "-o", out};
    RunOutcome run = run_headless_with(scene.installation, options, 120);
    fs::permissions(out, fs::perms(0755));
    expect_end_with(run, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("palettise: cannot write into output folder '" + out + "': "))
        << run.err;
    EXPECT_TRUE(fs::is_empty(out));
}

// A signal ends a run with arguments by that signal; the run without them keeps its 0.
TEST(ExitStatus, ASignalledRunEndsByTheSignalWithArgumentsAndWithZeroWithout)
{
    for (bool with_arguments : {true, false}) {
        SCOPED_TRACE(with_arguments ? "with arguments" : "without arguments");
        Installation installation;
        // Textures that take a while: a stop comes while they are searched.
        for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
            write_texture(installation.folder + name, [](int x, int y) {
                return 0xFF000000u | uint32_t(x * 0x10307 ^ y * 0x71);
            });
        ChildOptions options;
        for (const auto& variable : headless_environment())
            options.environment.push_back(variable);
        if (with_arguments)
            options.arguments = {"--no-wait", "--effort", "100"};
        Child child;
        start_child_with(child, installation.exe, options);
        // The stop comes once the program has taken the signal over, while the search of each
        // texture has far longer to go.
        ASSERT_TRUE(wait_until([&] { return catches_signal(child.pid, SIGTERM); }, 120));
        kill(child.pid, SIGTERM);
        RunOutcome run = finish_child(child, 60);
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.signal, with_arguments ? SIGTERM : 0);
        EXPECT_EQ(run.exit_status, with_arguments ? -1 : 0);
    }
}

// -o naming the one folder given is the run without -o: results beside their sources.
TEST(ExitStatus, OutputFolderThatIsTheFolderGivenIsNoOutputFolder)
{
    Scene scene;
    RunOutcome run =
        run_with(scene.installation, {"--no-wait", scene.input, "-o", scene.input + "/"}, 120);
    expect_clean_end(run);
    EXPECT_EQ(without_summary(run.err), "");
    Scene alone;
    RunOutcome plain = run_with(alone.installation, {"--no-wait", alone.input}, 120);
    expect_clean_end(plain);
    EXPECT_EQ(folder_contents(scene.input), folder_contents(alone.input));
}

// A second run over the same folder takes the first run's results for what they are: each
// source gets its result again, byte for byte the first one, and no result of a result appears.
TEST(EarlierResults, ASecondRunSkipsTheResultsOfTheFirst)
{
    for (bool output : {false, true}) {
        SCOPED_TRACE(output ? "results in -o DIR" : "results beside");
        Scene scene;
        const std::string out = scene.place.file("out");
        std::vector<std::string> arguments = {"--no-wait", scene.input};
        if (output) {
            // The earlier results lie beside the sources, the new ones go to DIR.
            RunOutcome first = run_with(scene.installation, {"--no-wait", scene.input}, 120);
            expect_clean_end(first);
            arguments.insert(arguments.end(), {"-o", out});
        }
        RunOutcome first = run_with(scene.installation, arguments, 120);
        expect_clean_end(first);
        const auto after_first = folder_contents(output ? out : scene.input);
        RunOutcome second = run_with(scene.installation, arguments, 120);
        expect_clean_end(second);
        EXPECT_EQ(without_summary(second.err), "");
        // The summary counts the two earlier results as skipped.
        EXPECT_NE(second.err.find("palettise: 2 written, 0 failed, 2 skipped, 0 stopped, "),
                  std::string::npos)
            << second.err;
        const auto after_second = folder_contents(output ? out : scene.input);
        EXPECT_EQ(after_second, after_first);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : folder_contents(scene.input))
            names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"a.bmp", "a.bmp.bmp", "b.bmp", "b.bmp.bmp"}));
        std::vector<std::string> sources = result_sources(second.out);
        std::sort(sources.begin(), sources.end());  // in the order they ended
        EXPECT_EQ(sources,
                  (std::vector<std::string>{scene.input + "/a.bmp", scene.input + "/b.bmp"}))
            << second.out;
    }
}

// With --format png the results are PNG files, which a run with arguments lists: the earlier
// ones are skipped all the same.
TEST(EarlierResults, PngResultsOfAnEarlierRunAreSkippedToo)
{
    Scene scene;
    const std::vector<std::string> arguments = {"--no-wait", "--format", "png", scene.input};
    expect_clean_end(run_with(scene.installation, arguments, 120));
    const auto after_first = folder_contents(scene.input);
    RunOutcome second = run_with(scene.installation, arguments, 120);
    expect_clean_end(second);
    EXPECT_EQ(without_summary(second.err), "");
    EXPECT_EQ(folder_contents(scene.input), after_first);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : after_first)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.bmp", "a.bmp.png", "b.bmp", "b.bmp.png"}));
}

// The run without arguments keeps working on earlier results, as it always did.
TEST(EarlierResults, TheRunWithoutArgumentsStillTakesThemForTextures)
{
    Installation installation;
    write_texture(installation.folder + "a.bmp", flat(0x406020));
    expect_clean_end(run_headless(installation, 120));
    expect_clean_end(run_headless(installation, 120));
    EXPECT_TRUE(file_exists(installation.folder + "a.bmp.bmp.bmp"));
}

// Standard output has a line per texture written and nothing else; a failed texture is only on
// standard error, which ends with the summary. -q leaves the failures alone.
TEST(OutputLines, OneLinePerTextureWrittenAndASummaryOrWithQuietOnlyFailures)
{
    for (bool failure : {false, true}) {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(failure ? "a texture fails" : "all written") +
                         (quiet ? ", -q" : ""));
            Scene scene;
            if (failure)
                write_bytes(scene.input + "/c.bmp", "BM");
            std::vector<std::string> arguments = {"--no-wait", scene.input};
            if (quiet)
                arguments.push_back("-q");
            RunOutcome run = run_with(scene.installation, arguments, 120);
            expect_end_with(run, failure ? 1 : 0);
            // Flat textures: the search ends at error 0.
            const std::string lines = quiet
                ? ""
                : result_line_start(scene.input + "/a.bmp", scene.input + "/a.bmp.bmp") + "0\n" +
                    result_line_start(scene.input + "/b.bmp", scene.input + "/b.bmp.bmp") + "0\n";
            // In the order the textures ended.
            const std::string other_order = quiet
                ? ""
                : lines.substr(lines.find('\n') + 1) + lines.substr(0, lines.find('\n') + 1);
            EXPECT_TRUE(run.out == lines || run.out == other_order) << run.out;
            const std::string failed =
                failure ? "Failed to load '" + scene.input + "/c.bmp': header cut short\n" : "";
            // Each failure is named again at the end.
            const std::string again = failure
                ? "palettise: failed to load '" + scene.input + "/c.bmp': header cut short\n"
                : "";
            if (quiet) {
                EXPECT_EQ(run.err, failure ? failed + "palettise: 1 failed\n" + again : "");
            } else {
                EXPECT_EQ(without_summary(run.err), failed);
                const std::string summary = run.err.substr(failed.size());
                EXPECT_TRUE(summary.starts_with(std::string("palettise: 2 written, ") +
                                                (failure ? "1" : "0") +
                                                " failed, 0 skipped, 0 stopped, "))
                    << summary;
                EXPECT_TRUE(summary.ends_with(" s\n" + again)) << summary;
            }
        }
    }
}

TEST(Decode, AnExistingPictureIsReplacedOnlyWithForceAndNeverTheCodedFile)
{
    Scene scene;
    const std::string out = scene.place.file("out");
    RunOutcome run =
        run_with(scene.installation, {"--no-wait", "--export", scene.input, "-o", out}, 120);
    expect_clean_end(run);
    const std::string coded = out + "/a.bmp.coded";
    const std::string result = read_bytes(out + "/a.bmp.bmp");
    const std::string coded_bytes = read_bytes(coded);
    fs::create_symlink(coded, scene.place.file("link.bmp"));
    fs::copy_file(coded, scene.place.file("coded.bmp"));
    const struct {
        const char* what;
        std::vector<std::string> arguments;  // "@" for the place
        int status;
        const char* message;  // the start of the one line on standard error, "" for none
        std::string picture;  // what OUT then holds ("" when the case does not look)
    } cases[] = {
        {"a new picture", {"@/out/a.bmp.coded", "@/new.bmp"}, 0, "", result},
        {"over a source",
         {"@/out/a.bmp.coded", "@/in/a.bmp"},
         2,
         "palettise: '@/in/a.bmp' exists (--force replaces it)",
         ""},
        {"over a source, forced", {"--force", "@/out/a.bmp.coded", "@/in/b.bmp"}, 0, "", result},
        {"the coded file itself",
         {"--force", "@/coded.bmp", "@/coded.bmp"},
         2,
         "palettise: '@/coded.bmp' is the coded texture itself",
         ""},
        {"a link to the coded file",
         {"--force", "@/out/a.bmp.coded", "@/link.bmp"},
         2,
         "palettise: '@/link.bmp' is the coded texture itself",
         ""},
    };
    const std::string source_a = read_bytes(scene.input + "/a.bmp");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = {"--decode"};
        for (const std::string& argument : c.arguments)
            arguments.push_back(scene.at_place(argument));
        RunOutcome decode = run_with(scene.installation, arguments, 60);
        expect_end_with(decode, c.status);
        EXPECT_EQ(decode.out, "");
        const std::string message = c.message[0] == '\0' ? "" : scene.at_place(c.message) + "\n";
        EXPECT_EQ(decode.err, message);
        if (!c.picture.empty()) {
            EXPECT_EQ(read_bytes(scene.at_place(arguments.back())), c.picture);
        }
    }
    // Nothing refused was touched.
    EXPECT_EQ(read_bytes(scene.input + "/a.bmp"), source_a);
    EXPECT_EQ(read_bytes(coded), coded_bytes);
    EXPECT_EQ(read_bytes(scene.place.file("coded.bmp")), coded_bytes);
}

}  // namespace
