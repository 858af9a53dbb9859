// The search of one block over the windows, bounded by the block's colour box: the least distance
// from the box to a window's entries, times the opaque pixels, is at most the window's error, so
// a window whose bound is above the best so far is never measured (the box bound of
// branch-and-bound nearest-neighbour search, e.g. J. H. Friedman, J. L. Bentley and R. A. Finkel,
// "An Algorithm for Finding Best Matches in Logarithmic Expected Time", ACM TOMS 3(3), 1977).
#include "optimiser/fast/internal.h"

namespace fast_fitting {

Best full_search(const Block& b)
{
    const int n = b.opaque_pixels();
    if (n == 0)
        return {0, 0};
    alignas(32) uint8_t bounds[128];
    b.kernels.box_bounds(b.cache.source.boxes, b.slot, b.palette, bounds);
    uint64_t mask[2];
    int first;
    b.kernels.select_windows8(bounds, -1, mask, first);
    Best best{b.error(window_of_half(first)), window_of_half(first)};
    b.kernels.select_windows8(bounds, best.error / n, mask, first);
    uint8_t halves[128];
    int count = 0;
    for_each_bit(mask, [&](int j) {
        if (j != first)
            halves[count++] = uint8_t(j);
    });
    uint16_t errors[128];
    b.kernels.block_errors(b.cache.source.blocks[b.slot], b.transparent(), b.palette, halves, count,
                           errors);
    for (int i = 0; i < count; ++i)
        if (better(errors[i], window_of_half(halves[i]), best))
            best = {errors[i], window_of_half(halves[i])};
    return best;
}

// The plain incremental search over the changed windows from start: windows in increasing
// order, each taking the place of the best only with a strictly lower error.
Best changed_search(const Block& b, const WindowSet& changed, Best start)
{
    if (changed.empty())
        return start;
    const int n = b.opaque_pixels();
    uint8_t bounds[128];
    b.kernels.box_bounds(b.cache.source.boxes, b.slot, b.palette, bounds);
    Best best = start;
    for_each_window(changed, [&](int w) {
        if (n * bounds[window_half(w)] >= best.error)
            return;
        const int e = b.error(w);
        if (e < best.error)
            best = {e, w};
    });
    return best;
}

}  // namespace fast_fitting
