// What the batch keeps for the whole run, and the steps its files share: the loading
// (batch_loading.cpp), the writing of results (batch_results.cpp) and the poll loop (batch.cpp).
// Private to the driver.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "driver/display.h"
#include "driver/listing.h"
#include "driver/settings.h"
#include "image/image.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"
#include "platform/random.h"
#include "platform/screen.h"
#include "report/report.h"

// The name of a source's result: with --ext its last suffix replaced, else ".bmp" or ".png"
// appended.
inline std::string result_name(const BatchSettings& settings, const std::string& source_name)
{
    if (!settings.result_suffix.empty())
        return with_last_suffix_replaced(source_name, settings.result_suffix);
    return source_name + (settings.png_results ? ".png" : ".bmp");
}

inline constexpr int poll_ms = 200;
inline constexpr int pump_step_ms = 20;

// A result held back because its file is still waiting in the listing to be read.
struct HeldResult {
    std::string path;
    size_t listing_index;  // the waiting name; written once every name before it and it was read
    std::optional<Image> image;
    bool coded_written = true;  // the texture's other file, written at once, did not fail
    std::string line;           // the texture's result line, told once the result is written
    std::optional<ReportTexture> shown;  // its record for the report, kept once it is written
};

// The file a listed name resolves to (symbolic links followed), and the name's listing index.
struct ListedIdentity {
    dev_t device;
    ino_t inode;
    size_t listing_index;
    auto operator<=>(const ListedIdentity&) const = default;
};

// Workers tell the main thread here that they have ended, so that it need not wait for the next
// poll to collect them.
struct WorkerEnds {
    std::mutex mutex;
    std::condition_variable ended;
    bool pending = false;  // under mutex: a worker ended since the main thread last looked
};

inline void note_worker_end(WorkerEnds& ends)
{
    {
        std::lock_guard lock(ends.mutex);
        ends.pending = true;
    }
    ends.ended.notify_one();
}

// What the main thread keeps for the whole run besides the slots.
struct Batch {
    BatchSettings settings;
    Screen* screen = nullptr;
    SlotLayout layout;
    TextureListing listing;
    std::string current_name;  // the name last taken from the listing
    // The listed texture of each slot's job, by slot number, and what its load read.
    std::vector<size_t> slot_texture;
    std::vector<PictureRead> slot_read;
    size_t names_read = 0;  // listed names whose file has been read (or failed to be)
    // The generator of every load, in listing order; the workers keep their own.
    Rng rng;
    std::vector<HeldResult> held;
    // What each listed name resolved to at start-up, by device and inode, for the hold rule.
    std::vector<ListedIdentity> listed_identities;
    int done_count = 0;
    int failed_loads = 0;
    // Listed textures whose files were all written, and those that failed to load, to start, or
    // to be written.
    int written = 0;
    int failed = 0;
    int failed_folders = 0;  // sub-folders of the walk that could not be read, each reported
    bool stopped = false;    // the run was stopped before its end
    // Every failure line told, in order, for the summary to name again.
    std::vector<std::string> failures;
    int size_notes = 0;  // textures not 256x256, for the one line that counts them
    double start_time = 0;
    // The exit status of a start-up that found nothing to work on, with telling statuses.
    int start_up_status = 1;
    size_t up_to_date = 0;         // listed textures skipped by --update
    int64_t collected_trials = 0;  // trials of the jobs already collected
    WorkerEnds worker_ends;
    StopFlag stop_workers{false};  // handed to every worker; set once, at shutdown
    std::vector<std::unique_ptr<TextureJob>> slots;
    // The trials and the time at the last refresh, for the totals' rate.
    int64_t trials_before = 0;
    double time_before = 0;
    double trials_per_second = 0;  // the totals' rate at the last refresh
    double next_refresh = 0;       // with Collection::at_worker_end: when the window refreshes next
    // With settings.report_file: every texture written and every failure, for the page.
    ReportRun page;
    bool report_failed = false;  // the page could not be written
};

// Lines (batch.cpp). Every line is flushed at once and starts on a line of its own when a
// status line stands on the terminal.
void print_line(Batch& batch, const std::string& line);
// A line of the run of old ("Size=", the first name, "[path] done", "done!"), only there.
void print_old_line(Batch& batch, const std::string& line);
// A line on standard error.
void report(Batch& batch, const std::string& line);
// A failure line on standard error, kept for the summary.
void tell_failure(Batch& batch, const std::string& line);
// The line for a file that failed: "Failed to load 'path'" (or write). With reasons asked for,
// ": reason" follows; the run without arguments keeps the bare line.
std::string failure_line(const Batch& batch, const char* action, const std::string& path,
                         const std::string& reason);
// The line for a file that failed on standard error, as failure_line makes it; with a report
// asked for, the file and its reason are kept for the page too.
void report_failure(Batch& batch, const char* action, const std::string& path,
                    const std::string& reason);
// A failure that has a line of its own, kept for the page (with a report asked for) as it is.
void note_failure(Batch& batch, const std::string& path, const std::string& reason);
// Counts a texture written or failed and, with Messages::per_texture, tells a written one on
// standard output. A written one's record, when it has one, goes to the page.
void count_texture(Batch& batch, bool all_written, const std::string& line,
                   std::optional<ReportTexture>& shown);
// The next listed name ("" once the listing is used up), kept as the current one.
std::string take_next_name(Batch& batch);

// Loading (batch_loading.cpp).
enum class LoadOutcome { loaded, failed, stopped };

// Loads the first loadable file from the current name on into the slot's job, taking further
// names of the listing after each failure, each reported on standard error; textures left as up
// to date are passed over. Meanwhile the window's events keep flowing, and a stop gives the load
// up (the slot is then left empty). Returns failed, with last_path the path tried last, once the
// listing is used up; the job then keeps what it held.
// The part of the 256x256 a picture read covers: its top-left part (or all of it when its size
// is unknown, as for a raw dump), or with --resize its fitted size.
FittedSize covered_size(const Batch& batch, const PictureRead& read);

LoadOutcome load_next_loadable(Batch& batch, int slot_number, std::unique_ptr<TextureJob>& slot,
                               std::string& last_path);

// Results (batch_results.cpp).
// Writes the held results whose file has been read by now (every held one with all set).
void write_held(Batch& batch, bool all);
// The folder of a listed texture's result and coded file ("" for the working folder); made,
// with -o, when missing. Nothing when it cannot be made (reported).
std::optional<std::string> result_folder(Batch& batch, const ListedTexture& texture);
// --update: whether the texture's result, and its coded file with --export, are regular files
// newer than the source.
bool result_up_to_date(const Batch& batch, const ListedTexture& texture);
// What an earlier run killed between writing a result and renaming it into place left, removed
// from every folder a result of this run goes to that exists already.
void remove_stale_temporaries_in_result_folders(const Batch& batch);
// One stat per listed texture, once, sorted: a name that is a symbolic link to an earlier result
// (or a hard link to it) must hold that result back as the result's own name does.
std::vector<ListedIdentity> listed_identities(const TextureListing& listing);
// Writes the texture's result (or holds it back) and its coded file, and counts the texture
// written or failed; a held one counts once it is written.
// shown: the texture's record for the report, or nothing.
void write_results(Batch& batch, const std::string& folder, const ListedTexture& texture,
                   const TextureJob& job, std::optional<ReportTexture> shown);
