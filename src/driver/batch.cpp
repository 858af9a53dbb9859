#include "driver/batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "coded/coded_texture.h"
#include "driver/display.h"
#include "driver/listing.h"
#include "image/image.h"
#include "optimiser/texture_job.h"
#include "optimiser/thorough.h"
#include "optimiser/worker.h"
#include "platform/random.h"
#include "platform/screen.h"
#include "platform/system.h"

namespace {

constexpr int poll_ms = 200;
constexpr int pump_step_ms = 20;

// A result held back because its file is still waiting in the listing to be read.
struct HeldResult {
    std::string path;
    size_t listing_index;  // the waiting name; written once every name before it and it was read
    std::optional<Image> image;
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

void note_worker_end(WorkerEnds& ends)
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
    std::string output_folder;  // ends with a separator
    // Results are written into the listed folder itself, so they may replace listed files.
    bool output_is_listed_folder = true;
    TextureListing listing;
    std::string current_name;  // the name last taken from the listing
    size_t names_read = 0;     // listed names whose file has been read (or failed to be)
    // The generator of every load, in listing order; the workers keep their own.
    Rng rng;
    std::vector<HeldResult> held;
    // What each listed name resolved to at start-up, by device and inode, for the hold rule.
    std::vector<ListedIdentity> listed_identities;
    int done_count = 0;
    int64_t collected_trials = 0;  // trials of the jobs already collected
    WorkerEnds worker_ends;
};

// Every line is flushed at once so that a pipe sees the progress as it happens, and starts on
// a line of its own when a status line stands on the terminal.
void write_line(Batch& batch, FILE* stream, const std::string& line)
{
    clear_status_line(*batch.screen);
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void print_line(Batch& batch, const std::string& line) { write_line(batch, stdout, line); }
void report(Batch& batch, const std::string& line) { write_line(batch, stderr, line); }

std::string take_next_name(Batch& batch)
{
    batch.current_name = list_next(batch.listing);
    return batch.current_name;
}

// One load_job on a thread of its own. The record is shared, so that a load abandoned at a stop
// can run to its end on data nothing else uses any more.
struct LoadTask {
    std::unique_ptr<TextureJob> job;
    std::string path;
    bool seed_from_content = false;  // the start from the texture's own generator, not from rng
    Rng rng;
    std::atomic<bool> abandoned{false};  // set at a stop: the reader gives up at its next check
    bool loaded = false;
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;  // under mutex
};

void run_load(const std::shared_ptr<LoadTask>& task)
{
    auto abandoned = [&task] { return task->abandoned.load(std::memory_order_relaxed); };
    task->loaded = task->seed_from_content
        ? load_job_seeded_by_content(*task->job, task->path, abandoned)
        : load_job(*task->job, task->path, task->rng, abandoned);
    std::lock_guard lock(task->mutex);
    task->finished = true;
    task->ended.notify_all();
}

// Waits for the load up to one pump step; true once it has ended.
bool wait_for_load(LoadTask& task)
{
    std::unique_lock lock(task.mutex);
    return task.ended.wait_for(lock, std::chrono::milliseconds(pump_step_ms),
                               [&] { return task.finished; });
}

enum class LoadOutcome { loaded, failed, stopped };

// Loads path into the slot's job from the batch's generator. Meanwhile this thread keeps the
// window's events flowing and watches for a stop; at a stop the load is given up and the slot
// is left empty (the job goes with the load). Without a thread to spare, the load runs here.
LoadOutcome load_responsively(Batch& batch, std::unique_ptr<TextureJob>& slot,
                              const std::string& path)
{
    auto task = std::make_shared<LoadTask>();
    task->job = std::move(slot);
    task->path = path;
    task->seed_from_content = batch.settings.seed_from_content;
    task->rng = batch.rng;
    std::thread loader;
    try {
        loader = std::thread(run_load, task);
    } catch (const std::system_error&) {
        run_load(task);
    }
    if (loader.joinable()) {
        while (!wait_for_load(*task)) {
            if (escape_held(*batch.screen)) {
                // A reader that checks gives up within a step; one busy elsewhere (opening a
                // file on a slow file system, say) is left to end by itself with the job.
                task->abandoned = true;
                if (wait_for_load(*task))
                    loader.join();
                else
                    loader.detach();
                return LoadOutcome::stopped;
            }
        }
        loader.join();
    }
    slot = std::move(task->job);
    ++batch.names_read;
    if (!task->loaded)
        return LoadOutcome::failed;
    batch.rng = task->rng;
    return LoadOutcome::loaded;
}

bool write_result(Batch& batch, const std::string& path, const Image& image)
{
    if (write_bmp(path, image) == BmpResult::ok)
        return true;
    report(batch, "Failed to write '" + path + "'");
    return false;
}

// Writes the held results whose file has been read by now (every held one with all set).
void write_held(Batch& batch, bool all)
{
    for (size_t k = 0; k < batch.held.size();) {
        HeldResult& held = batch.held[k];
        if (all || held.listing_index < batch.names_read) {
            write_result(batch, held.path, *held.image);
            batch.held.erase(batch.held.begin() + std::ptrdiff_t(k));
        } else {
            ++k;
        }
    }
}

// Loads the first loadable file from the current name on, taking further names of the listing
// after each failure, each reported on standard error. Returns failed, with last_path the path
// tried last, once the listing is used up; the job then keeps what it held.
LoadOutcome load_next_loadable(Batch& batch, std::unique_ptr<TextureJob>& slot,
                               std::string& last_path)
{
    while (!batch.current_name.empty()) {
        last_path = batch.settings.folder + batch.current_name;
        LoadOutcome outcome = load_responsively(batch, slot, last_path);
        if (outcome == LoadOutcome::stopped)
            return outcome;
        write_held(batch, false);
        if (outcome == LoadOutcome::loaded)
            return outcome;
        report(batch, "Failed to load '" + last_path + "'");
        take_next_name(batch);
    }
    return LoadOutcome::failed;
}

// A worker that cannot start makes its texture a failure of its own: reported, not written.
bool start_worker(Batch& batch, TextureJob& job)
{
    try {
        job.thread = std::thread([&job, &ends = batch.worker_ends, effort = batch.settings.effort] {
            if (effort > 0)
                run_thorough_worker(&job, effort);
            else
                run_worker(&job);
            note_worker_end(ends);
        });
        return true;
    } catch (const std::system_error&) {
    }
    job.state = JobState::collected;
    report(batch, "Failed to start a worker for '" + batch.settings.folder + job.name + "'");
    return false;
}

// Takes names for the slot until one loads and its worker starts; false when the listing is
// used up (the slot goes idle) or a stop came.
bool refill(Batch& batch, std::unique_ptr<TextureJob>& slot)
{
    for (;;) {
        take_next_name(batch);
        std::string last_path;
        // A failed reload leaves the record untouched, collected state included: the slot goes
        // idle.
        if (load_next_loadable(batch, slot, last_path) != LoadOutcome::loaded)
            return false;
        if (start_worker(batch, *slot))
            return true;
    }
}

// The main thread sleeps out the poll but keeps the window's events flowing meanwhile, so the
// window stays responsive; nothing shortens the sleep.
void sleep_poll(Screen& screen)
{
    double end = timer_seconds() + poll_ms / 1000.0;
    for (;;) {
        pump_events(screen);
        int left = int((end - timer_seconds()) * 1000.0);
        if (left <= 0)
            break;
        sleep_ms(left < pump_step_ms ? left : pump_step_ms);
    }
}

// Sleeps like sleep_poll until end, but returns as soon as a worker has ended (or at once when
// one ended since the last call).
void sleep_poll_until_worker_end(Screen& screen, WorkerEnds& ends, double end)
{
    for (;;) {
        pump_events(screen);
        int left = int((end - timer_seconds()) * 1000.0);
        std::unique_lock lock(ends.mutex);
        if (left <= 0 || ends.pending ||
            ends.ended.wait_for(lock, std::chrono::milliseconds(std::min(left, pump_step_ms)),
                                [&] { return ends.pending; })) {
            ends.pending = false;
            return;
        }
    }
}

// Byte order of the listing, whatever the signedness of char.
bool byte_less(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// One stat per listed name, once: a name that is a symbolic link to an earlier result (or a
// hard link to it) must hold that result back as the result's own name does.
std::vector<ListedIdentity> listed_identities(const TextureListing& listing,
                                              const std::string& folder)
{
    std::vector<ListedIdentity> identities;
    identities.reserve(listing.names.size());
    for (size_t k = 0; k < listing.names.size(); ++k) {
        struct stat info;
        if (stat((folder + listing.names[k]).c_str(), &info) == 0)
            identities.push_back({info.st_dev, info.st_ino, k});
    }
    std::sort(identities.begin(), identities.end());
    return identities;
}

// The index of the last listed name, still waiting to be read, whose file writing the result
// would change: the result's own name in the listed folder, or any listed name that resolves to
// the file now at the result's path. npos when there is none. By file identity, not by name, so
// that the bytes read never depend on how the jobs were scheduled.
size_t waiting_index(const Batch& batch, const std::string& result_name,
                     const std::string& result_path)
{
    size_t waiting = std::string::npos;
    auto keep_last = [&](size_t index) {
        if (index >= batch.names_read && (waiting == std::string::npos || index > waiting))
            waiting = index;
    };
    if (batch.output_is_listed_folder) {
        const auto& names = batch.listing.names;
        auto from = names.begin() + std::ptrdiff_t(std::min(batch.names_read, names.size()));
        auto found = std::lower_bound(from, names.end(), result_name, byte_less);
        if (found != names.end() && *found == result_name)
            keep_last(size_t(found - names.begin()));
    }
    struct stat info;
    if (stat(result_path.c_str(), &info) == 0) {
        const auto& identities = batch.listed_identities;
        auto first = std::lower_bound(identities.begin(), identities.end(),
                                      ListedIdentity{info.st_dev, info.st_ino, 0});
        for (auto it = first;
             it != identities.end() && it->device == info.st_dev && it->inode == info.st_ino; ++it)
            keep_last(it->listing_index);
    }
    return waiting;
}

void collect(Batch& batch, std::unique_ptr<TextureJob>& slot)
{
    TextureJob& job = *slot;
    if (job.thread.joinable())
        job.thread.join();
    const std::string source_path = batch.settings.folder + job.name;
    print_line(batch, "[" + source_path + "] done");
    const std::string result_name = job.name + ".bmp";
    const std::string result_path = batch.output_folder + result_name;
    const size_t waiting = waiting_index(batch, result_name, result_path);
    if (waiting == std::string::npos) {
        write_result(batch, result_path, *job.result);
    } else {
        std::optional<Image> copy = create_image(texture_size, texture_size);
        if (copy) {
            copy_image(*copy, *job.result);
            batch.held.push_back({result_path, waiting, std::move(copy)});
        } else {
            report(batch, "Failed to write '" + result_path + "'");
        }
    }
    // The coded file's name ends in ".coded", never a listed texture's, so it need not wait for
    // a read. It is coded again from the result itself: the block cache may be stale.
    if (batch.settings.export_coded) {
        const std::string coded_path = batch.output_folder + job.name + ".coded";
        if (export_coded_texture(coded_path, job.palette, *job.result) != CodedResult::ok)
            report(batch, "Failed to write '" + coded_path + "'");
    }
    job.state = JobState::collected;
    ++batch.done_count;
    batch.collected_trials += job.iterations;
    refill(batch, slot);
}

bool same_folder(const std::string& a, const std::string& b)
{
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
        first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Why a folder that gave no names gave none, for the run with arguments.
std::string empty_listing_reason(const TextureListing& listing, const std::string& folder)
{
    if (listing.folder_read)
        return "palettise: no *.bmp files in '" + folder + "'";
    // The listing does not keep why; the folder is asked again for the reason.
    struct stat info;
    if (stat(folder.c_str(), &info) != 0)
        return "palettise: cannot read the folder '" + folder + "': " + std::strerror(errno);
    return "palettise: cannot read the folder '" + folder + "'";
}

void say_at_start_up(Batch& batch, const std::string& line)
{
    if (batch.settings.plain) {
        screen_print(*batch.screen, line);
        return;
    }
    // Headless, the window's text goes to standard error already.
    if (screen_is_headless(*batch.screen))
        screen_print(*batch.screen, line);
    else {
        report(batch, line);
        screen_print(*batch.screen, line);
    }
}

void finish(Batch& batch)
{
    if (batch.settings.wait)
        wait_key(*batch.screen);
    close_screen(batch.screen);
}

}  // namespace

int run_batch(const std::string& folder)
{
    BatchSettings settings;
    settings.folder = folder;
    return run_batch(settings);
}

int run_batch(const BatchSettings& settings)
{
    set_process_idle_priority();
    install_stop_signals();
    // A reader of standard output that goes away must not end the batch: the lines are lost,
    // the results are still written.
    ignore_broken_pipe();
    std::printf("Size=%i\n", int(sizeof(TextureJob)));
    std::fflush(stdout);
    const int slot_count = settings.slots < 1 ? 1 : settings.slots;
    Batch batch;
    batch.settings = settings;
    batch.layout = layout_for(slot_count);
    batch.screen = open_screen(batch.layout.width, batch.layout.height,
                               settings.headless ? ScreenMode::headless : ScreenMode::automatic);
    Screen& screen = *batch.screen;
    const std::string& folder = settings.folder;
    batch.output_folder = settings.output_folder.empty() ? folder : settings.output_folder;
    batch.output_is_listed_folder = same_folder(folder, batch.output_folder);
    // What an earlier run killed between writing a result and renaming it into place left.
    remove_stale_temporaries(batch.output_folder);
    batch.current_name = list_first(batch.listing, folder);
    batch.listed_identities = listed_identities(batch.listing, folder);
    std::vector<std::unique_ptr<TextureJob>> slots;
    for (int i = 0; i < slot_count; ++i) {
        slots.emplace_back(new (std::nothrow) TextureJob);
        if (!slots.back()) {
            report(batch,
                   "palettise: not enough memory for " + std::to_string(slot_count) + " jobs");
            finish(batch);
            return 0;
        }
    }
    // The first listed name, whether or not that file turns out loadable.
    print_line(batch, batch.current_name);
    if (batch.current_name.empty() && !settings.plain) {
        say_at_start_up(batch, empty_listing_reason(batch.listing, folder));
        finish(batch);
        return 0;
    }

    // Each slot takes names until one loads; a slot left without one starts idle.
    std::string last_path = folder;
    std::vector<bool> loaded(slot_count, false);
    bool stopped = false;
    for (int i = 0; i < slot_count && !stopped; ++i) {
        if (i > 0)
            take_next_name(batch);
        LoadOutcome outcome = load_next_loadable(batch, slots[i], last_path);
        loaded[i] = outcome == LoadOutcome::loaded;
        stopped = outcome == LoadOutcome::stopped;
        if (!loaded[i] && slots[i])
            slots[i]->state = JobState::collected;
    }
    if (!loaded[0] && !stopped) {
        if (settings.plain)
            say_at_start_up(batch, "Failed to load '" + last_path + "'");
        else
            say_at_start_up(batch,
                            "palettise: none of the " + std::to_string(batch.listing.names.size()) +
                                " *.bmp files in '" + folder + "' could be loaded");
        finish(batch);
        return 0;
    }

    if (!stopped) {
        for (int i = 0; i < slot_count; ++i)
            if (loaded[i])
                draw_source_in(screen, batch.layout, i, *slots[i]);
        for (int i = 0; i < slot_count; ++i)
            if (loaded[i] && !start_worker(batch, *slots[i]))
                refill(batch, slots[i]);
        raise_thread_priority();
    }

    const int all = int(batch.listing.names.size());
    int64_t trials_before = 0;
    double time_before = timer_seconds();
    // Without collect_when_worker_ends every pass is a poll, and every pass refreshes.
    const bool at_worker_end = settings.collect_when_worker_ends;
    double next_refresh = time_before;
    while (!stopped && !escape_held(screen)) {
        int idle = 0;
        if (at_worker_end) {
            for (int i = 0; i < slot_count && !stopped; ++i) {
                if (slots[i] && slots[i]->state == JobState::stopped)
                    collect(batch, slots[i]);
                stopped = !slots[i];
                idle += !stopped && slots[i]->state == JobState::collected;
            }
            if (stopped)
                break;
            // The last pass refreshes at once, so that the run ends with what a poll would show.
            if (idle < slot_count && timer_seconds() < next_refresh) {
                sleep_poll_until_worker_end(screen, batch.worker_ends, next_refresh);
                continue;
            }
        }
        std::string title;
        idle = 0;
        int64_t trials = batch.collected_trials;
        for (int i = 0; i < slot_count; ++i) {
            if (slots[i] && slots[i]->state == JobState::stopped)
                collect(batch, slots[i]);
            if (!slots[i]) {  // abandoned to a stopped load
                stopped = true;
                break;
            }
            TextureJob& job = *slots[i];
            if (job.state == JobState::collected)
                ++idle;
            const std::unique_lock<std::mutex> lock = lock_job_for_reading(job);
            if (job.state != JobState::collected)
                trials += job.iterations;
            if (job.display_pending != 0) {
                job.display_pending = 0;
                draw_slot_in(screen, batch.layout, i, job);
            }
            if (slot_count <= 2) {
                if (i == 1)
                    title += title_separator;
                title += format_status(job);
            }
        }
        if (stopped)
            break;
        if (slot_count > 2) {
            const double now = timer_seconds();
            title = format_totals(batch.done_count, all,
                                  double(trials - trials_before) / (now - time_before));
            trials_before = trials;
            time_before = now;
        }
        set_title(screen, title);
        if (at_worker_end) {
            if (idle == slot_count)
                break;
            next_refresh = timer_seconds() + poll_ms / 1000.0;
            sleep_poll_until_worker_end(screen, batch.worker_ends, next_refresh);
            continue;
        }
        sleep_poll(screen);
        if (idle == slot_count)
            break;
    }

    stop_all = 1;
    for (const auto& job : slots)
        if (job && job->thread.joinable())
            job->thread.join();
    // Results of textures reported done are written even when a stop leaves their file unread.
    write_held(batch, true);
    print_line(batch, "done!");
    finish(batch);
    return 0;
}
