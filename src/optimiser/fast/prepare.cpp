// The tables made from the source: each block packed into channel planes with its colour box,
// and the sets of blocks with the same pixels, which are searched once.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "optimiser/fast/internal.h"

using namespace fast_fitting;

void FittingCacheDeleter::operator()(FittingCache* cache) const { delete cache; }

bool create_fitting_cache(TextureJob& job)
{
    if (!job.fitting_cache)
        job.fitting_cache.reset(new (std::nothrow) FittingCache);
    return job.fitting_cache != nullptr;
}

uint64_t mix_block_bytes(const PackedBlock& block)
{
    uint64_t words[sizeof(PackedBlock) / 8];
    std::memcpy(words, &block, sizeof words);
    uint64_t h = 0x9E3779B97F4A7C15u;
    for (uint64_t word : words) {
        h = (h ^ word) * 0xBF58476D1CE4E5B9u;
        h ^= h >> 31;
    }
    return h;
}

void find_identical_blocks_plain(FittingSource& source)
{
    // Sorted by pixels, lowest slot first among equals.
    std::array<uint16_t, block_count> by_pixels;
    for (int slot = 0; slot < block_count; ++slot)
        by_pixels[slot] = uint16_t(slot);
    std::sort(by_pixels.begin(), by_pixels.end(), [&](uint16_t a, uint16_t b) {
        const int order = std::memcmp(&source.blocks[a], &source.blocks[b], sizeof(PackedBlock));
        return order != 0 ? order < 0 : a < b;
    });
    for (int at = 0; at < block_count; ++at) {
        const int slot = by_pixels[at];
        const bool same = at > 0 &&
            std::memcmp(&source.blocks[slot], &source.blocks[by_pixels[at - 1]],
                        sizeof(PackedBlock)) == 0;
        source.representative[slot] =
            same ? source.representative[by_pixels[at - 1]] : uint16_t(slot);
        source.next_copy[slot] = -1;
        if (same)
            source.next_copy[by_pixels[at - 1]] = int16_t(slot);
    }
}

void find_identical_blocks(FittingSource& source, BlockHash hash)
{
    // Sorted by hash and then slot, as one number each: the slot takes the low bits. Blocks with
    // the same pixels lie in one run of equal hashes, in slot order; a run holds other blocks
    // only where hashes collide, so each block is compared with the sets of its run found so far
    // (as a rule one).
    constexpr int slot_bits = 12;
    static_assert(block_count == 1 << slot_bits);
    std::array<uint64_t, block_count> keys;
    for (int slot = 0; slot < block_count; ++slot)
        keys[slot] = (hash(source.blocks[slot]) << slot_bits) | uint64_t(slot);
    std::sort(keys.begin(), keys.end());
    std::array<uint16_t, block_count> sets;  // the run's representatives so far
    std::array<uint16_t, block_count> last;  // per representative: the highest slot of its set
    for (int begin = 0; begin < block_count;) {
        const uint64_t run_hash = keys[begin] >> slot_bits;
        int end = begin, found = 0;
        for (; end < block_count && keys[end] >> slot_bits == run_hash; ++end) {
            const int slot = int(keys[end] & (block_count - 1));
            source.next_copy[slot] = -1;
            int set = 0;
            while (set < found &&
                   std::memcmp(&source.blocks[slot], &source.blocks[sets[set]],
                               sizeof(PackedBlock)) != 0)
                ++set;
            if (set == found) {
                sets[found++] = uint16_t(slot);
                source.representative[slot] = uint16_t(slot);
            } else {
                source.representative[slot] = sets[set];
                source.next_copy[last[sets[set]]] = int16_t(slot);
            }
            last[source.representative[slot]] = uint16_t(slot);
        }
        begin = end;
    }
}

bool prepare_job_caches(TextureJob& job)
{
    if (!create_fitting_cache(job) || !job.source)
        return false;
    FittingCache& cache = *job.fitting_cache;
    for (int bx = 0; bx < block_columns; ++bx) {
        for (int by = 0; by < block_columns; ++by) {
            const int slot = slot_of(bx, by);
            PackedBlock& block = cache.source.blocks[slot];
            pack_block(*job.source, bx, by, block);
            int low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
            int opaque = 0;
            for (int p = 0; p < 16; ++p) {
                if (block.transparent[p])
                    continue;
                ++opaque;
                const int v[3] = {block.red[p], block.green[p], block.blue[p]};
                for (int ch = 0; ch < 3; ++ch) {
                    low[ch] = v[ch] < low[ch] ? v[ch] : low[ch];
                    high[ch] = v[ch] > high[ch] ? v[ch] : high[ch];
                }
            }
            cache.source.boxes.low_red[slot] = uint8_t(low[0]);
            cache.source.boxes.low_green[slot] = uint8_t(low[1]);
            cache.source.boxes.low_blue[slot] = uint8_t(low[2]);
            cache.source.boxes.high_red[slot] = uint8_t(high[0]);
            cache.source.boxes.high_green[slot] = uint8_t(high[1]);
            cache.source.boxes.high_blue[slot] = uint8_t(high[2]);
            cache.source.boxes.opaque[slot] = opaque == 16 ? 0xFF : 0;
            cache.source.opaque_pixels[slot] = uint8_t(opaque);
        }
    }
    find_identical_blocks(cache.source);
    cache.source.has_copies.fill(0);
    for (int slot = 0; slot < block_count; ++slot)
        if (cache.source.next_copy[slot] >= 0 && cache.source.representative[slot] == slot)
            cache.source.has_copies[slot >> 6] |= uint64_t(1) << (slot & 63);
    cache.source.searched_count = 0;
    for (int slot = 0; slot < block_count; ++slot)
        if (cache.source.opaque_pixels[slot] && cache.source.representative[slot] == slot)
            cache.source.searched[cache.source.searched_count++] = uint16_t(slot);
    cache.memo.valid = false;
    cache.scratch.entry_distances.fill(distance_ceiling);
    cache.scratch.second_entry_distances.fill(distance_ceiling);
    cache.scratch.either_entry_distances.fill(distance_ceiling);
    cache.delta.size = 0;
    cache.delta.index.fill(-1);
    cache.delta.error.fill(0);  // best_of reads place 0 of an empty delta (and discards it)
    cache.delta.window_half.fill(0);
    cache.delta.member.fill(0);
    cache.coded.valid = false;
    cache.scratch.channels_of_coded = false;
    cache.result.known = false;
    return true;
}
