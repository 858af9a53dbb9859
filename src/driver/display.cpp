#include "driver/display.h"

#include <cmath>
#include <cstdint>

namespace {

void put_whole(Screen& screen, int x, int y, const Image& image, PutMode mode)
{
    put_image(screen, x, y, image.pixels, image.width, image.height, image.pitch, mode);
}

// iteration_seconds in whole milliseconds, halves to even (the default rounding mode), held to
// the int32 range so that an absurd duration cannot make the conversion undefined.
int32_t whole_milliseconds(double seconds)
{
    double ms = std::nearbyint(seconds * 1000.0);
    if (std::isnan(ms))
        return 0;
    if (ms < double(INT32_MIN))
        return INT32_MIN;
    if (ms > double(INT32_MAX))
        return INT32_MAX;
    return int32_t(ms);
}

}  // namespace

void draw_slot(Screen& screen, int i, const TextureJob& job)
{
    if (!job.source || !job.result)
        return;
    const int left = 512 * i;
    lock_frame(screen);
    put_whole(screen, left, 0, *job.source, PutMode::copy);
    put_whole(screen, left + 256, 0, *job.result, PutMode::copy);
    // NOT result, then AND source: the bits the source has and the result lacks.
    put_whole(screen, left, 256, *job.result, PutMode::invert);
    put_whole(screen, left, 256, *job.source, PutMode::bitwise_and);
    for (int row = 0; row < 16; ++row) {
        for (int column = 0; column < 16; ++column) {
            int x = left + 256 + 16 * column;
            int y = 256 + 16 * row;
            fill_box(screen, x, y, x + 15, y + 15, job.palette[16 * row + column]);
        }
    }
    unlock_frame(screen);
}

void draw_source(Screen& screen, int i, const TextureJob& job)
{
    if (job.source)
        put_whole(screen, 512 * i, 0, *job.source, PutMode::copy);
}

std::string format_status(const TextureJob& job)
{
    std::string text = job.name;
    text += " - ";
    text += std::to_string(job.improvements);
    text += "/";
    text += std::to_string(job.iterations);
    text += " = ";
    text += std::to_string(job.current_error);
    text += " (";
    text += std::to_string(whole_milliseconds(job.iteration_seconds));
    text += "ms|";
    text += std::to_string(job.last_gain_seconds);
    text += "s)";
    return text;
}
