// The pipelines of docs/pipelines.md, run as they stand: the Makefile under make -j4 and the loop
// of shards write the bytes of one run over the same folder. (The Slurm array is run by
// scripts/slurm-array.sh, which needs root and a cluster of its own.)
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/support.h"
#include "image/jpeg_fixture.h"
#include "image/picture_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr double run_limit = 300;

const std::string pipelines = std::string(PALETTISE_SOURCE_DIR) + "/docs/pipelines";

struct Scene {
    Installation installation;
    TempFolder place;
    std::string textures;  // place/textures: the samples
    Scene()
    {
        textures = place.file("textures");
        fs::create_directory(textures);
        for (const auto& entry : fs::directory_iterator(PALETTISE_EXAMPLES))
            if (entry.path().extension() == ".bmp")
                fs::copy_file(entry.path(), textures + "/" + entry.path().filename().string());
    }
    // One run of the program over the textures, the reference of every pipeline.
    std::map<std::string, std::string> one_run()
    {
        const std::string out = place.file("one");
        const RunOutcome run =
            run_with(installation, {"--seed=content", "--no-wait", "-o", out, textures}, run_limit);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        return folder_contents(out);
    }
    // A shell command with the variables set; its outcome.
    RunOutcome shell(const std::string& command, Environment variables)
    {
        ChildOptions options;
        options.arguments = {"-c", command};
        variables.push_back({"PALETTISE", installation.exe});
        options.environment = variables;
        for (const auto& variable : headless_environment())
            options.environment.push_back(variable);
        Child child;
        start_child_with(child, "/bin/sh", options);
        return finish_child(child, run_limit);
    }
};

TEST(Pipelines, TheDocumentQuotesEachFileAsItStands)
{
    const std::string doc = read_bytes(std::string(PALETTISE_SOURCE_DIR) + "/docs/pipelines.md");
    ASSERT_FALSE(doc.empty());
    for (const char* file : {"Makefile", "shards.sh", "array.sbatch"}) {
        const std::string text = read_bytes(pipelines + "/" + file);
        ASSERT_FALSE(text.empty()) << file;
        EXPECT_NE(doc.find("\n" + text + "```\n"), std::string::npos) << file;
    }
}

// The Makefile under make -j4 over the scene's textures writes the files of one run, and
// make -q then finds every target up to date (status 0).
void expect_makefile_writes(Scene& scene, const std::map<std::string, std::string>& one)
{
    const std::string out = scene.place.file("out");
    const Environment variables = {
        {"MAKEFILE", pipelines + "/Makefile"}, {"TEXTURES", scene.textures}, {"OUT", out}};
    const std::string make = "make -f \"$MAKEFILE\" TEXTURES=\"$TEXTURES\" OUT=\"$OUT\" "
                             "PALETTISE=\"$PALETTISE\"";
    RunOutcome run = scene.shell(make + " -j4", variables);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_EQ(folder_contents(out), one);
    run = scene.shell(make + " -q", variables);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
}

TEST(Pipelines, TheMakefileUnderMakeJ4WritesTheBytesOfOneRunAndThenHasNothingToDo)
{
    Scene scene;
    const auto one = scene.one_run();
    ASSERT_EQ(one.size(), 6u);
    expect_makefile_writes(scene, one);
}

// A folder of every kind: the Makefile takes each as a run over the folder does, and leaves out
// an earlier result beside its source as the run does.
TEST(Pipelines, TheMakefileTakesEveryFormatOfAMixedFolder)
{
    Scene scene;
    const std::string& textures = scene.textures;
    for (const auto& entry : fs::directory_iterator(textures))
        if (entry.path().filename() != "wall_sheet.bmp" &&
            entry.path().filename() != "saw_alpha.bmp")
            fs::remove(entry.path());
    Image picture = *create_image(256, 256);
    ASSERT_EQ(read_bmp(textures + "/wall_sheet.bmp", picture), ImageResult::ok);
    ASSERT_EQ(write_png(textures + "/wall.png", picture), ImageResult::ok);
    picture_fixture::TgaRecipe tga;
    tga.width = 64;
    tga.height = 48;
    for (int i = 0; i < 64 * 48; ++i)
        for (const int channel : {i % 64 * 4, i / 64 * 5, 90})
            tga.data.push_back(uint8_t(channel));
    fixture::write_file(textures + "/crate.TGA", picture_fixture::make_tga(tga));
    fixture::write_file(textures + "/gradient.jpg", jpeg_fixture::encode_jpeg({"a", 256, 256}));
    jpeg_fixture::JpegRecipe progressive{"b", 200, 120};
    progressive.progressive = true;
    fixture::write_file(textures + "/sky.jpeg", jpeg_fixture::encode_jpeg(progressive));
    // An earlier result beside its source, and a file of no kind the program reads.
    fs::copy_file(textures + "/wall_sheet.bmp", textures + "/wall.png.bmp");
    write_bytes(textures + "/notes.txt", "not a texture");

    const auto one = scene.one_run();
    ASSERT_EQ(one.size(), 6u);
    for (const char* name : {"wall.png.bmp", "crate.TGA.bmp", "gradient.jpg.bmp", "sky.jpeg.bmp"})
        EXPECT_EQ(one.count(name), 1u) << name;
    expect_makefile_writes(scene, one);
}

TEST(Pipelines, TheLoopOfShardsWritesTheBytesOfOneRun)
{
    Scene scene;
    const auto one = scene.one_run();
    for (const char* shards : {"1", "3", "7"}) {
        SCOPED_TRACE(std::string(shards) + " shards");
        const std::string out = scene.place.file(std::string("out-") + shards);
        const RunOutcome run = scene.shell(
            "\"$LOOP\" \"$TEXTURES\" \"$OUT\" " + std::string(shards),
            {{"LOOP", pipelines + "/shards.sh"}, {"TEXTURES", scene.textures}, {"OUT", out}});
        EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
        EXPECT_EQ(folder_contents(out), one);
    }
}

TEST(Pipelines, TheLoopFailsWhenAShardFails)
{
    Scene scene;
    // An output folder that cannot be made: every shard stops with status 2.
    const RunOutcome run = scene.shell("\"$LOOP\" \"$TEXTURES\" \"$OUT\" 2",
                                       {{"LOOP", pipelines + "/shards.sh"},
                                        {"TEXTURES", scene.textures},
                                        {"OUT", scene.textures + "/fence_cutout.bmp/out"}});
    EXPECT_NE(run.exit_status, 0) << run.out << run.err;
}

}  // namespace
