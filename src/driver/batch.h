// The batch run: start-up, the poll loop that keeps every slot busy, and shutdown.
#pragma once

#include <string>

struct BatchSettings {
    std::string folder;  // the texture folder, ending with a separator
    // Where results go, ending with a separator; "" for beside their sources.
    std::string output_folder;
    int slots = 2;          // textures searched at once, 1 or more
    bool headless = false;  // no window even when a display is there
    bool wait = true;       // the closing wait for a key
    int effort = 0;         // 1 to 100: the thorough search with that budget; 0: the default
    // Each result's coded texture also written, beside the result, under the source's name with
    // ".coded" appended; a failure is reported as a result's is.
    bool export_coded = false;
    // Each load's start palette from a generator of its own texture's (load_job_seeded_by_content)
    // instead of the batch's one generator in listing order.
    bool seed_from_content = false;
    // The run without arguments: start-up failures keep their one window line of old. Otherwise
    // they are told apart on standard error (missing or unreadable folder, no textures in it,
    // none of them loadable).
    bool plain = true;
    // A slot whose worker ends is collected, written and given its next texture at once, instead
    // of at the next poll; the window and the title still refresh once a poll, and the run ends
    // as soon as every slot is idle. The run without arguments keeps its poll for everything.
    bool collect_when_worker_ends = false;
};

// Runs the whole batch over the "*.bmp" files of the folder and returns the exit status, 0 on
// every path. Standard output carries "Size=%i", the first name, "[path] done" per finished
// texture and "done!".
//
// Every load draws from one generator, in listing order, and every worker starts its own afresh,
// so the results do not depend on the number of slots or on timing. Loads run on a thread of
// their own while this one keeps the window's events flowing, so a stop acts within a poll even
// while a slow file is read. A result that would change a listed file still waiting to be read
// (its own name, or a name that resolves to the same file, such as a symbolic link to it) is
// written only once that file has been read, so each texture is read as it was at start-up.
int run_batch(const BatchSettings& settings);

// The same with the default settings, the plain run over folder.
int run_batch(const std::string& folder);
