#include "driver/batch.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "driver/display.h"
#include "driver/listing.h"
#include "image/image.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"
#include "platform/random.h"
#include "platform/screen.h"
#include "platform/system.h"

namespace {

constexpr int slot_count = 2;
constexpr int poll_ms = 200;
constexpr int pump_step_ms = 20;

// What the main thread keeps for the whole run besides the two slots.
struct Batch {
    Screen* screen = nullptr;
    std::string folder;  // ends with a separator
    TextureListing listing;
    std::string current_name;  // the name last taken from the listing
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

// A thread that cannot be started leaves thread empty and state running: the slot is then never
// collected and only a stop ends the run, as with any worker that never finishes.
void start_worker(TextureJob& job)
{
    try {
        job.thread = std::thread(run_worker, &job);
    } catch (const std::system_error&) {
    }
}

// Loads the first loadable file from current name on, taking further names of the listing
// after each failure, each reported on standard error. Returns false, with last_path the path
// tried last, once the listing is used up; the job then keeps what it held.
bool load_next_loadable(Batch& batch, TextureJob& job, std::string& last_path)
{
    while (!batch.current_name.empty()) {
        last_path = batch.folder + batch.current_name;
        if (load_job(job, last_path, thread_rng()))
            return true;
        report(batch, "Failed to load '" + last_path + "'");
        batch.current_name = list_next(batch.listing);
    }
    return false;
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

void collect(Batch& batch, TextureJob& job)
{
    if (job.thread.joinable())
        job.thread.join();
    const std::string source_path = batch.folder + job.name;
    print_line(batch, "[" + source_path + "] done");
    const std::string result_path = source_path + ".bmp";
    if (write_bmp(result_path, *job.result) != BmpResult::ok)
        report(batch, "Failed to write '" + result_path + "'");
    job.state = JobState::collected;
    batch.current_name = list_next(batch.listing);
    std::string last_path;
    // A failed reload leaves the record untouched, collected state included: the slot goes idle.
    if (load_next_loadable(batch, job, last_path))
        start_worker(job);
}

}  // namespace

int run_batch(const std::string& folder)
{
    set_process_idle_priority();
    install_stop_signals();
    // A reader of standard output that goes away must not end the batch: the lines are lost,
    // the results are still written.
    ignore_broken_pipe();
    std::printf("Size=%i\n", int(sizeof(TextureJob)));
    std::fflush(stdout);
    Batch batch;
    batch.screen = open_screen(window_width, window_height);
    Screen& screen = *batch.screen;
    batch.folder = folder;
    batch.current_name = list_first(batch.listing, folder);
    TextureJob slots[slot_count];
    // The first listed name, whether or not that file turns out loadable.
    print_line(batch, batch.current_name);

    // Each slot takes names until one loads; a slot left without one starts idle.
    std::string last_path = folder;
    bool loaded[slot_count] = {};
    for (int i = 0; i < slot_count; ++i) {
        if (i > 0)
            batch.current_name = list_next(batch.listing);
        loaded[i] = load_next_loadable(batch, slots[i], last_path);
        if (!loaded[i])
            slots[i].state = JobState::collected;
    }
    if (!loaded[0]) {
        screen_print(screen, "Failed to load '" + last_path + "'");
        wait_key(screen);
        close_screen(batch.screen);
        return 0;
    }

    for (int i = 0; i < slot_count; ++i)
        if (loaded[i])
            draw_source(screen, i, slots[i]);
    for (int i = 0; i < slot_count; ++i)
        if (loaded[i])
            start_worker(slots[i]);
    raise_thread_priority();

    while (!escape_held(screen)) {
        std::string title;
        int32_t done_count = 0;
        for (int i = 0; i < slot_count; ++i) {
            TextureJob& job = slots[i];
            if (job.state == JobState::stopped)
                collect(batch, job);
            if (job.state == JobState::collected)
                ++done_count;
            const std::unique_lock<std::mutex> lock = lock_job_for_reading(job);
            if (job.display_pending != 0) {
                job.display_pending = 0;
                draw_slot(screen, i, job);
            }
            if (i == 1)
                title += title_separator;
            title += format_status(job);
        }
        set_title(screen, title);
        sleep_poll(screen);
        if (done_count > 1)
            break;
    }

    stop_all = 1;
    for (TextureJob& job : slots)
        if (job.thread.joinable())
            job.thread.join();
    print_line(batch, "done!");
    wait_key(screen);
    close_screen(batch.screen);
    return 0;
}
