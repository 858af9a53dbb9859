/*
 * Makes a trial's random palette change. The draws pick a kind of change, and each write goes
 * through one helper that keeps counter and colour in step.
 */
#include "optimiser/mutation.h"

#include "optimiser/fitting.h"

namespace {

void store_entry(TextureJob& job, int e, uint32_t colour)
{
    ++job.change_count[e];
    job.palette[e] = is_transparent(colour) ? never_black : colour;
}

}  // namespace

int random_entry(Rng& rng)
{
    const int a = next_random(rng);
    // Separate statements fix the draw order, which function arguments would not.
    const int b = next_random(rng);
    return entry_from_draws(a, b);
}

void set_palette_bit(TextureJob& job, int r, Rng& rng)
{
    const int e = random_entry(rng);
    const int p = bit_from_draw(r);
    // For r = 0x137, p is 7 + 3 = 10 and v is 1. p never exceeds 22, so the top byte stays.
    const uint32_t v = uint32_t(r >> 8) & 1;
    store_entry(job, e, (job.palette[e] & ~(1u << p)) | (v << p));
}

void copy_source_pixel(TextureJob& job, Rng& rng)
{
    const int e = random_entry(rng);
    const int c = next_random(rng);
    const int d = next_random(rng);
    const int i = pixel_from_draws(c, d);
    store_entry(job, e, job.source->pixels[i]);
}

void mutate_palette(TextureJob& job, Rng& rng)
{
    const int r1 = next_random(rng);
    const int r2 = next_random(rng);
    next_random(rng);  // r3: drawn, never used
    switch (r1 % 3) {
    case 0: set_palette_bit(job, r2, rng); break;
    case 1: copy_source_pixel(job, rng); break;
    default: {
        // Two to six copies; entries may repeat.
        const int n = 2 + next_random(rng) % 5;
        for (int k = 0; k < n; ++k)
            copy_source_pixel(job, rng);
        break;
    }
    }
}
