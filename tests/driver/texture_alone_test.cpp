// Results that depend on the texture alone, end to end with the real executable: under
// --seed=content a texture's result is the same bytes whatever else is listed with it, in
// whatever order, under whatever name, for any --jobs.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/support.h"
#include "image/image.h"
#include "image/picture.h"

namespace {

namespace fs = std::filesystem;

constexpr double run_limit = 300;

// Three samples that the default search finishes quickly, each a different kind: a sparse
// cut-out, transparency with alpha, a small texture in its magenta surround.
const char* const samples[] = {"fence_cutout.bmp", "saw_alpha.bmp", "small_crate.bmp"};

std::string sample_bytes(const std::string& name)
{
    return read_bytes(std::string(PALETTISE_EXAMPLES) + "/" + name);
}

// Runs the installation's program over folder with the options, results into out (made here);
// returns what out holds. A run that does not end cleanly fails the test.
std::map<std::string, std::string> run_into(const Installation& installation,
                                            const std::string& folder, const std::string& out,
                                            std::vector<std::string> options)
{
    fs::create_directories(out);
    options.insert(options.end(), {"--no-wait", "-o", out, folder});
    const RunOutcome run = run_with(installation, options, run_limit);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return folder_contents(out);
}

struct Place {
    Installation installation;
    TempFolder root;
    // root/name, made with the given files (name, bytes).
    std::string folder(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& files)
    {
        const std::string path = root.file(name);
        fs::create_directories(path);
        for (const auto& [file, bytes] : files)
            write_bytes(path + "/" + file, bytes);
        return path;
    }
};

// Each sample's result under --seed=content, searched alone: in a folder of its own, one job.
std::map<std::string, std::string> alone_results(Place& place)
{
    std::map<std::string, std::string> alone;
    for (const char* name : samples) {
        const auto out = run_into(
            place.installation,
            place.folder(std::string("alone-") + name, {{name, sample_bytes(name)}}),
            place.root.file(std::string("out-alone-") + name), {"--seed=content", "-j", "1"});
        EXPECT_EQ(out.size(), 1u) << name;
        alone[name] = out.empty() ? "" : out.begin()->second;
    }
    return alone;
}

// Every file below folder, by its path relative to folder, with its bytes.
std::map<std::string, std::string> tree_contents(const std::string& folder)
{
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && !entry.is_symlink())
            contents[fs::relative(entry.path(), folder).string()] = read_bytes(entry.path());
    return contents;
}

TEST(ContentSeed, EachResultIsTheSameAloneAmongOthersInAnyOrderAndForIdenticalCopies)
{
    Place place;
    std::map<std::string, std::string> alone = alone_results(place);

    // Together, in listing order and in reversed order (the names' prefixes turn the order
    // round), each with an identical copy under another name, for several --jobs.
    for (bool reversed : {false, true})
        for (const char* jobs : {"1", "3"}) {
            SCOPED_TRACE(std::string(reversed ? "reversed" : "in order") + ", -j " + jobs);
            std::vector<std::pair<std::string, std::string>> files;
            std::map<std::string, std::string> expected;
            for (int k = 0; k < 3; ++k) {
                const std::string name = samples[k];
                const char prefix = char('a' + (reversed ? 2 - k : k));
                for (const std::string& copy : {std::string(1, prefix) + "-" + name,
                                                std::string(1, prefix) + "-copy-" + name}) {
                    files.push_back({copy, sample_bytes(name)});
                    expected[copy + ".bmp"] = alone[name];
                }
            }
            const std::string tag = std::string(reversed ? "r" : "f") + jobs;
            const auto out =
                run_into(place.installation, place.folder("together-" + tag, files),
                         place.root.file("out-" + tag), {"--seed=content", "-j", jobs});
            EXPECT_EQ(out, expected);
        }

    // Named as files, in reversed order, results beside the sources.
    const std::string named = place.folder("named", {});
    std::vector<std::string> arguments = {"--seed=content", "--no-wait"};
    std::map<std::string, std::string> expected;
    for (int k = 2; k >= 0; --k) {
        write_bytes(named + "/" + samples[k], sample_bytes(samples[k]));
        arguments.push_back(named + "/" + samples[k]);
        expected[samples[k]] = sample_bytes(samples[k]);
        expected[std::string(samples[k]) + ".bmp"] = alone[samples[k]];
    }
    const RunOutcome run = run_with(place.installation, arguments, run_limit);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(folder_contents(named), expected);
}

