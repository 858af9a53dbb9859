// An encoding: the bests brought to the trial's palette (from the memo's or the last encoding's),
// then the plain search's choice for every block that may not keep its cached window, into the
// coded picture; and the same for one block alone.
#include "optimiser/fast/internal.h"

using namespace fast_fitting;

namespace {

// The bests under the current palette (split into the scratch channels), from the nearer of the
// memo's palette and the last encoding's (after a kept trial the latter, whose bests then become
// the memo); since_coded holds the windows whose entries differ from the last encoding's.
void update_bests_to_palette(const FittingKernels& kernels, FittingCache& cache,
                             const uint32_t* palette, const WindowSet& since_coded)
{
    const WindowSet all = all_windows();
    WindowSet since_memo =
        cache.memo.valid ? value_changed_windows(palette, cache.memo.palette.data()) : all;
    if (cache.memo.valid && cache.coded.valid && since_coded.size() < since_memo.size()) {
        adopt_delta(kernels, cache);
        since_memo = since_coded;
    }
    if (!cache.memo.valid || since_memo.size() > update_window_limit)
        search_memo_in_full(kernels, cache, palette);
    else
        update_bests(kernels, cache, since_memo);
}

// The blocks that may not simply keep their cached window, its error and its coding.
void find_unsettled_blocks(const FittingKernels& kernels, FittingCache& cache,
                           const TextureJob& job, const WindowSet& changed, const WindowSet& recode)
{
    uint64_t* unsettled = cache.scratch.unsettled.data();
    if (!cache.coded.valid) {
        cache.scratch.unsettled.fill(~uint64_t(0));
        return;
    }
    uint8_t changed_bytes[16], recode_bytes[16];
    std::memcpy(changed_bytes, changed.bits, 16);
    std::memcpy(recode_bytes, recode.bits, 16);
    kernels.unsettled_blocks(job.block_window.data(), job.block_error.data(),
                             cache.memo.window_half.data(), cache.memo.error.data(),
                             cache.coded.window_half.data(), changed_bytes, recode_bytes,
                             unsettled);
    for (int word = 0; word < block_count / 64; ++word)
        unsettled[word] |= cache.delta.member[word];
}

// The plain search's choice for a block, from its best under the current palette: changed holds
// the windows whose counters changed. Which rule applies follows no pattern the processor could
// predict, so the usual outcomes are picked without a branch; only a stale cache whose better
// window is unchanged (rare) needs the changed windows tried one by one.
Best plain_choice(const FittingKernels& kernels, FittingCache& cache, const WindowSet& changed,
                  int slot, Best cached, Best best)
{
    const bool in_range = cached.window >= 0 && cached.window <= 252;
    // A full search when the cached window changed (or is none).
    const bool full = !in_range || changed.has(in_range ? cached.window : 0);
    // Otherwise no window can be strictly below the cache, or the lowest of least error is among
    // the changed.
    const bool keep = !full && best.error >= cached.error;
    if (!full && !keep && !changed.has(best.window))
        return changed_search({kernels, cache, cache.scratch.channels, slot}, changed, cached);
    return {keep ? cached.error : best.error, keep ? cached.window : best.window};
}

// The block is coded under window w in the coded picture, with that error.
void set_coded_block(CodedPicture& coded, int slot, int w, int error)
{
    coded.window_half[slot] = uint8_t(window_half(w));
    coded.total += error - coded.error[slot];
    coded.error[slot] = uint16_t(error);
}

// What a block's visit starts from: its cached error and window, its window and error in the
// coded picture.
struct BlockStart {
    int32_t error;
    int16_t window;
    uint8_t coded_half;
    uint16_t coded_error;
};

// Slots first to first + 63 take a visit's outcome (the chosen window and error, and the coded
// error, or -1 when the coded picture keeps them) if every one starts from start; false, with
// nothing changed, otherwise.
bool take_outcome_of_run(TextureJob& job, CodedPicture& coded, int first, const BlockStart& start,
                         Best chosen, int coded_error)
{
    constexpr int run = 64;
    int32_t* error = job.block_error.data() + first;
    int16_t* window = job.block_window.data() + first;
    uint8_t* coded_half = coded.window_half.data() + first;
    uint16_t* coded_errors = coded.error.data() + first;
    bool same = true;
    for (int k = 0; k < run; ++k)
        same &= (error[k] == start.error) & (window[k] == start.window) &
            (coded_errors[k] == start.coded_error);
    if (coded.valid)
        for (int k = 0; k < run; ++k)
            same &= coded_half[k] == start.coded_half;
    if (!same)
        return false;
    for (int k = 0; k < run; ++k) {
        error[k] = chosen.error;
        window[k] = int16_t(chosen.window);
    }
    if (coded_error >= 0) {
        for (int k = 0; k < run; ++k) {
            coded_half[k] = uint8_t(window_half(chosen.window));
            coded_errors[k] = uint16_t(coded_error);
        }
        coded.total += run * (coded_error - start.coded_error);
    }
    return true;
}

}  // namespace

