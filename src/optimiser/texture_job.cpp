#include "optimiser/texture_job.h"

#include <new>

#include "optimiser/fitting_fast.h"
#include "platform/files.h"
#include "platform/system.h"

namespace {

bool ensure_image(std::optional<Image>& image)
{
    if (!image)
        image = create_image(texture_size, texture_size);
    return image.has_value();
}

// Only "/" separates folders here: a backslash is an ordinary byte of a file name, and cutting
// there would name another file, whose result the job's would then replace.
std::string file_name_part(const std::string& path)
{
    const size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

bool load_job(TextureJob& job, const std::string& path, Rng& rng,
              const std::function<bool()>& stop_requested)
{
    return load_job(job, path, rng, PictureReadOptions{false, stop_requested});
}

bool load_job(TextureJob& job, const std::string& path, Rng& rng,
              const PictureReadOptions& read_options, PictureRead* read)
{
    PictureRead ignored;
    PictureRead& outcome = read ? *read : ignored;
    outcome = PictureRead{};
    if (!file_readable(path)) {
        outcome.error = PictureError::cannot_open;
        return false;
    }
    outcome.error = PictureError::out_of_memory;
    if (!ensure_image(job.source) || !ensure_image(job.result) || !ensure_image(job.backup))
        return false;
    if (!job.fitting_cache)
        job.fitting_cache.reset(new (std::nothrow) FittingCache);
    if (!job.fitting_cache)
        return false;

    // The file is read into backup, which no one reads before a trial overwrites it, so a
    // file that fails to read leaves source, and everything the display shows, as it was; and
    // the fill keeps an earlier texture from showing through a smaller file.
    Image& scratch = *job.backup;
    for (int y = 0; y < texture_size; ++y) {
        uint32_t* row = image_row(scratch, y);
        for (int x = 0; x < texture_size; ++x)
            row[x] = image_fill_colour;
    }
    outcome = read_picture(path, scratch, read_options);
    if (outcome.error != PictureError::none)
        return false;

    job.name = file_name_part(path);
    job.best_error = unmeasured_error;
    job.current_error = 0;
    job.state = JobState::running;
    job.improvements = 0;
    job.iterations = 0;
    job.start_time = timer_seconds();
    job.last_gain_seconds = 0;

    for (int y = 0; y < texture_size; ++y) {
        const auto* in = reinterpret_cast<const uint8_t*>(image_row(scratch, y));
        auto* out = reinterpret_cast<uint8_t*>(image_row(*job.source, y));
        for (int i = 0; i < texture_size * 4; ++i)
            out[i] = quantise_byte(in[i]);
    }
    prepare_job_caches(job);

    for (int i = 0; i < palette_size; ++i) {
        const uint32_t a = uint32_t(next_random(rng));
        const uint32_t b = uint32_t(next_random(rng));
        const uint32_t c = (a ^ (b << 15)) & 0xF8F8F8;
        job.palette[i] = c ? c : 0x080808;
        job.accepted_count[i] = 255;
        job.change_count[i] = 0;
    }
    job.block_error.fill(unfitted_block_error);
    job.block_window.fill(0);
    return true;
}
