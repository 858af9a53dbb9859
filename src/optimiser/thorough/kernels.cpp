// The lanes, the scalar kernels (a lane at a time: the form of a CPU without SSE2, and the
// other tables' oracle in the tests) and the choice of a table.
#include "optimiser/thorough/kernels.h"

#include <cassert>
#include <cstddef>

// Reduces pixels and colours to byte lanes of channel / 8 and measures block errors on them one
// lane at a time. The lane builders must run first; lane_distance is then the one measure under
// the error, nearest and window kernels, with errors scaled back by 8 at the end. The change
// kernels instead add differences into the caller's array, so several blocks can share one tally.
// The scalar functions are handed out through a table of pointers, and a widest-first choice made
// once settles which table callers get.
bool make_block_lanes(const uint32_t* pixels, bool transparent_block, BlockLanes& lanes)
{
    bool on_grid = true;
    for (int i = 0; i < 16; ++i) {
        const uint32_t p = pixels[i];
        // The mask tests the low three bits of the three channels and ignores the top byte:
        // 0xF80810 passes, 0xF80811 does not. An off-grid pixel still fills its lanes, rounded
        // down, so errors are exact only after a true result.
        on_grid = on_grid && (p & 0x070707) == 0;
        for (int k = 0; k < 3; ++k)
            lanes.channel[size_t(k)][size_t(i)] = uint8_t(((p >> (8 * k)) & 0xFF) >> 3);
        // Only a black pixel of a transparent block gets 0; black in an opaque block still counts.
        lanes.counted[size_t(i)] = transparent_block && (p & 0xFFFFFF) == 0 ? 0 : 0xFF;
    }
    return on_grid;
}

void make_window_lanes(const uint32_t* colours, int n, WindowLanes& lanes)
{
    // With n = 3 the fourth colour's lanes keep whatever they held, so a kernel that reads all
    // four has to mask that one out.
    assert(n >= 1 && n <= 4);
    for (int c = 0; c < n; ++c)
        for (int k = 0; k < 3; ++k)
            lanes.colour[size_t(c)][size_t(k)].fill(uint8_t(((colours[c] >> (8 * k)) & 0xFF) >> 3));
}

void make_colour_lanes(uint32_t colour, ColourLanes& lanes)
{
    for (int k = 0; k < 3; ++k)
        lanes.channel[size_t(k)].fill(uint8_t(((colour >> (8 * k)) & 0xFF) >> 3));
}

