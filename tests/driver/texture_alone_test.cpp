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

TEST(ContentSeed, EachResultIsTheSameAloneAmongOthersInAnyOrderAndForIdenticalCopies)
{
    Place place;
    // Alone: each sample in a folder of its own, one job.
    std::map<std::string, std::string> alone;
    for (const char* name : samples) {
        const auto out = run_into(
            place.installation,
            place.folder(std::string("alone-") + name, {{name, sample_bytes(name)}}),
            place.root.file(std::string("out-alone-") + name), {"--seed=content", "-j", "1"});
        ASSERT_EQ(out.size(), 1u) << name;
        alone[name] = out.begin()->second;
    }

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
