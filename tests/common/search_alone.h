// The search alone: what a batch run does for one texture, without the driver, as the reference
// that whole runs are checked against.
#pragma once

#include <string>

#include "optimiser/texture_job.h"

// Loads the texture at path as a run does when it is the run's load_number-th successful load (0
// for the first): load_job with a generator that has made 512 * load_number draws. False when the
// load fails.
bool load_alone(TextureJob& job, const std::string& path, long load_number);

// Searches the texture at path as a run does when it is the run's load_number-th successful load
// (0 for the first): load_job with a generator that has made 512 * load_number draws, then
// run_worker on a thread of its own, so the worker's generator starts from its default state.
// False, with the job as load_job left it, when the load fails.
bool search_alone(TextureJob& job, const std::string& path, int load_number);