TEST(RecursiveRun, MirrorsTheTreeUnderTheOutputFolderOrWritesBesideTheSources)
{
    Place place;
    const std::map<std::string, std::string> alone = alone_results(place);
    // t: a sample at the top, one a level down, one two levels down beside a non-texture; a
    // hidden folder and a link to a folder elsewhere, neither entered.
    const std::string t = place.root.file("t");
    for (const char* folder : {"t/sub/deep", "t/.hidden", "elsewhere"})
        fs::create_directories(place.root.file(folder));
    const std::map<std::string, std::string> sources = {
        {"fence_cutout.bmp", samples[0]},
        {"sub/saw_alpha.bmp", samples[1]},
        {"sub/deep/small_crate.bmp", samples[2]},
        {".hidden/saw_alpha.bmp", samples[1]},
    };
    for (const auto& [path, sample] : sources)
        write_bytes(t + "/" + path, sample_bytes(sample));
    write_bytes(t + "/sub/deep/notes.txt", "not a texture");
    write_bytes(place.root.file("elsewhere/small_crate.bmp"), sample_bytes(samples[2]));
    fs::create_directory_symlink(place.root.file("elsewhere"), t + "/link");
    const auto before = tree_contents(t);

    // -o: the tree of the textures' folders, nothing else, the sources untouched. One job, so
    // the lines come in listing order: depth first, each folder where its name sorts.
    const std::string out = place.root.file("out");
    RunOutcome run =
        run_with(place.installation, {"-r", "--seed=content", "-j", "1", "--no-wait", "-o", out, t},
                 run_limit);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(tree_contents(out),
              (std::map<std::string, std::string>{
                  {"fence_cutout.bmp.bmp", alone.at(samples[0])},
                  {"sub/saw_alpha.bmp.bmp", alone.at(samples[1])},
                  {"sub/deep/small_crate.bmp.bmp", alone.at(samples[2])},
              }));
    EXPECT_EQ(tree_contents(t), before);
    EXPECT_EQ(result_sources(run.out),
              (std::vector<std::string>{t + "/fence_cutout.bmp", t + "/sub/deep/small_crate.bmp",
                                        t + "/sub/saw_alpha.bmp"}))
        << run.out;

    // Without -o, beside each source.
    run = run_with(place.installation, {"-r", "--seed=content", "--no-wait", t}, run_limit);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    auto expected = before;
    expected["fence_cutout.bmp.bmp"] = alone.at(samples[0]);
    expected["sub/saw_alpha.bmp.bmp"] = alone.at(samples[1]);
    expected["sub/deep/small_crate.bmp.bmp"] = alone.at(samples[2]);
    EXPECT_EQ(tree_contents(t), expected);
}

TEST(RecursiveRun, TwoTexturesThatWouldShareAResultAreRefusedBeforeAnythingIsRead)
{
    Place place;
    const std::string a = place.folder("a", {{"x.bmp", sample_bytes(samples[0])}});
    const std::string b = place.folder("b", {{"x.bmp", sample_bytes(samples[1])}});
    const std::string out = place.root.file("out");
    const RunOutcome run = run_with(place.installation, {"--no-wait", "-o", out, a, b}, run_limit);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err,
              "palettise: '" + a + "/x.bmp' and '" + b + "/x.bmp' would both be written to '" +
                  out + "/x.bmp.bmp' (see 'palettise --help')\n");
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
}

