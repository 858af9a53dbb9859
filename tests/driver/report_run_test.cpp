// --report end to end: the real executable writes the page once the run is over, stopped or
// not, with the textures written and the failures, refuses a page it could never write before
// anything is read, and fails a run whose page cannot be written without leaving part of it.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/noise.h"
#include "common/texture_file.h"
#include "driver/options.h"
#include "driver/support.h"

namespace {

constexpr double run_limit = 300;

std::function<uint32_t(int, int)> noisy(uint32_t seed)
{
    return [seed](int x, int y) {
        Noise noise{seed + uint32_t(y * 256 + x) * 2654435761u};
        return 0xFF000000u | noise.next();
    };
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(ReportRun, CommandLineTakesThePageAndRefusesPlacesItCannotGo)
{
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--report=out/page.html", "in"},
          std::vector<std::string>{"in", "--report", "out/page.html"},
          std::vector<std::string>{"--rep=out/page.html", "in"}}) {
        const CommandLine line = parse_command_line(arguments);
        ASSERT_EQ(line.command, Command::run) << line.error;
        EXPECT_EQ(line.settings.report_file, "out/page.html");
    }
    EXPECT_EQ(parse_command_line({"in"}).settings.report_file, "");
    EXPECT_EQ(parse_command_line({"--report=", "in"}).error,
              "palettise: the report is an empty name (see 'palettise --help')");

    Installation installation;
    write_texture(installation.folder + "a.bmp", flat(0xFF204080));
    struct Case {
        std::string report;
        std::string problem;
    };
    const std::string missing = installation.root.path() + "/missing/page.html";
    for (const Case& c :
         {Case{missing,
               "cannot write the report '" + missing + "': '" + installation.root.path() +
                   "/missing' is not a folder"},
          Case{installation.folder, "the report '" + installation.folder + "' is a folder"}}) {
        RunOutcome run = run_with(installation, {"--report", c.report, installation.folder});
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.err, "palettise: " + c.problem + " (see 'palettise --help')\n");
        EXPECT_EQ(folder_names(installation), (std::set<std::string>{"a.bmp"}));
    }
}

TEST(ReportRun, AStoppedRunGetsThePageOfWhatWasWrittenAndWhatFailed)
{
    Installation installation;
    write_bytes(installation.folder + "a_broken.bmp", "BM");
    for (const char* name : {"b.bmp", "c.bmp", "d.bmp"})
        write_texture(installation.folder + name, noisy(uint32_t(name[0])));
    const std::string page = installation.root.path() + "/page.html";
    Child child;
    ChildOptions options;
    options.environment = headless_environment();
    // A budget of trials each, so the later textures are still searched when the stop comes.
    options.arguments = {"--no-window", "--no-wait",        "-j1",
                         "--effort=5",  "--report=" + page, installation.folder};
    start_child_with(child, installation.exe, options);
    ASSERT_TRUE(
        wait_until([&] { return child_output(child).find('\n') != std::string::npos; }, run_limit));
    kill(child.pid, SIGTERM);
    RunOutcome run = finish_child(child, run_limit);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.signal, SIGTERM) << run.err;  // ended by that signal, once the page is written
    const size_t written = count_of(run.out, "\n");
    ASSERT_GE(written, 1u);
    ASSERT_LT(written, 3u) << "every texture was done before the stop";

    const std::string text = read_bytes(page);
    for (size_t at = 0; at < run.out.size(); at = run.out.find('\n', at) + 1) {
        const std::string source = run.out.substr(at, run.out.find('\t', at) - at);
        EXPECT_EQ(count_of(text, "\"source\":\"" + source + "\""), 1u) << source;
    }
    EXPECT_EQ(count_of(text, "\"source\":\""), written);
    EXPECT_EQ(count_of(text, "<tr data-index="), written);
    EXPECT_EQ(count_of(text, "\"stopped\":true"), 1u);
    EXPECT_EQ(count_of(text, "\"not_finished\":" + std::to_string(3 - written) + ","), 1u);
    EXPECT_EQ(count_of(text,
                       "{\"path\":\"" + installation.folder +
                           "a_broken.bmp\",\"reason\":"
                           "\"cannot load: "),
              1u);
}

// The PSNR and pictures are over the part of the 256x256 the picture covers, whether it is its
// top-left part or, with --resize, the picture scaled to fit.
TEST(ReportRun, TheCoveredPartIsThePictureAsItIsCoded)
{
    Installation installation;
    write_texture(installation.folder + "a.bmp", 128, noisy(5));
    const std::string page = installation.root.path() + "/page.html";
    struct Case {
        std::vector<std::string> options;
        std::string covered;
    };
    for (const Case& c : {Case{{}, "\"width\":128,\"height\":128,"},
                          Case{{"--resize"}, "\"width\":256,\"height\":256,"}}) {
        std::vector<std::string> arguments = c.options;
        for (const std::string& argument : {std::string("--report=") + page, std::string("-o"),
                                            installation.root.path() + "/out", installation.folder})
            arguments.push_back(argument);
        RunOutcome run = run_with(installation, arguments, run_limit);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(count_of(read_bytes(page), c.covered + "\"picture_width\":128,"), 1u)
            << c.covered;
    }
}

TEST(ReportRun, APageThatCannotBeWrittenFailsTheRunAndLeavesNoPartOfIt)
{
    Installation installation;
    write_texture(installation.folder + "a.bmp", flat(0xFF204080));
    const std::string page = installation.root.path() + "/page.html";
    ChildOptions options;
    // Room for a flat PNG result, not for the page, whose script alone is larger.
    options.file_size_limit = 16 * 1024;
    options.arguments = {"--no-window", "--no-wait", "--format=png",
                         "--report",    page,        installation.folder};
    RunOutcome run = run_headless_with(installation, options, run_limit);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("Failed to write '" + page + "': write failed: "), std::string::npos)
        << run.err;
    EXPECT_FALSE(file_exists(page));
    EXPECT_TRUE(file_exists(installation.folder + "a.bmp.png"));
}

}  // namespace
