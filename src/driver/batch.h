// The batch run: start-up, the poll loop that keeps every slot busy, and shutdown.
#pragma once

#include <string>
#include <vector>

struct BatchSettings {
    // What to work on, in this order: folders (ending with a separator) and texture files.
    std::vector<std::string> inputs;
    bool recursive = false;  // folders give the textures of their sub-folders too
    // Only the listed textures whose place is shard modulo shards (listing.h); shards 0: all.
    int shard = 0;
    int shards = 0;
    // A texture whose result (and coded file, with export_coded) is newer than it is skipped.
    // Under the listing rule its 512 draws are still taken, so the others start as they would
    // in a whole run.
    bool update = false;
    // Where results go, ending with a separator; "" for beside their sources. A texture found
    // in a sub-folder of a folder given has its result in the same sub-folder of this one.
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
    // "Failed to load 'path'" and "Failed to write 'path'" end with ": reason" (what was wrong
    // with the file, or the system's error); the run without arguments keeps the bare lines.
    bool failure_reasons = false;
    // A slot whose worker ends is collected, written and given its next texture at once, instead
    // of at the next poll; the window and the title still refresh once a poll, and the run ends
    // as soon as every slot is idle. The run without arguments keeps its poll for everything.
    bool collect_when_worker_ends = false;
    // The listing takes *.png and *.tga files beside *.bmp ones, and every file is read by its
    // signature (read_picture's any_format); otherwise *.bmp files read as BMP alone.
    bool any_format = false;
    // A texture that is not 256x256 gets one line on standard error saying what of it is coded.
    bool size_notes = false;
    // Results are PNG files named with ".png" appended, instead of BMP files with ".bmp".
    bool png_results = false;
};

// Runs the whole batch over the "*.bmp" files (with any_format also "*.png" and "*.tga") of the
// inputs (listing.h) and returns the exit
// status: 0 on every path but one, 2 when -o would have two textures write one result. Standard
// output carries "Size=%i", the first name, "[path] done" per finished texture and "done!".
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