// The fixture above can tell the rules apart: under the listing rule (the default) the second
// texture of a folder starts from draws that the first one moved on.
TEST(ContentSeed, TheListingRuleStaysTheDefaultAndDependsOnWhatCameBefore)
{
    Place place;
    const std::string name = samples[1];
    const auto alone =
        run_into(place.installation, place.folder("alone", {{name, sample_bytes(name)}}),
                 place.root.file("out-alone"), {});
    const std::string pair =
        place.folder("pair",
                     {{"a-" + std::string(samples[0]), sample_bytes(samples[0])},
                      {"b-" + name, sample_bytes(name)}});
    const auto by_default = run_into(place.installation, pair, place.root.file("out-default"), {});
    const auto listing =
        run_into(place.installation, pair, place.root.file("out-listing"), {"--seed=listing"});
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(by_default.count("b-" + name + ".bmp"), 1u);
    EXPECT_NE(by_default.at("b-" + name + ".bmp"), alone.begin()->second);
    EXPECT_EQ(listing, by_default);
}

}  // namespace

namespace {

// The six samples in a folder of their own, and an identical copy of one, which the shards
// then split unlike its original.
std::string sample_folder(Place& place, const std::string& name)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(PALETTISE_EXAMPLES))
        if (entry.path().extension() == ".bmp")
            files.push_back({entry.path().filename().string(), read_bytes(entry.path())});
    files.push_back({"wall_sheet-copy.bmp", sample_bytes("wall_sheet.bmp")});
    return place.folder(name, files);
}

struct FileTimes {
    unsigned long long inode = 0;
    long long mtime_ns = 0;
    bool operator==(const FileTimes&) const = default;
};

std::map<std::string, FileTimes> times_of(const std::string& folder)
{
    std::map<std::string, FileTimes> times;
    for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat info;
        if (stat(entry.path().c_str(), &info) == 0)
            times[entry.path().filename().string()] = {static_cast<unsigned long long>(info.st_ino),
                                                       info.st_mtim.tv_sec * 1000000000ll +
                                                           info.st_mtim.tv_nsec};
    }
    return times;
}

}  // namespace

TEST(ShardRun, TheShardsTogetherWriteEveryFileOfOneRun)
{
    Place place;
    const std::string in = sample_folder(place, "in");
    for (const std::vector<std::string>& rule :
         {std::vector<std::string>{"--seed=content"}, std::vector<std::string>{"--effort", "1"}}) {
        SCOPED_TRACE(rule[0]);
        std::vector<std::string> options = rule;
        options.insert(options.end(), {"--export", "-j", "2"});
        const auto one =
            run_into(place.installation, in, place.root.file("one" + rule[0]), options);
        ASSERT_EQ(one.size(), 14u);  // 7 results and 7 coded textures

        const std::string shards = place.root.file("shards" + rule[0]);
        std::map<std::string, std::string> together;
        size_t largest = 0;
        for (const char* shard : {"--shard=1/3", "--shard=2/3", "--shard=3/3"}) {
            std::vector<std::string> with_shard = options;
            with_shard.push_back(shard);
            const std::string out = shards + "/" + shard;
            const auto part = run_into(place.installation, in, out, with_shard);
            for (const auto& [name, bytes] : part)
                EXPECT_TRUE(together.emplace(name, bytes).second) << name << " in two shards";
            largest = std::max(largest, part.size());
        }
        EXPECT_EQ(together, one);
        EXPECT_EQ(largest, 6u);  // places 1, 4, 7 in the first shard: three textures
    }
}

