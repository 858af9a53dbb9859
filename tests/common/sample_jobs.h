// The sample textures loaded as a run over the example folder loads them: in byte order of their
// names, one after another from the main thread's generator.
#pragma once

#include <algorithm>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"

struct ExpectedFigures {
    std::string name;
    int trials = 0, kept = 0, best_error = 0;
    int kept_after_100 = 0, best_after_100 = 0;
    int kept_after_1000 = 0, best_after_1000 = 0;
    std::string sha256;
};

// Names the case in test output instead of dumping its bytes.
inline void PrintTo(const ExpectedFigures& figures, std::ostream* out) { *out << figures.name; }

inline std::vector<ExpectedFigures> read_expected_figures()
{
    std::vector<ExpectedFigures> rows;
    std::ifstream in(std::string(PALETTISE_TEST_DATA) + "/expected.tsv");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        ExpectedFigures f;
        fields >> f.name >> f.trials >> f.kept >> f.best_error >> f.kept_after_100 >>
            f.best_after_100 >> f.kept_after_1000 >> f.best_after_1000 >> f.sha256;
        if (fields)
            rows.push_back(f);
    }
    return rows;
}

// Loads every sample texture, in byte order of the names, with one generator; returns the job of
// the one named, or null when a load fails.
inline std::unique_ptr<TextureJob> load_sample_job(const std::string& wanted)
{
    std::vector<std::string> names;
    for (const ExpectedFigures& f : read_expected_figures())
        names.push_back(f.name);
    std::sort(names.begin(), names.end());
    Rng main_rng;
    std::unique_ptr<TextureJob> found;
    for (const std::string& name : names) {
        auto job = std::make_unique<TextureJob>();
        if (!load_job(*job, std::string(PALETTISE_EXAMPLES) + "/" + name, main_rng))
            return nullptr;
        if (name == wanted)
            found = std::move(job);
    }
    return found;
}

// The same job searched to its end, as a run's worker searches it (its own fresh generator).
inline std::unique_ptr<TextureJob> searched_sample_job(const std::string& wanted)
{
    auto job = load_sample_job(wanted);
    if (!job)
        return nullptr;
    Rng rng;
    while (run_trial(*job, rng)) {
    }
    return job;
}
