// Results that depend on the texture alone, end to end with the real executable: under
// --seed=content a texture's result is the same bytes whatever else is listed with it, in
// whatever order, under whatever name, for any --jobs.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/support.h"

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
    const std::string done = "[" + t + "/fence_cutout.bmp] done\n[" + t +
        "/sub/deep/small_crate.bmp] done\n[" + t + "/sub/saw_alpha.bmp] done\n";
    EXPECT_NE(run.out.find(done), std::string::npos) << run.out;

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
