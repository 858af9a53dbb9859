// --export and --decode end to end: the real executable writes each result's coded texture
// beside it or in the output folder, reports one it cannot write like a result, and decodes a
// coded file back into the very bytes of the result file.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coded/coded_texture.h"
#include "common/never_stop.h"
#include "common/search_alone.h"
#include "driver/options.h"
#include "driver/support.h"
#include "image/picture.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"

namespace {

namespace fs = std::filesystem;

// How long one run of these small folders may take.
constexpr double run_limit = 120;

// A colour on transparent black stripes, or flat: a cut-out block coding and an opaque one.
uint32_t striped(int x, int y) { return y % 8 < 2 ? 0u : 0xFF000000u | uint32_t(x) << 16 | 0x4080; }
// Ignores its coordinates, so b.bmp is a single opaque colour.
uint32_t flat(int, int) { return 0xFF306090u; }

// The coded file the search alone makes for the texture at path when it is the load_number-th
// load of a run, as search_alone makes its result file.
std::string export_alone(const std::string& path, int load_number)
{
    auto job = std::make_unique<TextureJob>();
    if (!load_alone(*job, path, load_number)) {
        // ADD_FAILURE is used because the ASSERT macros need a function returning void. The empty
        // string returned next keeps the caller going to its own comparison.
        ADD_FAILURE() << "cannot load " << path;
        return {};
    }
    // std::thread copies its arguments, so the stop condition is wrapped in std::cref to reach the
    // worker as a reference. The job is passed as a bare pointer and stays owned here, which works
    // because the thread is joined before the job goes away.
    std::thread worker(run_worker, job.get(), std::cref(never_stop));
    worker.join();
    TempFolder scratch;
    const std::string coded_path = scratch.path() + "/result.coded";
    // The palette and result may only be read after the join, when the worker no longer changes
    // them.
    EXPECT_EQ(export_coded_texture(coded_path, job->palette, *job->result), CodedResult::ok);
    // The bytes are read into the return value before scratch is destroyed at the end of the
    // function.
    return read_bytes(coded_path);
}

struct Scene {
    Installation installation;
    TempFolder place;
    std::string input;  // place/in: a.bmp striped, b.bmp flat
    Scene()
    {
        input = place.path() + "/in";
        fs::create_directory(input);
        write_texture(input + "/a.bmp", striped);
        write_texture(input + "/b.bmp", flat);
    }
};

TEST(ExportRun, CodedFilesBesideTheResultsOrInTheOutputFolderDecodeToTheResults)
{
    for (bool output : {false, true}) {
        SCOPED_TRACE(output ? "with --output" : "beside the sources");
        Scene scene;
        const auto input_before = folder_contents(scene.input);
        const std::string out = scene.place.path() + "/out";
        std::vector<std::string> arguments = {"--export", scene.input};
        if (output)
            arguments.insert(arguments.end(), {"-o", out});
        RunOutcome run = run_with(scene.installation, arguments, run_limit);
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(without_summary(run.err), "");
        const std::string results = output ? out : scene.input;
        // Each result line ends with the coded file.
        for (const char* name : {"a.bmp", "b.bmp"})
            EXPECT_NE(run.out.find(result_line_start(scene.input + "/" + name,
                                                     results + "/" + name + ".bmp")),
                      std::string::npos)
                << run.out;
        EXPECT_NE(run.out.find("\t" + results + "/a.bmp.coded\n"), std::string::npos) << run.out;

        std::map<std::string, std::string> expected = output ? decltype(expected){} : input_before;
        const char* names[] = {"a.bmp", "b.bmp"};
        for (int k = 0; k < 2; ++k) {
            expected[std::string(names[k]) + ".bmp"] =
                search_alone(scene.input + "/" + names[k], k);
            expected[std::string(names[k]) + ".coded"] =
                export_alone(scene.input + "/" + names[k], k);
        }
        ASSERT_EQ(folder_contents(results), expected);
        if (output) {
            EXPECT_EQ(folder_contents(scene.input), input_before);
        }

        // Decoded by the program, each coded file gives the bytes of its result file.
        for (const char* name : names) {
            const std::string decoded = scene.place.path() + "/" + name + ".decoded.bmp";
            RunOutcome decode =
                run_with(scene.installation, {"--decode", results + "/" + name + ".coded", decoded},
                         run_limit);
            EXPECT_EQ(decode.exit_status, 0) << decode.err;
            EXPECT_EQ(decode.out, "");
            EXPECT_EQ(decode.err, "");
            EXPECT_EQ(read_bytes(decoded), expected[std::string(name) + ".bmp"]) << name;
        }

        if (!output) {
            // A later run never takes a coded file for a texture.
            RunOutcome again = run_with(scene.installation, {"--export", scene.input}, run_limit);
            EXPECT_EQ(again.exit_status, 0);
            // ... nor an earlier result.
            std::vector<std::string> sources = result_sources(again.out);
            std::sort(sources.begin(), sources.end());  // in the order they ended
            EXPECT_EQ(sources,
                      (std::vector<std::string>{scene.input + "/a.bmp", scene.input + "/b.bmp"}))
                << again.out;
        }
    }
}

TEST(ExportRun, ACodedFileThatCannotBeWrittenIsReportedAndTheRunGoesOn)
{
    Scene scene;
    const std::string out = scene.place.path() + "/out";
    fs::create_directory(out);
    fs::create_directory(out + "/a.bmp.coded");  // in the way of the first coded file
    RunOutcome run = run_with(scene.installation, {"--export", "-o", out, scene.input}, run_limit);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_status, 1);  // the texture failed, the others were written
    EXPECT_EQ(without_summary(run.err),
              "Failed to write '" + out +
                  "/a.bmp.coded': cannot create the file: " + std::strerror(EISDIR) + "\n");
    // The failed texture has no result line; the other has.
    EXPECT_EQ(result_sources(run.out), std::vector<std::string>{scene.input + "/b.bmp"});
    const auto written = folder_contents(out);
    EXPECT_EQ(written.at("a.bmp.coded"), "<not a file>");
    EXPECT_EQ(written.at("a.bmp.bmp"), search_alone(scene.input + "/a.bmp", 0));
    EXPECT_EQ(written.at("b.bmp.coded"), export_alone(scene.input + "/b.bmp", 1));
    EXPECT_EQ(written.size(), 4u);
}

