#include "driver/batch.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "driver/display.h"
#include "image/image.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/system.h"
#include "platform/window.h"

namespace {

constexpr int slot_count = 2;
constexpr int poll_ms = 200;
constexpr int pump_step_ms = 20;

// Every line is flushed at once so that a pipe sees the progress as it happens.
void print_line(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void report(const std::string& line)
{
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// A thread that cannot be started leaves thread empty and state 0: the slot is then never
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
bool load_next_loadable(TextureJob& job, const std::string& folder, FolderListing& listing,
                        std::string& current_name, std::string& last_path)
{
    while (!current_name.empty()) {
        last_path = folder + current_name;
        if (load_job(job, last_path, thread_rng()))
            return true;
        report("Failed to load '" + last_path + "'");
        current_name = list_next(listing);
    }
    return false;
}

// The worker takes its job's lock again within a microsecond of letting it go at the end of a
// trial, and a waiter that the lock puts to sleep wakes too late for that gap: the poll was seen
// waiting up to half a minute. Trying in a tight loop catches the gap at the end of the trial in
// progress, so the wait is at most one trial.
void lock_job(std::mutex& mutex)
{
    while (!mutex.try_lock()) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// The main thread sleeps out the poll but keeps the window's events flowing meanwhile, so the
// window stays responsive; nothing shortens the sleep.
void sleep_poll(Window& window)
{
    double end = timer_seconds() + poll_ms / 1000.0;
    for (;;) {
        pump_events(window);
        int left = int((end - timer_seconds()) * 1000.0);
        if (left <= 0)
            break;
        sleep_ms(left < pump_step_ms ? left : pump_step_ms);
    }
}

void collect(TextureJob& job, const std::string& folder, FolderListing& listing,
             std::string& current_name)
{
    if (job.thread.joinable())
        job.thread.join();
    std::string source_path = folder + job.name;
    std::printf("[%s] done\n", source_path.c_str());
    std::fflush(stdout);
    std::string result_path = source_path + ".bmp";
    if (write_bmp(result_path, *job.result) != bmp_ok)
        report("Failed to write '" + result_path + "'");
    job.state = -1;
    current_name = list_next(listing);
    std::string last_path;
    // A failed reload leaves the record untouched, state -1 included: the slot goes idle.
    if (load_next_loadable(job, folder, listing, current_name, last_path))
        start_worker(job);
}

}  // namespace

int run_batch(const std::string& folder)
{
    set_process_idle_priority();
    install_stop_signals();
    std::printf("Size=%i\n", int(sizeof(TextureJob)));
    std::fflush(stdout);
    Window* window = open_window(window_width, window_height);

    FolderListing listing;
    std::string current_name = list_first(listing, folder + "*.bmp");
    TextureJob slots[slot_count];
    // The first listed name, whether or not that file turns out loadable.
    print_line(current_name);

    // Each slot takes names until one loads; a slot left without one starts idle.
    std::string last_path = folder;
    bool loaded[slot_count] = {};
    for (int i = 0; i < slot_count; ++i) {
        if (i > 0)
            current_name = list_next(listing);
        loaded[i] = load_next_loadable(slots[i], folder, listing, current_name, last_path);
        if (!loaded[i])
            slots[i].state = -1;
    }
    if (!loaded[0]) {
        window_print(*window, "Failed to load '" + last_path + "'");
        wait_key(*window);
        close_window(window);
        return 0;
    }

    for (int i = 0; i < slot_count; ++i)
        if (loaded[i])
            draw_source(*window, i, slots[i]);
    for (int i = 0; i < slot_count; ++i)
        if (loaded[i])
            start_worker(slots[i]);
    raise_thread_priority();

    while (!escape_held(*window)) {
        std::string title;
        int32_t done_count = 0;
        for (int i = 0; i < slot_count; ++i) {
            TextureJob& job = slots[i];
            if (job.state > 0)
                collect(job, folder, listing, current_name);
            if (job.state == -1)
                ++done_count;
            // A slot that never loaded has no lock, and no worker that could need one.
            std::unique_lock<std::mutex> lock;
            if (job.mutex) {
                lock_job(*job.mutex);
                lock = std::unique_lock<std::mutex>(*job.mutex, std::adopt_lock);
            }
            if (job.display_pending != 0) {
                job.display_pending = 0;
                draw_slot(*window, i, job);
            }
            if (i == 1)
                title += title_separator;
            title += format_status(job);
        }
        set_title(*window, title);
        sleep_poll(*window);
        if (done_count > 1)
            break;
    }

    stop_all = 1;
    for (TextureJob& job : slots)
        if (job.thread.joinable())
            job.thread.join();
    print_line("done!");
    wait_key(*window);
    close_window(window);
    return 0;
}