TEST(UpdateRun, RedoesExactlyTheTexturesTouchedSinceAndGivesTheBytesOfAWholeRun)
{
    Place place;
    const std::string in = sample_folder(place, "in");
    const std::string out = place.root.file("out");
    // The listing rule (the default): redone textures must still start from the draws of a
    // whole run, so that the end is the same bytes.
    run_into(place.installation, in, out, {"--export", "-u"});
    const auto first = times_of(out);
    ASSERT_EQ(first.size(), 14u);

    // Nothing touched: nothing redone.
    run_into(place.installation, in, out, {"--export", "-u"});
    EXPECT_EQ(times_of(out), first);

    // One source rewritten (made newer than its result), one coded file removed, one result
    // made older than its source: exactly those three textures are redone.
    write_bytes(in + "/saw_alpha.bmp", sample_bytes("saw_alpha.bmp"));
    fs::remove(out + "/floor_atlas.bmp.coded");
    const auto past = fs::last_write_time(in + "/fence_cutout.bmp") - std::chrono::hours(1);
    fs::last_write_time(out + "/fence_cutout.bmp.bmp", past);
    const auto before = times_of(out);
    const RunOutcome run =
        run_with(place.installation, {"--export", "-u", "--no-wait", "-o", out, in}, run_limit);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const auto after = times_of(out);
    std::set<std::string> redone;
    for (const auto& [name, times] : after)
        if (!before.count(name) || before.at(name) != times)
            redone.insert(name);
    EXPECT_EQ(redone,
              (std::set<std::string>{"fence_cutout.bmp.bmp", "fence_cutout.bmp.coded",
                                     "floor_atlas.bmp.bmp", "floor_atlas.bmp.coded",
                                     "saw_alpha.bmp.bmp", "saw_alpha.bmp.coded"}));
    const std::vector<std::string> told = result_sources(run.out);
    EXPECT_EQ(std::set<std::string>(told.begin(), told.end()),
              (std::set<std::string>{in + "/fence_cutout.bmp", in + "/floor_atlas.bmp",
                                     in + "/saw_alpha.bmp"}))
        << run.out;

    const auto whole = run_into(place.installation, in, place.root.file("whole"), {"--export"});
    EXPECT_EQ(folder_contents(out), whole);
}

// The seed is taken from the pixels the search sees, so the file format that holds them does not
// matter: a BMP and a PNG of one picture (a full texture, and a small one in its surround) give
// the same result bytes.
TEST(ContentSeed, TheSamePixelsAsBmpOrPngGiveTheSameResult)
{
    Place place;
    const std::string in = place.folder("in", {});
    const struct {
        const char* name;
        int size;
    } pictures[] = {{"stripes", 256}, {"small", 100}};
    for (const auto& picture : pictures) {
        std::optional<Image> image = create_image(picture.size, picture.size);
        ASSERT_TRUE(image);
        for (int y = 0; y < picture.size; ++y)
            for (int x = 0; x < picture.size; ++x)
                // Transparent black stripes across colour ramps: a cut-out block coding.
                image_row(*image, y)[x] = y % 16 < 3
                    ? 0xFF000000u
                    : 0xFF000000u | uint32_t(x) << 16 | uint32_t(y) << 8 | uint32_t((x * y) & 0xFF);
        ASSERT_EQ(write_bmp(in + "/" + picture.name + ".bmp", *image).reason, ImageResult::ok);
        ASSERT_EQ(write_png(in + "/" + picture.name + "-as.png", *image).reason, ImageResult::ok);
    }
    const auto out =
        run_into(place.installation, in, place.root.file("out"), {"--seed=content", "-j", "2"});
    ASSERT_EQ(out.size(), 4u);
    for (const auto& picture : pictures) {
        const std::string name = picture.name;
        ASSERT_EQ(out.count(name + ".bmp.bmp"), 1u) << name;
        EXPECT_EQ(out.at(name + ".bmp.bmp"), out.at(name + "-as.png.bmp")) << name;
    }
    EXPECT_NE(out.at("stripes.bmp.bmp"), out.at("small.bmp.bmp"));
}