TEST(ExportRun, WithoutExportNoCodedFileIsWritten)
{
    Scene scene;
    const std::string out = scene.place.path() + "/out";
    RunOutcome run = run_with(scene.installation, {"-o", out, scene.input}, run_limit);
    EXPECT_EQ(run.exit_status, 0);
    std::vector<std::string> names;
    // The map iterates in name order, so the collected names can be compared with a sorted list.
    for (const auto& [name, bytes] : folder_contents(out))
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.bmp.bmp", "b.bmp.bmp"}));
}

TEST(DecodeRun, WritesThePictureOfACodedFileOrSaysWhyNot)
{
    Scene scene;
    const std::string& place = scene.place.path();
    // A hand-made coded texture: a palette ramp and a window and indices per block.
    auto coded = std::make_unique<CodedTexture>();
    for (int e = 0; e < coded_palette_size; ++e)
        coded->palette[e] = 0xF8000000u | uint32_t(e) << 16 | uint32_t(255 - e) << 8 | 0x10;
    for (int b = 0; b < coded_block_count; ++b)
        coded->blocks[b] = {uint8_t(2 * (b % 127)), b % 5 == 0, uint32_t(b) * 0x9E3779B9u | 3u};
    ASSERT_EQ(write_coded_texture(place + "/good.coded", *coded), CodedResult::ok);
    auto picture = create_image(256, 256);
    ASSERT_TRUE(picture);
    ASSERT_EQ(decode_coded_texture(*coded, *picture), CodedResult::ok);
    ASSERT_EQ(write_bmp(place + "/expected.bmp", *picture), ImageResult::ok);
    std::string bad_magic = read_bytes(place + "/good.coded");
    bad_magic[0] = 'X';
    write_bytes(place + "/magic.coded", bad_magic);

    RunOutcome good = run_with(scene.installation,
                               {"--decode", place + "/good.coded", place + "/good.BMP"}, run_limit);
    EXPECT_EQ(good.exit_status, 0) << good.err;
    EXPECT_EQ(good.err, "");
    EXPECT_EQ(read_bytes(place + "/good.BMP"), read_bytes(place + "/expected.bmp"));
    fs::remove(place + "/good.BMP");
    // A name ending in .png gets the same picture as a PNG.
    RunOutcome png = run_with(scene.installation,
                              {"--decode", place + "/good.coded", place + "/good.png"}, run_limit);
    EXPECT_EQ(png.exit_status, 0) << png.err;
    EXPECT_EQ(png.err, "");
    // The coded file's transparent black is kept as alpha.
    std::vector<uint8_t> expected_png;
    ASSERT_TRUE(encode_png(*picture, expected_png, PngAlpha::black_transparent));
    const std::string png_bytes = read_bytes(place + "/good.png");
    EXPECT_EQ(std::vector<uint8_t>(png_bytes.begin(), png_bytes.end()), expected_png);
    auto png_picture = create_image(256, 256);
    ASSERT_EQ(read_png_bytes(reinterpret_cast<const uint8_t*>(png_bytes.data()), png_bytes.size(),
                             *png_picture)
                  .error,
              ImageResult::ok);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            ASSERT_EQ(image_row(*png_picture, y)[x],
                      image_row(*picture, y)[x] == 0 ? 0u : 0xFF000000u | image_row(*picture, y)[x])
                << x << "," << y;
    fs::remove(place + "/good.png");

    const struct {
        std::vector<std::string> arguments;  // "@" stands for the scene's place
        const char* error;                   // the whole of standard error
    } cases[] = {
        {{"--decode", "@/missing.coded", "@/x.bmp"},
         "palettise: cannot read the coded texture '@/missing.coded': cannot be opened\n"},
        {{"--decode", "@/in/a.bmp", "@/x.bmp"},
         "palettise: cannot read the coded texture '@/in/a.bmp': wrong length (not a coded "
         "texture, or cut short)\n"},
        {{"--decode", "@/magic.coded", "@/x.bmp"},
         "palettise: cannot read the coded texture '@/magic.coded': wrong magic (not a coded "
         "texture)\n"},
        {{"--decode", "@/in", "@/x.bmp"},
         "palettise: cannot read the coded texture '@/in': cannot be opened\n"},
        {{"--decode", "@/good.coded", "@/x.tga"},
         "palettise: the picture's name '@/x.tga' does not end in .bmp or .png\n"},
        {{"--decode", "@/good.coded", "@/no/such/x.bmp"},
         "Failed to write '@/no/such/x.bmp': cannot create the file: No such file or directory\n"},
        {{"--decode", "@/good.coded"},
         "palettise: --decode needs two names, CODED and OUT.bmp (1 given) (see 'palettise "
         "--help')\n"},
        {{"@/good.coded", "@/x.bmp", "--decode", "@/in"},
         "palettise: --decode needs two names, CODED and OUT.bmp (3 given) (see 'palettise "
         "--help')\n"},
    };
    for (const auto& c : cases) {
        auto at_place = [&](std::string text) {
            for (size_t at; (at = text.find('@')) != std::string::npos;)
                text.replace(at, 1, place);
            return text;
        };
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments)
            arguments.push_back(at_place(argument));
        SCOPED_TRACE(at_place(c.error));
        const auto before = folder_contents(place);
        RunOutcome run = run_with(scene.installation, arguments, run_limit);
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, at_place(c.error));
        EXPECT_EQ(folder_contents(place), before);
    }
}

}  // namespace

namespace {

TEST(ExportOptions, ExportIsAFlagAndDecodeTakesTheTwoOperands)
{
    CommandLine line = parse_command_line({"--export", "-o", "out", "in"});
    EXPECT_EQ(line.command, Command::run);
    EXPECT_TRUE(line.settings.export_coded);
    EXPECT_EQ(line.settings.inputs, std::vector<std::string>{"in"});
    EXPECT_FALSE(parse_command_line({"in"}).settings.export_coded);

    // --decode takes no value of its own: the operands may stand on either side of it, and their
    // order alone decides which is the input and which the output.
    line = parse_command_line({"a.coded", "--decode", "a.bmp"});
    EXPECT_EQ(line.command, Command::decode);
    EXPECT_EQ(line.decode_input, "a.coded");
    EXPECT_EQ(line.decode_output, "a.bmp");
    // One operand would be an error for --decode, but --help takes precedence over that check.
    EXPECT_EQ(parse_command_line({"--help", "--decode", "a"}).command, Command::help);
    // Two operands are present here, yet an empty name is still refused.
    EXPECT_EQ(parse_command_line({"--decode", "", "b.bmp"}).command, Command::error);
}

}  // namespace
