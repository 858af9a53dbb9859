#include "driver/batch.h"

#include "driver/batch_state.h"

#include <algorithm>
#include <atomic>
#include <cctype>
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

#include "driver/display.h"
#include "driver/listing.h"
#include "optimiser/texture_job.h"
#include "optimiser/thorough/thorough.h"
#include "optimiser/worker.h"
#include "platform/files.h"
#include "platform/screen.h"
#include "platform/system.h"

namespace {

// Every line is flushed at once so that a pipe sees the progress as it happens, and starts on
// a line of its own when a status line stands on the terminal.
void write_line(Batch& batch, FILE* stream, const std::string& line)
{
    clear_status_line(*batch.screen);
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void print_line(Batch& batch, const std::string& line) { write_line(batch, stdout, line); }

namespace {

void print_record(Batch& batch, const std::string& record)
{
    if (!batch.settings.null_records) {
        print_line(batch, record);
        return;
    }
    clear_status_line(*batch.screen);
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fputc('\0', stdout);
    std::fflush(stdout);
}

}  // namespace

void print_old_line(Batch& batch, const std::string& line)
{
    if (batch.settings.messages == Messages::of_old)
        print_line(batch, line);
}

void report(Batch& batch, const std::string& line) { write_line(batch, stderr, line); }

void tell_failure(Batch& batch, const std::string& line)
{
    report(batch, line);
    batch.failures.push_back(line);
}

std::string failure_line(const Batch& batch, const char* action, const std::string& path,
                         const std::string& reason)
{
    std::string line = std::string("Failed to ") + action + " '" + path + "'";
    if (batch.settings.failure_lines == FailureLines::with_reason)
        line += ": " + reason;
    return line;
}

void note_failure(Batch& batch, const std::string& path, const std::string& reason)
{
    if (!batch.settings.report_file.empty())
        batch.page.failures.push_back({path, reason});
}

void report_failure(Batch& batch, const char* action, const std::string& path,
                    const std::string& reason)
{
    tell_failure(batch, failure_line(batch, action, path, reason));
    note_failure(batch, path, std::string("cannot ") + action + ": " + reason);
}

void count_texture(Batch& batch, bool all_written, const std::string& line,
                   std::optional<ReportTexture>& shown)
{
    ++(all_written ? batch.written : batch.failed);
    if (all_written && batch.settings.messages == Messages::per_texture && !batch.settings.quiet &&
        batch.settings.result_lines)
        print_record(batch, line);
    if (all_written && shown)
        batch.page.textures.push_back(std::move(*shown));
}

std::string take_next_name(Batch& batch)
{
    batch.current_name = list_next(batch.listing);
    return batch.current_name;
}

namespace {

// A worker that cannot start makes its texture a failure of its own: reported, not written.
bool start_worker(Batch& batch, int slot_number, TextureJob& job)
{
    try {
        job.thread =
            std::thread([&job, &ends = batch.worker_ends, &stop = batch.stop_workers,
                         effort = batch.settings.effort, idle = batch.settings.idle_priority] {
                // A thread started by the raised main thread would inherit the raise.
                if (idle)
                    set_thread_idle_priority();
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
    tell_failure(batch, "Failed to start a worker for '" + texture.path() + "'");
    note_failure(batch, texture.path(), "cannot start a worker");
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
            title += format_status(*job, batch.settings.dash_before_first_trial);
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

// The record of a texture searched to its end, for the report when one is asked for.
std::optional<ReportTexture> shown_texture(Batch& batch, int slot_number, const TextureJob& job)
{
    if (batch.settings.report_file.empty())
        return std::nullopt;
    const ListedTexture& texture = batch.listing.textures[batch.slot_texture[size_t(slot_number)]];
    const PictureRead& read = batch.slot_read[size_t(slot_number)];
    ReportTexture shown;
    shown.source = texture.path();
    shown.name = texture.below + texture.name;
    shown.picture_width = read.width;
    shown.picture_height = read.height;
    const FittedSize covered = covered_size(batch, read);
    shown.width = covered.width;
    shown.height = covered.height;
    shown.error = job.best_error;
    shown.effort = batch.settings.effort;
    shown.trials = job.iterations;
    shown.seconds = timer_seconds() - job.start_time;
    std::optional<ReportTexture> made =
        make_report_texture(std::move(shown), *job.source, *job.result, job.palette);
    if (!made)
        note_failure(batch, texture.path(), "written, but its pictures could not be made");
    return made;
}

// The ended search of the slot written (or failed) and counted; the slot is then idle.
void take_result(Batch& batch, int slot_number, std::unique_ptr<TextureJob>& slot)
{
    TextureJob& job = *slot;
    if (job.thread.joinable())
        job.thread.join();
    const ListedTexture& texture = batch.listing.textures[batch.slot_texture[size_t(slot_number)]];
    const std::string source_path = texture.path();
    print_old_line(batch, "[" + source_path + "] done");
    if (const std::optional<std::string> folder = result_folder(batch, texture))
        write_results(batch, *folder, texture, job, shown_texture(batch, slot_number, job));
    else
        ++batch.failed;
    job.state = JobState::collected;
    ++batch.done_count;
    batch.collected_trials += job.iterations;
}

void collect(Batch& batch, int slot_number, std::unique_ptr<TextureJob>& slot)
{
    take_result(batch, slot_number, slot);
    refill(batch, slot_number, slot);
}

// Why inputs that gave no names gave none, for the run with arguments. Files given are always
// listed, so every input is a folder here.
// The names the listing takes, as the messages give them.
std::string listed_kinds(const BatchSettings& settings)
{
    return settings.any_format ? "*.bmp, *.png, *.tga, *.jpg or *.jpeg" : "*.bmp";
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

// Two listed textures whose results would be one file (x.bmp of two folders given with -o; with
// --ext, wall.tga and wall.bmp of one folder), or a result that would replace its own source
// (wall.png with --ext .png): the line that says so, or "".
std::string clashing_result(const Batch& batch)
{
    const std::string& output = batch.settings.output_folder;
    // By folder (any folder of DIR with -o) and name within it.
    std::map<std::pair<size_t, std::string>, size_t> seen;
    const auto& textures = batch.listing.textures;
    for (size_t i = 0; i < textures.size(); ++i) {
        const ListedTexture& texture = textures[i];
        const std::string name = result_name(batch.settings, texture.name);
        if (output.empty() && name == texture.name)
            return usage_error("the result of '" + texture.path() + "' would replace it");
        auto [place, added] =
            seen.try_emplace(output.empty() ? std::pair(texture.folder_id, name)
                                            : std::pair(std::string::npos, texture.below + name),
                             i);
        if (!added) {
            const std::string first = textures[place->second].path();
            return usage_error(
                "'" + first + "' and '" + texture.path() + "' would both be written to '" +
                (output.empty() ? texture.folder : output + texture.below) + name + "'");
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
    // The run's own lines stay on the terminal, its status line does not (with -q there may be
    // no line after it to take its place).
    if (batch.settings.messages == Messages::per_texture)
        clear_status_line(screen);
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
    if (settings.idle_priority)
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
    if (settings.status_line_whole_parts)
        set_title_parts(*batch.screen, title_separator);
    ListingRequest request{settings.inputs, settings.recursive, settings.output_folder,
                           settings.shard,  settings.shards,    settings.any_format};
    // A result of either format: a run with the other --format wrote it.
    if (settings.earlier_results == EarlierResults::skipped) {
        request.earlier_result_suffixes = {".bmp", ".png"};
        request.earlier_result_replaced_suffix = settings.result_suffix;
    }
    batch.current_name = list_first(batch.listing, request);
    // A sub-folder left unread leaves its textures out: a failure, told by name (only a walk of
    // -r meets sub-folders).
    if (settings.start_up_failures == StartUpFailures::told_apart)
        for (const UnreadFolder& folder : batch.listing.unread_folders) {
            tell_failure(batch,
                         "palettise: cannot read the folder '" + folder.path +
                             "': " + std::strerror(folder.error));
            note_failure(batch, folder.path,
                         std::string("cannot read the folder: ") + std::strerror(folder.error));
            ++batch.failed_folders;
        }
    if (settings.update)
        for (ListedTexture& texture : batch.listing.textures)
            if (result_up_to_date(batch, texture)) {
                texture.up_to_date = true;
                ++batch.up_to_date;
            }
    batch.slot_texture.assign(size_t(slot_count), 0);
    batch.slot_read.assign(size_t(slot_count), PictureRead{});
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
    if (const std::string clash = clashing_result(batch); !clash.empty()) {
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
        else if (settings.inputs.size() == 1 && !settings.inputs[0].ends_with('/'))
            say_at_start_up(batch, "palettise: '" + settings.inputs[0] + "' could not be loaded");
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
    if (batch.settings.idle_priority)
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
        if (!slot || batch.stopped)  // a stop came during a load (the slot abandoned to it)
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
        if (!slot || batch.stopped)  // a stop came during a load (the slot abandoned to it)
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

// The workers stopped and joined (their unfinished textures are not written), the searches that
// had ended and the held results written, "done!".
void shut_down(Batch& batch)
{
    batch.stop_workers = true;
    for (const auto& job : batch.slots)
        if (job && job->thread.joinable())
            job->thread.join();
    // A search that ended by itself before the stop is finished work, even when the stop came
    // while a load kept it from being collected.
    if (batch.settings.ended_searches_at_stop == EndedSearches::written)
        for (int i = 0; i < int(batch.slots.size()); ++i)
            if (std::unique_ptr<TextureJob>& slot = batch.slots[size_t(i)];
                slot && slot->state == JobState::stopped)
                take_result(batch, i, slot);
    // Results of textures reported done are written even when a stop leaves their file unread.
    write_held(batch, true);
    print_old_line(batch, "done!");
}

// Earlier results and textures left as up to date.
size_t skipped_count(const Batch& batch)
{
    return batch.listing.earlier_results + batch.up_to_date;
}

// Textures a stop left unfinished or untouched.
size_t stopped_count(const Batch& batch)
{
    const size_t done = size_t(batch.written) + size_t(batch.failed) + batch.up_to_date;
    return batch.listing.textures.size() > done ? batch.listing.textures.size() - done : 0;
}

// "palettise: 3 written, 1 failed, 2 skipped, 0 stopped, 12.3 s" on standard error: skipped are
// earlier results and textures left as up to date, stopped those a stop left unfinished or
// untouched; before it the count of textures not 256x256 (unless each was told), after it each
// failure line again ("palettise: failed to load 'path': reason"). Quiet, only the failures,
// and only when there are any.
void report_summary(Batch& batch)
{
    const size_t skipped = skipped_count(batch);
    const size_t stopped = stopped_count(batch);
    const int failed = batch.failed + batch.failed_folders;
    if (batch.settings.quiet) {
        if (failed > 0)
            report(batch, "palettise: " + std::to_string(failed) + " failed");
    } else {
        if (batch.size_notes > 0 && !batch.settings.verbose)
            report(batch,
                   "palettise: " + std::to_string(batch.size_notes) +
                       (batch.size_notes == 1 ? " texture" : " textures") + " not " +
                       std::to_string(texture_size) + "x" + std::to_string(texture_size) +
                       (batch.settings.resize ? ": scaled to fit (-v tells each)"
                                              : ": top-left or surround used (-v tells each)"));
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", timer_seconds() - batch.start_time);
        report(batch,
               "palettise: " + std::to_string(batch.written) + " written, " +
                   std::to_string(failed) + " failed, " + std::to_string(skipped) + " skipped, " +
                   std::to_string(stopped) + " stopped, " + seconds);
    }
    // Each failure again, where the last lines of a terminal still show it.
    for (const std::string& failure : batch.failures) {
        if (failure.starts_with("palettise: ")) {
            report(batch, failure);
            continue;
        }
        std::string again = failure;
        again[0] = char(std::tolower(static_cast<unsigned char>(again[0])));
        report(batch, "palettise: " + again);
    }
}

// The page over the run, once it is over (with a report asked for); a page that cannot be
// written fails the run.
void write_page(Batch& batch, Opening opening)
{
    ReportRun& page = batch.page;
    page.stopped = opening == Opening::stopped || batch.stopped;
    page.not_finished = stopped_count(batch);
    page.skipped = skipped_count(batch);
    page.seconds = timer_seconds() - batch.start_time;
    for (const std::string& input : batch.settings.inputs)
        page.title += (page.title.empty() ? "" : " ") + input;
    const WriteResult written = write_report(batch.settings.report_file, page);
    if (written == ImageResult::ok)
        return;
    report(batch,
           failure_line(batch, "write", batch.settings.report_file, write_result_text(written)));
    batch.report_failed = true;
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
    return batch.failed + batch.failed_folders > 0 || batch.report_failed ? 1 : 0;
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
    // A folder that cannot be used is a run in which nothing was read or written.
    if (!settings.report_file.empty() && exit_status(batch, opening) != 2)
        write_page(batch, opening);
    if (settings.messages == Messages::per_texture)
        report_summary(batch);
    finish(batch);
    return exit_status(batch, opening);
}
