// The real executable run headless from a folder of its own, as a user would run it.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/support.h"
#include "optimiser/texture_job.h"

namespace {

namespace fs = std::filesystem;

uint32_t cell_hash(int x, int y, int cell)
{
    uint32_t h = (uint32_t(x / cell) * 0x9E3779B1u) ^ (uint32_t(y / cell) * 0x85EBCA77u);
    h ^= h >> 13;
    h *= 0xC2B2AE3Du;
    return h ^ (h >> 16);
}

// A different colour in every pixel: the search runs for seconds, far longer than any test waits
// (one colour per 4 x 4 block now ends within a second).
uint32_t busy(int x, int y) { return 0xFF000000u | (cell_hash(x, y, 1) & 0xF8F8F8u) | 0x080808u; }

// A 24-bit BMP cut off in its pixel data: listed, but not a complete texture.
void write_truncated(const std::string& path)
{
    write_texture(path, flat(0x404040));
    std::string bytes = read_bytes(path);
    write_bytes(path, bytes.substr(0, bytes.size() / 2));
}

TEST(BatchRun, WithoutTexturesShowsTheFolderInTheFailureLine)
{
    for (bool make_folder : {true, false}) {
        Installation installation;
        if (!make_folder)
            fs::remove(fs::path(installation.folder));
        else
            write_bytes(installation.folder + "notes.txt", "not a texture");
        RunOutcome run = run_headless(installation);
        expect_clean_end(run);
        EXPECT_EQ(run.out, size_line() + "\n");
        EXPECT_EQ(run.err, "Failed to load '" + installation.folder + "'\n");
        if (make_folder) {
            EXPECT_EQ(folder_names(installation), std::set<std::string>{"notes.txt"});
        }
    }
}

TEST(BatchRun, SingleTextureIsWorkedOnAndWrittenAsNamePlusBmp)
{
    Installation installation;
    write_texture(installation.folder + "x.bmp", flat(0x336699));
    RunOutcome run = run_headless(installation);
    expect_clean_end(run);
    EXPECT_EQ(run.out, size_line() + "x.bmp\n" + done_line(installation, "x.bmp") + "done!\n");
    EXPECT_EQ(run.err, "");
    // The result written during the run is not listed by that run, so it is not worked on.
    EXPECT_EQ(folder_names(installation), (std::set<std::string>{"x.bmp", "x.bmp.bmp"}));
    EXPECT_EQ(read_bytes(installation.folder + "x.bmp.bmp"),
              search_alone(installation.folder + "x.bmp", 0));
}

TEST(BatchRun, TwoTexturesAreBothWrittenAsTheSearchAloneWritesThem)
{
    Installation installation;
    write_texture(installation.folder + "b.bmp", flat(0x80C040));
    write_texture(installation.folder + "a.bmp", flat(0x102030));
    RunOutcome run = run_headless(installation);
    expect_clean_end(run);
    // Which of the two ends first is a matter of timing; both lines come between the name and
    // the end.
    std::string a_done = done_line(installation, "a.bmp");
    std::string b_done = done_line(installation, "b.bmp");
    std::string head = size_line() + "a.bmp\n";
    EXPECT_TRUE(run.out == head + a_done + b_done + "done!\n" ||
                run.out == head + b_done + a_done + "done!\n")
        << run.out;
    EXPECT_EQ(run.err, "");
    // Listing order, not creation order, decides which file gets which generator draws.
    EXPECT_EQ(read_bytes(installation.folder + "a.bmp.bmp"),
              search_alone(installation.folder + "a.bmp", 0));
    EXPECT_EQ(read_bytes(installation.folder + "b.bmp.bmp"),
              search_alone(installation.folder + "b.bmp", 1));
}

TEST(BatchRun, ThirdTextureTakesTheSlotThatFreesFirst)
{
    // a ends long before b; if c waited for b's slot, it would end after b. c's turn takes two
    // polls (400 ms) and a few milliseconds of search; b, a different colour in every pixel,
    // takes seconds of search (2.7 s on a 2024 machine), so c ends first on a machine many times
    // as fast, or on a busy one, where both searches slow down alike.
    Installation installation;
    write_texture(installation.folder + "a.bmp", flat(0x203040));
    write_texture(installation.folder + "b.bmp", busy);
    write_texture(installation.folder + "c.bmp", flat(0x605040));
    RunOutcome run = run_headless(installation);
    expect_clean_end(run);
    EXPECT_EQ(run.out,
              size_line() + "a.bmp\n" + done_line(installation, "a.bmp") +
                  done_line(installation, "c.bmp") + done_line(installation, "b.bmp") + "done!\n");
    EXPECT_EQ(run.err, "");
    const char* names[] = {"a.bmp", "b.bmp", "c.bmp"};
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(read_bytes(installation.folder + names[k] + ".bmp"),
                  search_alone(installation.folder + names[k], k))
            << names[k];
}

TEST(BatchRun, UnloadableFilesAreReportedAndSkipped)
{
    // Per case: which of the listed files (a, b, c, ...) are broken.
    const struct {
        const char* broken;  // one letter per file, 'x' broken, '.' good
    } cases[] = {
        {".x."},  // among good ones: c takes b's turn
        {"x."},   // the first listed: slot 0 takes the next name, slot 1 stays idle
        {"..x"},  // the replacement load after a collection: that slot goes idle
        {"x.x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.broken);
        Installation installation;
        std::vector<std::string> names;
        std::string expected_err;
        for (int k = 0; c.broken[k] != '\0'; ++k) {
            std::string name = std::string(1, char('a' + k)) + ".bmp";
            names.push_back(name);
            if (c.broken[k] == 'x') {
                write_truncated(installation.folder + name);
                expected_err += "Failed to load '" + installation.folder + name + "'\n";
            } else {
                write_texture(installation.folder + name,
                              flat(0x100000u * uint32_t(k + 1) + 0x0808));
            }
        }
        RunOutcome run = run_headless(installation);
        expect_clean_end(run);
        EXPECT_EQ(run.err, expected_err);
        // The first listed name is printed, loadable or not.
        ASSERT_EQ(run.out.rfind(size_line() + names[0] + "\n", 0), 0u) << run.out;
        EXPECT_TRUE(run.out.ends_with("done!\n")) << run.out;
        int load_number = 0;
        for (int k = 0; k < int(names.size()); ++k) {
            std::string result = installation.folder + names[k] + ".bmp";
            bool reported = run.out.find(done_line(installation, names[k])) != std::string::npos;
            if (c.broken[k] == 'x') {
                EXPECT_FALSE(file_exists(result)) << names[k];
                EXPECT_FALSE(reported) << names[k];
            } else {
                // A failed load draws nothing, so later files move up one load.
                EXPECT_EQ(read_bytes(result),
                          search_alone(installation.folder + names[k], load_number))
                    << names[k];
                EXPECT_TRUE(reported) << names[k];
                ++load_number;
            }
        }
    }
}

// Each failed file gets one line. The run without arguments keeps the bare line; with arguments
// it ends with why: what is wrong with the file, or what the system said about the write.
TEST(BatchRun, FailureLinesEndWithTheirReasonOnlyWithArguments)
{
    Installation installation;
    const std::string& folder = installation.folder;
    write_truncated(folder + "a.bmp");
    write_bytes(folder + "b.bmp", "not a bitmap at all");
    write_texture(folder + "c.bmp", flat(0x406080));
    std::string bytes = read_bytes(folder + "c.bmp");
    bytes[28] = 3;  // bit count 3
    write_bytes(folder + "c.bmp", bytes);
    write_texture(folder + "d.bmp", flat(0x604020));
    // A folder in the result's place: the rename over it fails, and folders are not listed.
    fs::create_directory(folder + "d.bmp.bmp");
    const struct {
        const char* file;
        const char* reason;
    } lines[] = {
        {"a.bmp", "pixel data ends early"},
        {"b.bmp", "not an image file (unknown first byte)"},
        {"c.bmp", "unsupported bit count"},
    };
    std::string bare, reasoned;
    for (const auto& line : lines) {
        bare += "Failed to load '" + folder + line.file + "'\n";
        reasoned += "Failed to load '" + folder + line.file + "': " + line.reason + "\n";
    }
    bare += "Failed to write '" + folder + "d.bmp.bmp'\n";
    reasoned += "Failed to write '" + folder +
        "d.bmp.bmp': cannot create the file: " + std::strerror(EISDIR) + "\n";

    RunOutcome plain = run_headless(installation);
    expect_clean_end(plain);
    EXPECT_EQ(plain.err, bare);
    RunOutcome with_arguments = run_with(installation, {"-j", "2"});
    expect_end_with(with_arguments, 1);  // files failed
    EXPECT_EQ(without_summary(with_arguments.err), reasoned);
    // Three failed to load, one to be written.
    EXPECT_NE(with_arguments.err.find("palettise: 0 written, 4 failed, 0 skipped, 0 stopped, "),
              std::string::npos)
        << with_arguments.err;
}

TEST(BatchRun, NothingLoadableShowsTheLastPathTriedAndEnds)
{
    Installation installation;
    write_truncated(installation.folder + "a.bmp");
    write_bytes(installation.folder + "b.bmp", "not a bitmap at all");
    RunOutcome run = run_headless(installation);
    expect_clean_end(run);
    EXPECT_EQ(run.out, size_line() + "a.bmp\n");
    // The two skip reports, then the window's line, which headless goes to standard error.
    std::string b_failed = "Failed to load '" + installation.folder + "b.bmp'\n";
    EXPECT_EQ(run.err, "Failed to load '" + installation.folder + "a.bmp'\n" + b_failed + b_failed);
    EXPECT_EQ(folder_names(installation), (std::set<std::string>{"a.bmp", "b.bmp"}));
}

TEST(BatchRun, ResultThatCannotBeWrittenIsReportedAndTheRunGoesOn)
{
    Installation installation;
    write_texture(installation.folder + "x.bmp", flat(0x446688));
    write_texture(installation.folder + "y.bmp", flat(0x884466));
    // A folder in the result's place: the rename over it fails, and folders are not listed.
    fs::create_directory(installation.folder + "x.bmp.bmp");
    RunOutcome run = run_headless(installation);
    expect_clean_end(run);
    EXPECT_EQ(run.err, "Failed to write '" + installation.folder + "x.bmp.bmp'\n");
    EXPECT_NE(run.out.find(done_line(installation, "x.bmp")), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("done!\n")) << run.out;
    EXPECT_TRUE(fs::is_directory(installation.folder + "x.bmp.bmp"));
    EXPECT_EQ(read_bytes(installation.folder + "y.bmp.bmp"),
              search_alone(installation.folder + "y.bmp", 1));
}

TEST(BatchRun, EarlierResultsAreWorkedOnLikeAnyTexture)
{
    Installation installation;
    write_texture(installation.folder + "x.bmp", flat(0x203020));
    write_texture(installation.folder + "x.bmp.bmp", flat(0x302030));
    // Kept aside: x.bmp's result overwrites it during the run.
    TempFolder aside;
    fs::copy_file(installation.folder + "x.bmp.bmp", aside.file("earlier.bmp"));
    RunOutcome run = run_headless(installation);
    expect_clean_end(run);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(folder_names(installation),
              (std::set<std::string>{"x.bmp", "x.bmp.bmp", "x.bmp.bmp.bmp"}));
    EXPECT_EQ(read_bytes(installation.folder + "x.bmp.bmp"),
              search_alone(installation.folder + "x.bmp", 0));
    EXPECT_EQ(read_bytes(installation.folder + "x.bmp.bmp.bmp"),
              search_alone(aside.file("earlier.bmp"), 1));
}

TEST(BatchRun, StopSignalEndsTheRunWithoutWritingUnfinishedResults)
{
    for (int stop_signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(stop_signal);
        Installation installation;
        write_texture(installation.folder + "a.bmp", busy);
        write_texture(installation.folder + "b.bmp", [](int x, int y) { return busy(y, x); });
        Child child;
        start_child(child, installation.exe, {{"SDL_VIDEODRIVER", "dummy"}, {"DISPLAY", ""}});
        // The name line comes after the signals are taken over; then both workers are started
        // (beside the main thread), each at a search that takes seconds. A stop that comes
        // earlier still must end the run the same way.
        std::string started = size_line() + "a.bmp\n";
        ASSERT_TRUE(wait_until([&] { return child_output(child) == started; }, 120));
        ASSERT_TRUE(wait_until([&] { return thread_count(child.pid) >= 3; }, 120));
        kill(child.pid, stop_signal);
        RunOutcome run = finish_child(child, 60);
        expect_clean_end(run);
        EXPECT_EQ(run.out, started + "done!\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(folder_names(installation), (std::set<std::string>{"a.bmp", "b.bmp"}));
    }
}

}  // namespace
