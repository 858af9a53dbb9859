// The tables made from the source: each block packed into channel planes with its colour box,
// and the sets of blocks with the same pixels, which are searched once.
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

bool prepare_job_caches(TextureJob& job)
{
    if (!create_fitting_cache(job) || !job.source)
        return false;
    FittingCache& c = *job.fitting_cache;
    for (int bx = 0; bx < block_columns; ++bx) {
        for (int by = 0; by < block_columns; ++by) {
            const int slot = slot_of(bx, by);
            PackedBlock& block = c.source.blocks[slot];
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
            c.source.boxes.low_red[slot] = uint8_t(low[0]);
            c.source.boxes.low_green[slot] = uint8_t(low[1]);
            c.source.boxes.low_blue[slot] = uint8_t(low[2]);
            c.source.boxes.high_red[slot] = uint8_t(high[0]);
            c.source.boxes.high_green[slot] = uint8_t(high[1]);
            c.source.boxes.high_blue[slot] = uint8_t(high[2]);
            c.source.boxes.opaque[slot] = opaque == 16 ? 0xFF : 0;
            c.source.opaque_pixels[slot] = uint8_t(opaque);
        }
    }
    // Identical blocks: sort the slots by pixels (lowest slot first among equals).
    std::array<uint16_t, block_count> by_pixels;
    for (int slot = 0; slot < block_count; ++slot)
        by_pixels[slot] = uint16_t(slot);
    std::sort(by_pixels.begin(), by_pixels.end(), [&](uint16_t a, uint16_t b) {
        const int order =
            std::memcmp(&c.source.blocks[a], &c.source.blocks[b], sizeof(PackedBlock));
        return order != 0 ? order < 0 : a < b;
    });
    for (int at = 0; at < block_count; ++at) {
        const int slot = by_pixels[at];
        const bool same = at > 0 &&
            std::memcmp(&c.source.blocks[slot], &c.source.blocks[by_pixels[at - 1]],
                        sizeof(PackedBlock)) == 0;
        c.source.representative[slot] =
            same ? c.source.representative[by_pixels[at - 1]] : uint16_t(slot);
        c.source.next_copy[slot] = -1;
        if (same)
            c.source.next_copy[by_pixels[at - 1]] = int16_t(slot);
    }
    c.source.has_copies.fill(0);
    for (int slot = 0; slot < block_count; ++slot)
        if (c.source.next_copy[slot] >= 0 && c.source.representative[slot] == slot)
            c.source.has_copies[slot >> 6] |= uint64_t(1) << (slot & 63);
    c.source.searched_count = 0;
    for (int slot = 0; slot < block_count; ++slot)
        if (c.source.opaque_pixels[slot] && c.source.representative[slot] == slot)
            c.source.searched[c.source.searched_count++] = uint16_t(slot);
    c.memo.valid = false;
    c.scratch.entry_distances.fill(distance_ceiling);
    c.scratch.second_entry_distances.fill(distance_ceiling);
    c.scratch.either_entry_distances.fill(distance_ceiling);
    c.delta.size = 0;
    c.delta.index.fill(-1);
    c.delta.error.fill(0);  // best_of reads place 0 of an empty delta (and discards it)
    c.delta.window_half.fill(0);
    c.delta.member.fill(0);
    c.coded.valid = false;
    c.scratch.channels_of_coded = false;
    c.result.known = false;
    return true;
}
