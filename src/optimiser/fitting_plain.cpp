/*
 * Codes the source image block by block: each 4x4 block gets the palette window with the least
 * summed colour distance, and each pixel the nearest entry in it. Encoding fits a block first,
 * then writes its pixels with the window and transparency flag the fit gave. The fit reads and
 * updates the job's block cache but leaves the counters alone, so accepting them is up to the
 * caller.
 */
#include "optimiser/fitting_plain.h"

#include <cassert>
#include <cstring>

#include "optimiser/fast/fitting_fast.h"

bool window_changed(const TextureJob& job, int w)
{
    assert(valid_window(w));
    uint32_t changed, accepted;
    // Compares the four one-byte counters in one go; w at most 252 keeps the last byte, w + 3,
    // inside the array.
    std::memcpy(&changed, &job.change_count[w], 4);
    std::memcpy(&accepted, &job.accepted_count[w], 4);
    return changed != accepted;
}

uint32_t nearest_colour(uint32_t pixel, const TextureJob& job, int w, bool transparent_block)
{
    assert(valid_window(w));
    if (transparent_block && is_transparent(pixel))
        return 0;
    const int candidates = transparent_block ? 3 : 4;
    uint32_t best = 0;
    // One above the largest distance, 765, so the first candidate is always taken.
    int best_distance = 768;
    for (int k = 0; k < candidates; ++k) {
        const uint32_t entry = job.palette[w + k];
        const int d = colour_distance(pixel, entry);
        if (d < best_distance) {
            best_distance = d;
            best = entry;
        }
    }
    return best;
}

int window_error(const TextureJob& job, int bx, int by, int w, bool transparent_block)
{
    assert(valid_window(w) && valid_block(bx, by) && has_texture_images(job));
    int error = 0;
    for (int y = 0; y < 4; ++y) {
        const uint32_t* row = image_row(*job.source, 4 * by + y) + 4 * bx;
        for (int x = 0; x < 4; ++x)
            error += colour_distance(row[x], nearest_colour(row[x], job, w, transparent_block));
    }
    return error;
}

int fit_block_plain(TextureJob& job, int bx, int by, bool& transparent_block)
{
    assert(valid_block(bx, by) && has_texture_images(job));
    transparent_block = false;
    for (int y = 0; y < 4; ++y) {
        const uint32_t* row = image_row(*job.source, 4 * by + y) + 4 * bx;
        for (int x = 0; x < 4; ++x)
            transparent_block = transparent_block || is_transparent(row[x]);
    }

    const int slot = bx * block_columns + by;
    const int cached_window = job.block_window[slot];
    int best_error;
    int best_window;
    // A changed cached window makes the stored error stale, so every window is tried again and the
    // lowest of equals wins. After a load the counters are 0 against 255, which forces this path.
    if (window_changed(job, cached_window)) {
        best_error = unfitted_block_error;
        best_window = 0;
        for (int w = 0; w < 2 * window_count; w += 2) {
            const int error = window_error(job, bx, by, w, transparent_block);
            if (error < best_error) {
                best_error = error;
                best_window = w;
            }
        }
    } else {
        // The stored error still holds, and unchanged windows lost to it before, so only changed
        // ones can win. On a tie the cached window stays, even against a lower one.
        best_error = job.block_error[slot];
        best_window = cached_window;
        for (int w = 0; w < 2 * window_count; w += 2) {
            if (!window_changed(job, w))
                continue;
            const int error = window_error(job, bx, by, w, transparent_block);
            if (error < best_error) {
                best_error = error;
                best_window = w;
            }
        }
    }
    job.block_error[slot] = best_error;
    job.block_window[slot] = int16_t(best_window);
    return best_window;
}

void encode_blocks_plain(TextureJob& job)
{
    assert(has_texture_images(job));
    for (int by = 0; by < block_columns; ++by) {
        for (int bx = 0; bx < block_columns; ++bx) {
            bool transparent_block;
            const int w = fit_block_plain(job, bx, by, transparent_block);
            for (int y = 0; y < 4; ++y) {
                const uint32_t* in = image_row(*job.source, 4 * by + y) + 4 * bx;
                uint32_t* out = image_row(*job.result, 4 * by + y) + 4 * bx;
                for (int x = 0; x < 4; ++x)
                    out[x] = nearest_colour(in[x], job, w, transparent_block);
            }
        }
    }
    // Must follow the pixel writes above, which bypass the fast fitting's record of result.
    forget_result_coding(job);
}