int32_t encode_coded_with(TextureJob& job, const FittingKernels& kernels)
{
    assert(job.fitting_cache);
    FittingCache& cache = *job.fitting_cache;
    const uint32_t* palette = job.palette.data();
    const WindowSet since_coded = cache.coded.valid
        ? value_changed_windows(palette, cache.coded.palette.data())
        : all_windows();
    // Channels that hold the last encoding's palette need only the entries of its changed
    // windows split again.
    if (cache.coded.valid && cache.scratch.channels_of_coded)
        for_each_window(since_coded, [&](int w) {
            split_palette_entries(palette, w, 4, cache.scratch.channels);
        });
    else
        split_palette(palette, cache.scratch.channels);
    update_bests_to_palette(kernels, cache, palette, since_coded);

    // Most blocks keep their cached window and its coding: only the others are visited.
    const WindowSet changed = counter_changed_windows(job);
    const WindowSet recode = cache.coded.valid ? since_coded : all_windows();
    find_unsettled_blocks(kernels, cache, job, changed, recode);
    if (!cache.coded.valid) {
        cache.coded.error.fill(0);
        cache.coded.total = 0;
    }
    // The largest set's copies (the surround of a small texture) come after its representative;
    // one with the same best and the same cached and coded state ends as it ended (their pixels
    // are the same), and takes its outcome.
    const int largest = cache.source.largest_set;
    struct Outcome {
        bool known = false;
        Best best;
        BlockStart start;
        int32_t chosen_error;
        int16_t chosen_window;
        bool recoded;
    } surround;
    const auto same_start = [&](int slot, Best best) {
        return surround.known && best.error == surround.best.error &&
            best.window == surround.best.window && job.block_error[slot] == surround.start.error &&
            job.block_window[slot] == surround.start.window &&
            (!cache.coded.valid || cache.coded.window_half[slot] == surround.start.coded_half) &&
            cache.coded.error[slot] == surround.start.coded_error;
    };
    // A copy that starts as its representative started takes its outcome.
    const auto take_outcome = [&](int slot) {
        job.block_error[slot] = surround.chosen_error;
        job.block_window[slot] = surround.chosen_window;
        if (surround.recoded)
            set_coded_block(cache.coded, slot, surround.chosen_window, cache.coded.error[largest]);
    };
    auto visit = [&](int slot, Best best) {
        const bool record = slot == largest;
        const BlockStart start = {job.block_error[slot], job.block_window[slot],
                                  cache.coded.window_half[slot], cache.coded.error[slot]};
        bool recoded = false;
        const Best chosen = plain_choice(kernels, cache, changed, slot,
                                         {job.block_error[slot], job.block_window[slot]}, best);
        job.block_error[slot] = chosen.error;
        job.block_window[slot] = int16_t(chosen.window);
        if (!cache.coded.valid || chosen.window != window_of_half(cache.coded.window_half[slot]) ||
            recode.has(chosen.window)) {
            // The cache's error may be another palette's (an equal-error undo leaves it so); the
            // best's is this one's.
            const int error = chosen.window == best.window
                ? best.error
                : kernels.window_error(cache.source.blocks[slot], cache.scratch.channels,
                                       chosen.window, cache.source.boxes.opaque[slot] == 0);
            set_coded_block(cache.coded, slot, chosen.window, error);
            recoded = true;
        }
        if (record)
            surround = {true, best, start, chosen.error, int16_t(chosen.window), recoded};
    };
    // The delta's blocks (all unsettled) first, their bests read in its order; the other blocks'
    // best is the memo's, or a copy's its representative's.
    uint64_t* others = cache.scratch.unsettled.data();
    const FittingDelta& delta = cache.delta;
    for (int i = 0; i < delta.size; ++i) {
        const int slot = delta.slot[i];
        others[slot >> 6] &= ~(uint64_t(1) << (slot & 63));
        visit(slot, {delta.error[i], window_of_half(delta.window_half[i])});
    }
    const auto visit_other = [&](int slot) {
        const int representative = cache.source.representative[slot];
        visit(slot,
              representative == slot
                  ? Best{cache.memo.error[slot], window_of_half(cache.memo.window_half[slot])}
                  : best_of(cache, representative));
    };
    // The largest set's copies (the surround of a small texture) after their representative,
    // when it is visited: where 64 slots in a row are all its copies (the surround's columns
    // right of a small texture), they are checked and set at once, in loops that vectorise.
    // Otherwise nothing here costs a trial anything.
    if (largest >= 0 && !surround.known && (others[largest >> 6] >> (largest & 63) & 1)) {
        others[largest >> 6] &= ~(uint64_t(1) << (largest & 63));
        visit_other(largest);
    }
    if (!surround.known) {
        for_each_block(others, visit_other);
    } else {
        uint64_t copies[block_count / 64];
        for (int word = 0; word < block_count / 64; ++word) {
            copies[word] = others[word] & cache.source.largest_set_copies[word];
            others[word] &= ~copies[word];
        }
        for_each_block(others, visit_other);
        const Best largest_best = best_of(cache, largest);
        const bool same_best = largest_best.error == surround.best.error &&
            largest_best.window == surround.best.window;
        for (int word = 0; word < block_count / 64; ++word) {
            if (copies[word] == ~uint64_t(0) && same_best &&
                take_outcome_of_run(job, cache.coded, 64 * word, surround.start,
                                    {surround.chosen_error, surround.chosen_window},
                                    surround.recoded ? cache.coded.error[largest] : -1))
                continue;
            for (uint64_t bits = copies[word]; bits; bits &= bits - 1) {
                const int slot = 64 * word + std::countr_zero(bits);
                if (same_start(slot, largest_best))
                    take_outcome(slot);
                else
                    visit(slot, largest_best);
            }
        }
    }
    std::memcpy(cache.coded.palette.data(), palette, sizeof cache.coded.palette);
    cache.coded.valid = true;
    cache.scratch.channels_of_coded = true;
    return cache.coded.total;
}

bool encode_blocks_with(TextureJob& job, const FittingKernels& kernels)
{
    if (!job.fitting_cache && !prepare_job_caches(job))
        return false;
    encode_coded_with(job, kernels);
    write_coded_to_result(job, kernels);
    return true;
}

int fit_block_with(TextureJob& job, const FittingKernels& kernels, int bx, int by,
                   bool& transparent_block)
{
    assert(valid_block(bx, by));
    if (!job.fitting_cache && !prepare_job_caches(job))
        return -1;
    FittingCache& cache = *job.fitting_cache;
    split_palette(job.palette.data(), cache.scratch.channels);
    cache.scratch.channels_of_coded = false;
    const int slot = slot_of(bx, by);
    const Block b{kernels, cache, cache.scratch.channels, slot};
    transparent_block = b.transparent();
    const WindowSet changed = counter_changed_windows(job);
    const Best cached{job.block_error[slot], job.block_window[slot]};
    const Best chosen =
        changed.has(cached.window) ? full_search(b) : changed_search(b, changed, cached);
    job.block_error[slot] = chosen.error;
    job.block_window[slot] = int16_t(chosen.window);
    return chosen.window;
}