namespace {

// The distance, in grid steps, of lane i of the block from lane i of the window's colour c.
int lane_distance(const BlockLanes& block, const WindowLanes& window, int c, size_t i)
{
    // Lane values run from 0 to 31, so three channels differ by at most 93 and the sum would fit a
    // byte too.
    int d = 0;
    for (size_t k = 0; k < 3; ++k) {
        const int v = int(block.channel[k][i]) - int(window.colour[size_t(c)][k][i]);
        d += v < 0 ? -v : v;
    }
    return d;
}

int error_scalar(const BlockLanes& block, const WindowLanes& window, int n)
{
    int error = 0;
    for (size_t i = 0; i < 16; ++i) {
        // Above every real distance, so the first candidate always replaces it.
        int best = 255;
        for (int c = 0; c < n; ++c) {
            const int d = lane_distance(block, window, c, i);
            best = d < best ? d : best;
        }
        error += block.counted[i] ? best : 0;
    }
    return 8 * error;
}

void error_pair_scalar(const BlockLanes& block, const WindowLanes& first, const WindowLanes& second,
                       int n, int (&errors)[2])
{
    errors[0] = error_scalar(block, first, n);
    errors[1] = error_scalar(block, second, n);
}

void nearest_scalar(const BlockLanes& block, const WindowLanes& window, int n,
                    std::array<uint8_t, 16>& nearest)
{
    for (size_t i = 0; i < 16; ++i) {
        int best = 255;
        for (int c = 0; c < n; ++c) {
            const int d = lane_distance(block, window, c, i);
            // Strictly less keeps the lowest index on a tie: distances 5, 3, 3 give entry 1.
            // Uncounted pixels get an entry too.
            if (d < best) {
                best = d;
                nearest[i] = uint8_t(c);
            }
        }
    }
}

int best_window_scalar(const BlockLanes& block, const WindowLanes* windows, int count, int n)
{
    // Window 0 is the answer when count is 0.
    int best = 0, best_error = 0x7FFFFFFF;
    for (int w = 0; w < count; ++w) {
        const int e = error_scalar(block, windows[w], n);
        if (e < best_error) {
            best_error = e;
            best = w;
        }
    }
    return best;
}

void best_windows_scalar(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                         const WindowLanes* windows, int window_count, int16_t* window)
{
    for (int i = 0; i < count; ++i)
        window[i] = int16_t(
            best_window_scalar(blocks[i], windows, window_count, transparent_block[i] ? 3 : 4));
}

void lower_errors_scalar(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                         const WindowLanes& window, int32_t* error)
{
    for (int i = 0; i < count; ++i) {
        // error must hold starting values beforehand; calls for several windows in turn then leave
        // the least error of them all.
        const int e = error_scalar(blocks[i], window, transparent_block[i] ? 3 : 4);
        error[i] = e < error[i] ? e : error[i];
    }
}

void change_errors_scalar(const BlockLanes& block, const WindowLanes& window, int n, int changed,
                          const ColourLanes* colours, int count, int32_t* change)
{
    for (size_t i = 0; i < 16; ++i) {
        if (!block.counted[i])
            continue;
        // The distance to the nearest unchanged candidate is the same for every colour tried, so
        // it is found once per pixel. It stays 255 when n is 1, and the new colour then always
        // wins.
        int rest = 255;
        for (int c = 0; c < n; ++c)
            if (c != changed) {
                const int d = lane_distance(block, window, c, i);
                rest = d < rest ? d : rest;
            }
        const int old_distance = lane_distance(block, window, changed, i);
        const int old = old_distance < rest ? old_distance : rest;
        for (int c = 0; c < count; ++c) {
            int d = 0;
            for (size_t k = 0; k < 3; ++k) {
                const int v = int(block.channel[k][i]) - int(colours[c].channel[k][i]);
                d += v < 0 ? -v : v;
            }
            // With rest 6 and an old distance of 2, a colour at distance 9 leaves the pixel to
            // another candidate and adds 8 * (6 - 2) = 32, while one at distance 1 adds -8.
            change[c] += 8 * ((d < rest ? d : rest) - old);
        }
    }
}

void candidate_change_errors_scalar(const BlockLanes& block, const WindowLanes& window, int n,
                                    const ColourLanes& colour, int32_t* change)
{
    // Each pass starts from the unaltered window, so the n results are alternatives, not steps
    // that add up.
    for (int c = 0; c < n; ++c)
        change_errors_scalar(block, window, n, c, &colour, 1, change + c);
}

}  // namespace

const ThoroughKernels& thorough_kernels_scalar()
{
    // Filled by position: a field added at the end of the struct without an entry here would be a
    // null pointer.
    static const ThoroughKernels table{error_scalar,         error_pair_scalar,
                                       nearest_scalar,       best_window_scalar,
                                       best_windows_scalar,  lower_errors_scalar,
                                       change_errors_scalar, candidate_change_errors_scalar};
    return table;
}

const ThoroughKernels& thorough_kernels()
{
    // Chosen once: the first caller initialises it (thread-safe), every later call reads it.
    static const ThoroughKernels* const chosen = [] {
        // A null table means this version cannot be used here, so the next narrower one is tried;
        // the scalar table is always there to end on.
        if (const ThoroughKernels* k = thorough_kernels_avx2())
            return k;
        if (const ThoroughKernels* k = thorough_kernels_sse2())
            return k;
        return &thorough_kernels_scalar();
    }();
    return *chosen;
}
