#include "optimiser/load_job.h"

#include "optimiser/fast/fitting_fast.h"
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

// The load of both seed rules: the palette draws from rng, or, without one, from a generator
// started at the source's content_seed.
bool load_with(TextureJob& job, const std::string& path, Rng* rng,
               const PictureReadOptions& read_options, PictureRead* read)
{
    PictureRead ignored;
    PictureRead& outcome = read ? *read : ignored;
    outcome = PictureRead{};
    const auto fail = [&outcome](ImageResult why) {
        outcome.error = why;
        return false;
    };
    // Read by signature, the reader tells itself why a file cannot be read (a folder or a pipe
    // put in place of a listed file is not a regular file).
    if (!read_options.any_format && !file_readable(path))
        return fail(ImageResult::cannot_open);
    if (!ensure_image(job.source) || !ensure_image(job.result) || !ensure_image(job.backup))
        return fail(ImageResult::out_of_memory);
    if (!create_fitting_cache(job))
        return fail(ImageResult::out_of_memory);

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
    if (outcome.error != ImageResult::ok)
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

    Rng own{rng ? 0u : content_seed(*job.source)};
    Rng& draws = rng ? *rng : own;
    for (int i = 0; i < palette_size; ++i) {
        const uint32_t a = uint32_t(next_random(draws));
        const uint32_t b = uint32_t(next_random(draws));
        const uint32_t c = (a ^ (b << 15)) & 0xF8F8F8;
        job.palette[i] = c ? c : 0x080808;
        job.accepted_count[i] = 255;
        job.change_count[i] = 0;
    }
    job.best_palette = job.palette;
    job.block_error.fill(unfitted_block_error);
    job.block_window.fill(0);
    return true;
}

// The BMP reader alone, as read_bmp reads, with the reason alone kept.
bool load_bmp_with(TextureJob& job, const std::string& path, Rng* rng,
                   const std::function<bool()>& stop_requested, ImageResult* failure)
{
    PictureRead read;
    const bool loaded = load_with(job, path, rng, PictureReadOptions{false, stop_requested}, &read);
    if (!loaded && failure)
        *failure = read.error;
    return loaded;
}

}  // namespace

bool load_job(TextureJob& job, const std::string& path, Rng& rng,
              const std::function<bool()>& stop_requested, ImageResult* failure)
{
    return load_bmp_with(job, path, &rng, stop_requested, failure);
}

bool load_job_seeded_by_content(TextureJob& job, const std::string& path,
                                const std::function<bool()>& stop_requested, ImageResult* failure)
{
    return load_bmp_with(job, path, nullptr, stop_requested, failure);
}

bool load_job(TextureJob& job, const std::string& path, Rng& rng,
              const PictureReadOptions& read_options, PictureRead* read)
{
    return load_with(job, path, &rng, read_options, read);
}

bool load_job_seeded_by_content(TextureJob& job, const std::string& path,
                                const PictureReadOptions& read_options, PictureRead* read)
{
    return load_with(job, path, nullptr, read_options, read);
}

uint32_t content_seed(const Image& source)
{
    uint32_t hash = 2166136261u;
    for (int y = 0; y < texture_size; ++y) {
        const uint32_t* row = image_row(source, y);
        for (int x = 0; x < texture_size; ++x) {
            const uint32_t pixel = row[x];
            for (int shift = 0; shift < 24; shift += 8)
                hash = (hash ^ ((pixel >> shift) & 0xFF)) * 16777619u;
        }
    }
    return hash;
}
