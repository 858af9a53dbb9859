// The six sample textures searched to their ends, for the benchmarks of what follows a search
// (the export, the report): searched once, on first use, loaded in name order from one generator
// as a run over the folder loads them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"

inline const char* const finished_sample_names[] = {"fence_cutout.bmp", "floor_atlas.bmp",
                                                    "saw_alpha.bmp",    "small_crate.bmp",
                                                    "tech_indexed.bmp", "wall_sheet.bmp"};

// Sample k of finished_sample_names searched to its end; null when its load failed.
inline const TextureJob* finished_sample(int k)
{
    static const std::vector<std::unique_ptr<TextureJob>> jobs = [] {
        std::vector<std::unique_ptr<TextureJob>> made;
        Rng main_rng;
        for (const char* name : finished_sample_names) {
            auto job = std::make_unique<TextureJob>();
            if (!load_job(*job, std::string(PALETTISE_EXAMPLES) + "/" + name, main_rng))
                job.reset();
            made.push_back(std::move(job));
        }
        for (auto& job : made) {
            Rng rng;
            while (job && run_trial(*job, rng)) {
            }
        }
        return made;
    }();
    return jobs[size_t(k)].get();
}
