#include "driver/batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "coded/coded_texture.h"
#include "driver/display.h"
#include "driver/listing.h"
#include "driver/options.h"
#include "image/atomic_file.h"
#include "image/image.h"
#include "image/picture.h"
#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"
#include "optimiser/thorough.h"
#include "optimiser/worker.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/screen.h"
#include "platform/system.h"

namespace {

// The suffix of every result's name: the source's name with it appended.
std::string result_suffix(const BatchSettings& settings)
{
    return settings.png_results ? ".png" : ".bmp";
}

constexpr int poll_ms = 200;
constexpr int pump_step_ms = 20;

// A result held back because its file is still waiting in the listing to be read.
struct HeldResult {
    std::string path;
    size_t listing_index;  // the waiting name; written once every name before it and it was read
    std::optional<Image> image;
    bool coded_written = true;  // the texture's other file, written at once, did not fail
    std::string line;           // the texture's result line, told once the result is written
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
    TextureListing listing;
    std::string current_name;  // the name last taken from the listing
    // The listed texture of each slot's job, by slot number.
    std::vector<size_t> slot_texture;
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
    bool stopped = false;  // the run was stopped before its end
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

// A line of the run of old ("Size=", the first name, "[path] done", "done!"), only there.
void print_old_line(Batch& batch, const std::string& line)
{
    if (batch.settings.messages == Messages::of_old)
        print_line(batch, line);
}

// Counts a texture written or failed and, with Messages::per_texture, tells a written one on
// standard output.
void count_texture(Batch& batch, bool all_written, const std::string& line)
{
    ++(all_written ? batch.written : batch.failed);
    if (all_written && batch.settings.messages == Messages::per_texture && !batch.settings.quiet)
        print_line(batch, line);
}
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
    bool any_format = false;  // read by signature (read_picture), not as BMP alone
    PictureRead read;         // what the read gave: the picture's size, or why it failed
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;  // under mutex
};

void run_load(const std::shared_ptr<LoadTask>& task)
{
    const PictureReadOptions abandoned{
        task->any_format, [&task] { return task->abandoned.load(std::memory_order_relaxed); }};
    task->loaded = task->seed_from_content
        ? load_job_seeded_by_content(*task->job, task->path, abandoned, &task->read)
        : load_job(*task->job, task->path, task->rng, abandoned, &task->read);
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
// What the read gave (the picture's size, or why it failed) is left in read.
LoadOutcome load_responsively(Batch& batch, std::unique_ptr<TextureJob>& slot,
                              const std::string& path, PictureRead& read)
{
    auto task = std::make_shared<LoadTask>();
    task->job = std::move(slot);
    task->path = path;
    task->seed_from_content = batch.settings.seed_from_content;
    task->rng = batch.rng;
    task->any_format = batch.settings.any_format;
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
    read = task->read;
    if (!task->loaded)
        return LoadOutcome::failed;
    batch.rng = task->rng;
    return LoadOutcome::loaded;
}

// The line for a file that failed: "Failed to load 'path'" (or write). With reasons asked for,
// ": reason" follows; the run without arguments keeps the bare line.
std::string failure_line(const Batch& batch, const char* action, const std::string& path,
                         const std::string& reason)
{
    std::string line = std::string("Failed to ") + action + " '" + path + "'";
    if (batch.settings.failure_lines == FailureLines::with_reason)
        line += ": " + reason;
    return line;
}

bool write_result(Batch& batch, const std::string& path, const Image& image)
{
    const WriteResult written =
        batch.settings.png_results ? write_png(path, image) : write_bmp(path, image);
    if (written == ImageResult::ok)
        return true;
    report(batch, failure_line(batch, "write", path, write_result_text(written)));
    return false;
}

// Writes the held results whose file has been read by now (every held one with all set).
void write_held(Batch& batch, bool all)
{
    for (size_t k = 0; k < batch.held.size();) {
        HeldResult& held = batch.held[k];
        if (all || held.listing_index < batch.names_read) {
            const bool result_written = write_result(batch, held.path, *held.image);
            count_texture(batch, result_written && held.coded_written, held.line);
            batch.held.erase(batch.held.begin() + std::ptrdiff_t(k));
        } else {
            ++k;
        }
    }
}

// What of a texture that is not 256x256 is coded: its top-left part, and a magenta surround
// where it is smaller. A picture whose size is unknown (a raw dump) gets no line.
void note_size(Batch& batch, const std::string& path, const PictureRead& read)
{
    if (read.width <= 0 || read.height <= 0 ||
        (read.width == texture_size && read.height == texture_size))
        return;
    const int64_t width = std::min<int64_t>(read.width, texture_size);
    const int64_t height = std::min<int64_t>(read.height, texture_size);
    const std::string square = std::to_string(texture_size) + "x" + std::to_string(texture_size);
    std::string line = "palettise: '" + path + "' is " + std::to_string(read.width) + "x" +
        std::to_string(read.height) + ": ";
    if (read.width > texture_size || read.height > texture_size) {
        line +=
            "its top-left " + std::to_string(width) + "x" + std::to_string(height) + " is coded";
        if (width < texture_size || height < texture_size)
            line += ", in a magenta surround to " + square;
    } else {
        line += "it is coded in a magenta surround to " + square;
    }
    report(batch, line);
}

// Loads the first loadable file from the current name on, taking further names of the listing
// after each failure, each reported on standard error. Returns failed, with last_path the path
// tried last, once the listing is used up; the job then keeps what it held.
LoadOutcome load_next_loadable(Batch& batch, int slot_number, std::unique_ptr<TextureJob>& slot,
                               std::string& last_path)
{
    while (!batch.current_name.empty()) {
        const ListedTexture& texture = current_texture(batch.listing);
        if (texture.up_to_date) {
            // Its load would have drawn a start; the next texture starts where it would have.
            if (!batch.settings.seed_from_content)
                for (int draw = 0; draw < 2 * palette_size; ++draw)
                    next_random(batch.rng);
            ++batch.names_read;
            write_held(batch, false);
            take_next_name(batch);
            continue;
        }
        last_path = texture.path();
        PictureRead read;
        LoadOutcome outcome = load_responsively(batch, slot, last_path, read);
        if (outcome == LoadOutcome::stopped)
            return outcome;
        write_held(batch, false);
        if (outcome == LoadOutcome::loaded) {
            batch.slot_texture[size_t(slot_number)] = batch.listing.next - 1;
            if (batch.settings.size_notes && !batch.settings.quiet)
                note_size(batch, last_path, read);
            return outcome;
        }
        report(batch, failure_line(batch, "load", last_path, picture_error_text(read)));
        ++batch.failed_loads;
        ++batch.failed;
        take_next_name(batch);
    }
    return LoadOutcome::failed;
}

// A worker that cannot start makes its texture a failure of its own: reported, not written.
bool start_worker(Batch& batch, int slot_number, TextureJob& job)
{
    try {
        job.thread = std::thread([&job, &ends = batch.worker_ends, &stop = batch.stop_workers,
                                  effort = batch.settings.effort] {
            if (effort > 0)
                run_thorough_worker(&job, effort, stop);
            else
                run_worker(&job, stop);
            note_worker_end(ends);
        });
        return true;
    } catch (const std::system_error&) {
    }
    job.state = JobState::collected;
    const ListedTexture& texture = batch.listing.textures[batch.slot_texture[size_t(slot_number)]];
    report(batch, "Failed to start a worker for '" + texture.path() + "'");
    ++batch.failed;
    return false;
}

// The title: the statuses of one or two slots (led by the totals with totals_in_every_title), or
// the totals of a grid.
std::string batch_title(Batch& batch)
{
    const std::string totals = format_totals(batch.done_count, int(batch.listing.textures.size()),
                                             batch.trials_per_second);
    const int slot_count = int(batch.slots.size());
    if (slot_count > 2)
        return totals;
    std::string title = batch.settings.totals_in_every_title ? totals + title_separator : "";
    for (int i = 0; i < slot_count; ++i) {
        if (i == 1)
            title += title_separator;
        // A slot given up to a stopped load has no job any more.
        if (const std::unique_ptr<TextureJob>& job = batch.slots[size_t(i)]) {
            const std::unique_lock<std::mutex> lock = lock_job_for_reading(*job);
            title += format_status(*job);
        }
    }
    return title;
}

// With SlotPanels::one_texture, a slot that has just loaded a texture shows it alone, and the
// title names it at once. A kept trial of the texture before that the display had not drawn
// yet is dropped with it.
void show_new_texture(Batch& batch, int slot_number, TextureJob& job)
{
    if (batch.settings.slot_panels != SlotPanels::one_texture)
        return;
    job.display_pending = 0;
    draw_new_texture_in(*batch.screen, batch.layout, slot_number, job);
    set_title(*batch.screen, batch_title(batch));
}

// Takes names for the slot until one loads and its worker starts; false when the listing is
// used up (the slot goes idle) or a stop came.
bool refill(Batch& batch, int slot_number, std::unique_ptr<TextureJob>& slot)
{
    for (;;) {
        take_next_name(batch);
        std::string last_path;
        // A failed reload leaves the record untouched, collected state included: the slot goes
        // idle.
        if (load_next_loadable(batch, slot_number, slot, last_path) != LoadOutcome::loaded)
            return false;
        show_new_texture(batch, slot_number, *slot);
        if (start_worker(batch, slot_number, *slot))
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

// The folder of a listed texture's result and coded file ("" for the working folder); made,
// with -o, when missing. Nothing when it cannot be made (reported).
std::optional<std::string> result_folder(Batch& batch, const ListedTexture& texture)
{
    if (batch.settings.output_folder.empty())
        return texture.folder;
    const std::string folder = batch.settings.output_folder + texture.below;
    if (!texture.below.empty() && !make_folders(folder)) {
        report(batch,
               "Failed to write '" + folder + texture.name + result_suffix(batch.settings) +
                   "': cannot make '" + folder + "': " + std::strerror(errno));
        return std::nullopt;
    }
    return folder;
}

bool newer_than(const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// --update: whether the texture's result, and its coded file with --export, are regular files
// newer than the source.
bool result_up_to_date(const Batch& batch, const ListedTexture& texture)
{
    const std::string& output = batch.settings.output_folder;
    const std::string stem =
        (output.empty() ? texture.folder : output + texture.below) + texture.name;
    struct stat source, result;
    if (stat(texture.path().c_str(), &source) != 0)
        return false;
    auto newer = [&](const std::string& path) {
        return stat(path.c_str(), &result) == 0 && S_ISREG(result.st_mode) &&
            newer_than(result, source);
    };
    return newer(stem + result_suffix(batch.settings)) &&
        (!batch.settings.export_coded || newer(stem + ".coded"));
}

void remove_stale_temporaries_in_result_folders(const Batch& batch)
{
    std::set<std::string> folders;
    const std::string& output = batch.settings.output_folder;
    if (!output.empty())
        folders.insert(output);
    for (const ListedTexture& texture : batch.listing.textures)
        folders.insert(output.empty() ? texture.folder : output + texture.below);
    for (const std::string& folder : folders)
        remove_stale_temporaries(folder);
}

// One stat per listed texture, once: a name that is a symbolic link to an earlier result (or a
// hard link to it) must hold that result back as the result's own name does.
std::vector<ListedIdentity> listed_identities(const TextureListing& listing)
{
    std::vector<ListedIdentity> identities;
    identities.reserve(listing.textures.size());
    for (size_t k = 0; k < listing.textures.size(); ++k) {
        struct stat info;
        if (stat(listing.textures[k].path().c_str(), &info) == 0)
            identities.push_back({info.st_dev, info.st_ino, k});
    }
    std::sort(identities.begin(), identities.end());
    return identities;
}

// The index of the last listed texture, still waiting to be read, whose file writing the result
// would change: the result's own name in a listed folder, or any listed texture that resolves
// to the file now at the result's path. npos when there is none. By folder and file identity,
// not by path, so that the bytes read never depend on how the jobs were scheduled.
size_t waiting_index(const Batch& batch, const std::string& result_folder,
                     const std::string& result_name)
{
    size_t waiting = std::string::npos;
    auto keep_last = [&](size_t index) {
        if (index >= batch.names_read && (waiting == std::string::npos || index > waiting))
            waiting = index;
    };
    if (const std::optional<FolderKey> key = folder_key(result_folder)) {
        const size_t place = find_listed(batch.listing, *key, result_name);
        if (place != std::string::npos)
            keep_last(place);
    }
    struct stat info;
    if (stat((result_folder + result_name).c_str(), &info) == 0) {
        const auto& identities = batch.listed_identities;
        auto first = std::lower_bound(identities.begin(), identities.end(),
                                      ListedIdentity{info.st_dev, info.st_ino, 0});
        for (auto it = first;
             it != identities.end() && it->device == info.st_dev && it->inode == info.st_ino; ++it)
            keep_last(it->listing_index);
    }
    return waiting;
}

// Writes the texture's result (or holds it back) and its coded file, and counts the texture
// written or failed; a held one counts once it is written.
void write_results(Batch& batch, const std::string& folder, const ListedTexture& texture,
                   const TextureJob& job)
{
    const std::string result_name = job.name + result_suffix(batch.settings);
    const std::string result_path = folder + result_name;
    // SOURCE, the result written and its final error, tab-separated; the coded file after them.
    std::string line = texture.path() + "\t" + result_path + "\t" + std::to_string(job.best_error);
    if (batch.settings.export_coded)
        line += "\t" + folder + job.name + ".coded";
    const size_t waiting = waiting_index(batch, folder, result_name);
    bool result_written = false;
    HeldResult* held = nullptr;
    if (waiting == std::string::npos) {
        result_written = write_result(batch, result_path, *job.result);
    } else {
        std::optional<Image> copy = create_image(texture_size, texture_size);
        if (copy) {
            copy_image(*copy, *job.result);
            batch.held.push_back({result_path, waiting, std::move(copy), true, line});
            held = &batch.held.back();
        } else {
            report(batch,
                   failure_line(batch, "write", result_path,
                                image_result_text(ImageResult::out_of_memory)));
        }
    }
    bool coded_written = true;
    // The coded file's name ends in ".coded", never a listed texture's, so it need not wait for
    // a read. It is coded again from the result itself: the block cache may be stale.
    if (batch.settings.export_coded) {
        const std::string coded_path = folder + job.name + ".coded";
        WriteResult written;
        const CodedResult exported =
            export_coded_texture(coded_path, job.palette, *job.result, &written);
        coded_written = exported == CodedResult::ok;
        if (!coded_written)
            report(batch,
                   failure_line(batch, "write", coded_path,
                                written != ImageResult::ok ? write_result_text(written)
                                                           : coded_result_text(exported)));
    }
    if (held)
        held->coded_written = coded_written;
    else
        count_texture(batch, result_written && coded_written, line);
}

void collect(Batch& batch, int slot_number, std::unique_ptr<TextureJob>& slot)
{
    TextureJob& job = *slot;
    if (job.thread.joinable())
        job.thread.join();
    const ListedTexture& texture = batch.listing.textures[batch.slot_texture[size_t(slot_number)]];
    const std::string source_path = texture.path();
    print_old_line(batch, "[" + source_path + "] done");
    if (const std::optional<std::string> folder = result_folder(batch, texture))
        write_results(batch, *folder, texture, job);
    else
        ++batch.failed;
    job.state = JobState::collected;
    ++batch.done_count;
    batch.collected_trials += job.iterations;
    refill(batch, slot_number, slot);
}

// Why inputs that gave no names gave none, for the run with arguments. Files given are always
// listed, so every input is a folder here.
// The names the listing takes, as the messages give them.
std::string listed_kinds(const BatchSettings& settings)
{
    return settings.any_format ? "*.bmp, *.png or *.tga" : "*.bmp";
}

std::string empty_listing_reason(const BatchSettings& settings, const TextureListing& listing,
                                 const std::vector<std::string>& inputs)
{
    const std::string kinds = listed_kinds(settings);
    if (listing.folder_read)
        return inputs.size() == 1 ? "palettise: no " + kinds + " files in '" + inputs[0] + "'"
                                  : "palettise: no " + kinds + " files in the " +
                std::to_string(inputs.size()) + " folders given";
    // The listing does not keep why; the folders are asked again for the reason.
    for (const std::string& folder : inputs) {
        if (list_folder(folder))
            continue;
        struct stat info;
        if (stat(folder.c_str(), &info) != 0)
            return "palettise: cannot read the folder '" + folder + "': " + std::strerror(errno);
        return "palettise: cannot read the folder '" + folder + "'";
    }
    return "palettise: cannot read a folder given";
}

// With -o, two listed textures whose results would be one file (x.bmp of two folders given):
// the line that says so, or "".
std::string shared_result(const Batch& batch)
{
    if (batch.settings.output_folder.empty())
        return "";
    std::map<std::string, size_t> seen;
    const auto& textures = batch.listing.textures;
    for (size_t i = 0; i < textures.size(); ++i) {
        auto [place, added] = seen.try_emplace(textures[i].below + textures[i].name, i);
        if (!added) {
            const std::string first = textures[place->second].path();
            const std::string second = textures[i].path();
            return usage_error("'" + first + "' and '" + second + "' would both be written to '" +
                               batch.settings.output_folder + place->first +
                               result_suffix(batch.settings) + "'");
        }
    }
    return "";
}

void say_at_start_up(Batch& batch, const std::string& line)
{
    if (batch.settings.start_up_failures == StartUpFailures::window_line) {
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
    Screen& screen = *batch.screen;
    // Headless, the closing prompt says it at the terminal.
    if (batch.settings.wait && !batch.settings.closing_window_text.empty() &&
        !screen_is_headless(screen)) {
        // Nothing is searched any more.
        set_title(screen,
                  batch.settings.closing_window_text + title_separator +
                      format_totals(batch.done_count, int(batch.listing.textures.size()), 0));
        screen_print(screen, batch.settings.closing_window_text);
    }
    if (batch.settings.wait)
        wait_key(screen, batch.settings.closing_prompt);
    close_screen(batch.screen);
}

enum class Opening { ready, stopped, ended, refused };

// Start-up: the process set up for the run, the size line, the screen, the listing, the slots
// and the first load of each. ended: the run is over (its lines are out) and only the closing
// wait is left; stopped: a stop came during the loads; refused: the listing cannot be worked
// on (said on standard error), nothing was read.
Opening open_batch(Batch& batch)
{
    const BatchSettings& settings = batch.settings;
    set_process_idle_priority();
    install_stop_signals();
    // A reader of standard output that goes away must not end the batch: the lines are lost,
    // the results are still written.
    ignore_broken_pipe();
    batch.start_time = timer_seconds();
    if (settings.messages == Messages::of_old) {
        std::printf("Size=%i\n", int(sizeof(TextureJob)));
        std::fflush(stdout);
    }
    const int slot_count = settings.jobs < 1 ? 1 : settings.jobs;
    batch.layout = layout_for(slot_count, settings.slot_panels == SlotPanels::one_texture);
    batch.screen = open_screen(batch.layout.width, batch.layout.height,
                               settings.window ? ScreenMode::automatic : ScreenMode::headless);
    ListingRequest request{settings.inputs, settings.recursive, settings.output_folder,
                           settings.shard,  settings.shards,    settings.any_format};
    if (settings.earlier_results == EarlierResults::skipped)
        request.earlier_result_suffix = settings.png_results ? ".png" : ".bmp";
    batch.current_name = list_first(batch.listing, request);
    if (settings.update)
        for (ListedTexture& texture : batch.listing.textures)
            if (result_up_to_date(batch, texture)) {
                texture.up_to_date = true;
                ++batch.up_to_date;
            }
    batch.slot_texture.assign(size_t(slot_count), 0);
    // What an earlier run killed between writing a result and renaming it into place left, in
    // every folder a result of this run goes to that exists already.
    remove_stale_temporaries_in_result_folders(batch);
    batch.listed_identities = listed_identities(batch.listing);
    for (int i = 0; i < slot_count; ++i) {
        batch.slots.emplace_back(new (std::nothrow) TextureJob);
        if (!batch.slots.back()) {
            report(batch,
                   "palettise: not enough memory for " + std::to_string(slot_count) + " jobs");
            return Opening::ended;
        }
    }
    // Refused before anything is read.
    if (const std::string clash = shared_result(batch); !clash.empty()) {
        report(batch, clash);
        return Opening::refused;
    }
    // The first listed name, whether or not that file turns out loadable.
    print_old_line(batch, batch.current_name);
    if (batch.current_name.empty() && settings.start_up_failures == StartUpFailures::told_apart) {
        say_at_start_up(batch, empty_listing_reason(settings, batch.listing, settings.inputs));
        // A folder that could not be read is a FOLDER that cannot be used; a shard that holds
        // none of the textures has nothing to do.
        batch.start_up_status = !batch.listing.folder_read ? 2
            : batch.listing.before_shards > 0              ? 0
                                                           : 1;
        return Opening::ended;
    }

    // Each slot takes names until one loads; a slot left without one starts idle.
    std::string last_path = settings.inputs.empty() ? "" : settings.inputs[0];
    bool first_loaded = false;
    for (int i = 0; i < slot_count; ++i) {
        if (i > 0)
            take_next_name(batch);
        std::unique_ptr<TextureJob>& slot = batch.slots[size_t(i)];
        const LoadOutcome outcome = load_next_loadable(batch, i, slot, last_path);
        if (outcome == LoadOutcome::stopped)
            return Opening::stopped;
        if (outcome != LoadOutcome::loaded)
            slot->state = JobState::collected;
        else if (i == 0)
            first_loaded = true;
    }
    // Every texture skipped as up to date is a run with nothing to do, not a failed one.
    if (!first_loaded && !(batch.failed_loads == 0 && batch.up_to_date > 0)) {
        if (settings.start_up_failures == StartUpFailures::window_line)
            say_at_start_up(batch, "Failed to load '" + last_path + "'");
        else if (settings.inputs.size() == 1)
            say_at_start_up(batch,
                            "palettise: none of the " +
                                std::to_string(batch.listing.textures.size()) + " " +
                                listed_kinds(settings) + " files in '" + settings.inputs[0] +
                                "' could be loaded");
        else
            say_at_start_up(batch,
                            "palettise: none of the " +
                                std::to_string(batch.listing.textures.size()) +
                                " textures given could be loaded");
        return Opening::ended;
    }
    return Opening::ready;
}

// Every loaded slot's source drawn and its worker started; the main thread then runs above them.
void fill_slots(Batch& batch)
{
    const int slot_count = int(batch.slots.size());
    for (int i = 0; i < slot_count; ++i)
        if (batch.slots[size_t(i)]->state != JobState::collected) {
            if (batch.settings.slot_panels == SlotPanels::one_texture)
                draw_new_texture_in(*batch.screen, batch.layout, i, *batch.slots[size_t(i)]);
            else
                draw_source_in(*batch.screen, batch.layout, i, *batch.slots[size_t(i)]);
        }
    for (int i = 0; i < slot_count; ++i) {
        std::unique_ptr<TextureJob>& slot = batch.slots[size_t(i)];
        if (slot->state != JobState::collected && !start_worker(batch, i, *slot))
            refill(batch, i, slot);
    }
    raise_thread_priority();
    batch.time_before = timer_seconds();
    batch.next_refresh = batch.time_before;
}

// Collects every slot whose worker has ended. Returns the slots now idle, or -1 once a stop
// came during a load.
int collect_ended(Batch& batch)
{
    int idle = 0;
    for (int i = 0; i < int(batch.slots.size()); ++i) {
        std::unique_ptr<TextureJob>& slot = batch.slots[size_t(i)];
        if (slot && slot->state == JobState::stopped)
            collect(batch, i, slot);
        if (!slot)  // abandoned to a stopped load
            return -1;
        idle += slot->state == JobState::collected;
    }
    return idle;
}

// Every ended slot collected, every slot with a kept trial redrawn, the title set. Returns the
// slots now idle, or -1 once a stop came during a load.
int refresh(Batch& batch)
{
    Screen& screen = *batch.screen;
    const int slot_count = int(batch.slots.size());
    int idle = 0;
    int64_t trials = batch.collected_trials;
    for (int i = 0; i < slot_count; ++i) {
        std::unique_ptr<TextureJob>& slot = batch.slots[size_t(i)];
        if (slot && slot->state == JobState::stopped)
            collect(batch, i, slot);
        if (!slot)  // abandoned to a stopped load
            return -1;
        TextureJob& job = *slot;
        if (job.state == JobState::collected)
            ++idle;
        const std::unique_lock<std::mutex> lock = lock_job_for_reading(job);
        if (job.state != JobState::collected)
            trials += job.iterations;
        if (job.display_pending != 0) {
            job.display_pending = 0;
            draw_slot_in(screen, batch.layout, i, job);
        }
    }
    if (slot_count > 2 || batch.settings.totals_in_every_title) {
        const double now = timer_seconds();
        batch.trials_per_second = double(trials - batch.trials_before) / (now - batch.time_before);
        batch.trials_before = trials;
        batch.time_before = now;
    }
    set_title(screen, batch_title(batch));
    return idle;
}

// One poll and its sleep: every slot collected and refreshed. With Collection::at_worker_end a
// poll ends early when a worker ends, and such a poll only collects until the refresh is due.
// False once the run is to shut down: a stop, or every slot idle.
bool poll_once(Batch& batch)
{
    Screen& screen = *batch.screen;
    if (escape_held(screen)) {
        batch.stopped = true;
        return false;
    }
    const int slot_count = int(batch.slots.size());
    const bool at_worker_end = batch.settings.collection == Collection::at_worker_end;
    if (at_worker_end) {
        const int idle = collect_ended(batch);
        if (idle < 0) {
            batch.stopped = true;
            return false;
        }
        // The last pass refreshes at once, so that the run ends with what a poll would show.
        if (idle < slot_count && timer_seconds() < batch.next_refresh) {
            sleep_poll_until_worker_end(screen, batch.worker_ends, batch.next_refresh);
            return true;
        }
    }
    const int idle = refresh(batch);
    if (idle < 0) {
        batch.stopped = true;
        return false;
    }
    if (!at_worker_end) {
        sleep_poll(screen);
        return idle < slot_count;
    }
    if (idle == slot_count)
        return false;
    batch.next_refresh = timer_seconds() + poll_ms / 1000.0;
    sleep_poll_until_worker_end(screen, batch.worker_ends, batch.next_refresh);
    return true;
}

// The workers stopped and joined (their unfinished textures are not written), the held results
// written, "done!".
void shut_down(Batch& batch)
{
    batch.stop_workers = true;
    for (const auto& job : batch.slots)
        if (job && job->thread.joinable())
            job->thread.join();
    // Results of textures reported done are written even when a stop leaves their file unread.
    write_held(batch, true);
    print_old_line(batch, "done!");
}

}  // namespace

BatchSettings settings_with_arguments()
{
    BatchSettings settings;
    settings.start_up_failures = StartUpFailures::told_apart;
    settings.failure_lines = FailureLines::with_reason;
    settings.collection = Collection::at_worker_end;
    settings.exit_statuses = ExitStatuses::telling;
    settings.earlier_results = EarlierResults::skipped;
    settings.messages = Messages::per_texture;
    settings.closing_prompt = "done: press any key (Enter, Ctrl-C) to close";
    settings.any_format = true;
    settings.size_notes = true;
    settings.slot_panels = SlotPanels::one_texture;
    settings.totals_in_every_title = true;
    settings.closing_window_text = "done: press any key or close the window";
    return settings;
}

namespace {

// "palettise: 3 written, 1 failed, 2 skipped, 0 stopped, 12.3 s" on standard error: skipped are
// earlier results and textures left as up to date, stopped those a stop left unfinished or
// untouched. Quiet, only the failures, and only when there are any.
void report_summary(Batch& batch)
{
    const TextureListing& listing = batch.listing;
    const size_t skipped = listing.earlier_results + batch.up_to_date;
    const size_t done = size_t(batch.written) + size_t(batch.failed) + batch.up_to_date;
    const size_t stopped = listing.textures.size() > done ? listing.textures.size() - done : 0;
    if (batch.settings.quiet) {
        if (batch.failed > 0)
            report(batch, "palettise: " + std::to_string(batch.failed) + " failed");
        return;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", timer_seconds() - batch.start_time);
    report(batch,
           "palettise: " + std::to_string(batch.written) + " written, " +
               std::to_string(batch.failed) + " failed, " + std::to_string(skipped) + " skipped, " +
               std::to_string(stopped) + " stopped, " + seconds);
}

int exit_status(const Batch& batch, Opening opening)
{
    if (opening == Opening::refused)
        return 2;
    if (batch.settings.exit_statuses == ExitStatuses::always_zero)
        return 0;
    if (opening == Opening::stopped || batch.stopped)
        return 3;
    if (opening == Opening::ended)
        return batch.start_up_status;
    return batch.failed > 0 ? 1 : 0;
}

}  // namespace

int run_batch(const BatchSettings& settings)
{
    Batch batch;
    batch.settings = settings;
    const Opening opening = open_batch(batch);
    if (opening == Opening::refused) {
        close_screen(batch.screen);
        return exit_status(batch, opening);
    }
    if (opening == Opening::ready) {
        fill_slots(batch);
        while (poll_once(batch)) {
        }
    }
    if (opening != Opening::ended)
        shut_down(batch);
    if (settings.messages == Messages::per_texture)
        report_summary(batch);
    finish(batch);
    return exit_status(batch, opening);
}
