#include "driver/batch_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "image/picture.h"
#include "optimiser/load_job.h"
#include "platform/system.h"

namespace {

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
    bool resize = false;      // scaled to fit (read_picture's resize)
    PictureRead read;         // what the read gave: the picture's size, or why it failed
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;  // under mutex
};

void run_load(const std::shared_ptr<LoadTask>& task)
{
    const PictureReadOptions abandoned{
        task->any_format, [&task] { return task->abandoned.load(std::memory_order_relaxed); },
        task->resize};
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

// Loads path into the slot's job from the batch's generator. Meanwhile this thread keeps the
// window's events flowing and watches for a stop; at a stop the load is given up and the slot
// is left empty (the job goes with the load), or, for a stop seen before it began, untouched.
// Without a thread to spare, the load runs here. What the read gave (the picture's size, or why it
// failed) is left in read.
LoadOutcome load_responsively(Batch& batch, std::unique_ptr<TextureJob>& slot,
                              const std::string& path, PictureRead& read)
{
    // A load that ends within a step is never watched, so a run of quick failed loads looks
    // for a stop before each one too.
    if (escape_held(*batch.screen)) {
        batch.stopped = true;
        return LoadOutcome::stopped;
    }
    auto task = std::make_shared<LoadTask>();
    task->job = std::move(slot);
    task->path = path;
    task->seed_from_content = batch.settings.seed_from_content;
    task->rng = batch.rng;
    task->any_format = batch.settings.any_format;
    task->resize = batch.settings.resize;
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
                batch.stopped = true;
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

// What of a texture that is not 256x256 is coded: its top-left part (with --resize all of it,
// scaled), and a magenta surround where that is smaller. A picture whose size is unknown (a raw
// dump) gets no line.
void note_size(Batch& batch, const std::string& path, const PictureRead& read)
{
    if (read.width <= 0 || read.height <= 0 ||
        (read.width == texture_size && read.height == texture_size))
        return;
    // Counted for the summary's one line unless each is asked for.
    ++batch.size_notes;
    if (!batch.settings.verbose)
        return;
    const FittedSize covered = covered_size(batch, read);
    const std::string part = std::to_string(covered.width) + "x" + std::to_string(covered.height);
    const std::string square = std::to_string(texture_size) + "x" + std::to_string(texture_size);
    const bool surround = covered.width < texture_size || covered.height < texture_size;
    std::string line = "palettise: '" + path + "' is " + std::to_string(read.width) + "x" +
        std::to_string(read.height) + ": ";
    if (batch.settings.resize) {
        line += "it is scaled to " + part;
        if (surround)
            line += ", in a magenta surround to " + square;
    } else if (read.width > texture_size || read.height > texture_size) {
        line += "its top-left " + part + " is coded";
        if (surround)
            line += ", in a magenta surround to " + square;
    } else {
        line += "it is coded in a magenta surround to " + square;
    }
    report(batch, line);
}

// The share of the covered area (covered_size) above which a mostly transparent texture is
// told.
constexpr double transparency_note_share = 0.9;

// A texture whose covered area the coding sees as all or mostly transparent black (its alpha
// below 128, or a colour that quantises to black): its share, whole percents rounded down.
void note_transparency(Batch& batch, const std::string& path, const PictureRead& read,
                       const Image& source)
{
    const FittedSize part = covered_size(batch, read);
    const int width = part.width;
    const int height = part.height;
    int64_t transparent = 0;
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = image_row(source, y);
        for (int x = 0; x < width; ++x)
            transparent += is_transparent(row[x]);
    }
    const int64_t covered = int64_t(width) * height;
    if (transparent < covered && double(transparent) <= transparency_note_share * double(covered))
        return;
    const std::string share =
        transparent == covered ? "all" : std::to_string(transparent * 100 / covered) + "%";
    report(batch,
           "palettise: '" + path + "' is " + share +
               " transparent (alpha below 128, or black): coded as transparent black");
}

// The read's reason, and for a file that could not be opened the system's reason too (a missing
// FILE given, say), asked again: the reader keeps only that the open failed.
std::string load_failure_reason(const std::string& path, const PictureRead& read)
{
    std::string reason = picture_error_text(read);
    if (read.error == ImageResult::cannot_open) {
        // Non-blocking: a named pipe in the texture's place must not hold the run.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            reason += std::string(": ") + std::strerror(errno);
        else
            close(fd);
    }
    return reason;
}

}  // namespace

FittedSize covered_size(const Batch& batch, const PictureRead& read)
{
    if (read.width <= 0 || read.height <= 0)
        return {texture_size, texture_size};
    if (batch.settings.resize)
        return fitted_size(read.width, read.height, texture_size);
    return {int(std::min<int64_t>(read.width, texture_size)),
            int(std::min<int64_t>(read.height, texture_size))};
}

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
            batch.slot_read[size_t(slot_number)] = read;
            if (batch.settings.size_notes && !batch.settings.quiet)
                note_size(batch, last_path, read);
            if (batch.settings.transparency_notes && !batch.settings.quiet)
                note_transparency(batch, last_path, read, *slot->source);
            return outcome;
        }
        // The bare line of the run without arguments needs no reason, nor the open that asks.
        const bool reasons = batch.settings.failure_lines == FailureLines::with_reason;
        report_failure(batch, "load", last_path,
                       reasons ? load_failure_reason(last_path, read) : picture_error_text(read));
        ++batch.failed_loads;
        ++batch.failed;
        take_next_name(batch);
    }
    return LoadOutcome::failed;
}
