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

void find_identical_blocks_among(FittingSource& source, const uint16_t* slots, int count,
                                 BlockHash hash)
{
    // Sorted by hash and then slot, as one number each: the slot takes the low bits. Blocks with
    // the same pixels lie in one run of equal hashes, in slot order; a run holds other blocks
    // only where hashes collide, so each block is compared with the sets of its run found so far
    // (as a rule one).
    constexpr int slot_bits = 12;
    static_assert(block_count == 1 << slot_bits);
    std::array<uint64_t, block_count> keys;
    for (int at = 0; at < count; ++at)
        keys[at] = (hash(source.blocks[slots[at]]) << slot_bits) | uint64_t(slots[at]);
    std::sort(keys.begin(), keys.begin() + count);
    std::array<uint16_t, block_count> sets;  // the run's representatives so far
    std::array<uint16_t, block_count> last;  // per representative: the highest slot of its set
    for (int begin = 0; begin < count;) {
        const uint64_t run_hash = keys[begin] >> slot_bits;
        int end = begin, found = 0;
        for (; end < count && keys[end] >> slot_bits == run_hash; ++end) {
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

void find_identical_blocks(FittingSource& source, BlockHash hash)
{
    std::array<uint16_t, block_count> slots;
    for (int slot = 0; slot < block_count; ++slot)
        slots[slot] = uint16_t(slot);
    find_identical_blocks_among(source, slots.data(), block_count, hash);
}

namespace {

// Block slot packed from source, with its colour box and opaque pixels.
void prepare_block(const Image& image, FittingSource& source, int slot)
{
    PackedBlock& block = source.blocks[slot];
    pack_block(image, slot / block_columns, slot % block_columns, block);
    // transparent is 0xFF where the pixel is transparent: such a pixel reads as 255 towards the
    // low corner and 0 towards the high one, without a branch, so that the loops vectorise.
    const uint8_t* channels[3] = {block.red, block.green, block.blue};
    uint8_t low[3], high[3];
    int opaque = 0;
    for (int p = 0; p < 16; ++p)
        opaque += block.transparent[p] == 0;
    for (int ch = 0; ch < 3; ++ch) {
        uint8_t l = 255, h = 0;
        for (int p = 0; p < 16; ++p) {
            l = std::min(l, uint8_t(channels[ch][p] | block.transparent[p]));
            h = std::max(h, uint8_t(channels[ch][p] & ~block.transparent[p]));
        }
        low[ch] = l;
        high[ch] = h;
    }
    source.boxes.low_red[slot] = low[0];
    source.boxes.low_green[slot] = low[1];
    source.boxes.low_blue[slot] = low[2];
    source.boxes.high_red[slot] = high[0];
    source.boxes.high_green[slot] = high[1];
    source.boxes.high_blue[slot] = high[2];
    source.boxes.opaque[slot] = opaque == 16 ? 0xFF : 0;
    source.opaque_pixels[slot] = uint8_t(opaque);
}

// prepare_block as it reads plainly, a branch per pixel: the version it is held to.
void prepare_block_plain(const Image& image, FittingSource& source, int slot)
{
    PackedBlock& block = source.blocks[slot];
    pack_block(image, slot / block_columns, slot % block_columns, block);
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
    source.boxes.low_red[slot] = uint8_t(low[0]);
    source.boxes.low_green[slot] = uint8_t(low[1]);
    source.boxes.low_blue[slot] = uint8_t(low[2]);
    source.boxes.high_red[slot] = uint8_t(high[0]);
    source.boxes.high_green[slot] = uint8_t(high[1]);
    source.boxes.high_blue[slot] = uint8_t(high[2]);
    source.boxes.opaque[slot] = opaque == 16 ? 0xFF : 0;
    source.opaque_pixels[slot] = uint8_t(opaque);
}

// Block slot's tables made those of block from.
void copy_block(FittingSource& source, int from, int slot)
{
    source.blocks[slot] = source.blocks[from];
    source.boxes.low_red[slot] = source.boxes.low_red[from];
    source.boxes.low_green[slot] = source.boxes.low_green[from];
    source.boxes.low_blue[slot] = source.boxes.low_blue[from];
    source.boxes.high_red[slot] = source.boxes.high_red[from];
    source.boxes.high_green[slot] = source.boxes.high_green[from];
    source.boxes.high_blue[slot] = source.boxes.high_blue[from];
    source.boxes.opaque[slot] = source.boxes.opaque[from];
    source.opaque_pixels[slot] = source.opaque_pixels[from];
}

// What follows from the sets of identical blocks: the representatives with copies, and the
// blocks that are searched.
void list_searched_blocks(FittingSource& source)
{
    source.has_copies.fill(0);
    for (int slot = 0; slot < block_count; ++slot)
        if (source.next_copy[slot] >= 0 && source.representative[slot] == slot)
            source.has_copies[slot >> 6] |= uint64_t(1) << (slot & 63);
    source.searched_count = 0;
    for (int slot = 0; slot < block_count; ++slot)
        if (source.opaque_pixels[slot] && source.representative[slot] == slot)
            source.searched[source.searched_count++] = uint16_t(slot);
    std::array<uint16_t, block_count> copies{};
    for (int slot = 0; slot < block_count; ++slot)
        copies[source.representative[slot]] += source.representative[slot] != slot;
    source.largest_set = -1;
    for (int slot = 0, most = 0; slot < block_count; ++slot)
        if (copies[slot] > most) {
            most = copies[slot];
            source.largest_set = slot;
        }
    source.largest_set_copies.fill(0);
    for (int slot = 0; slot < block_count; ++slot)
        if (source.representative[slot] == source.largest_set && slot != source.largest_set)
            source.largest_set_copies[slot >> 6] |= uint64_t(1) << (slot & 63);
}

}  // namespace

CoveredBlocks covered_blocks(const Image& image)
{
    // The surround is the colour of the last pixel; a pixel of another colour is covered. Rows
    // are read in runs of 16 whose test vectorises, from the right beyond the widest covered
    // row so far, then from the left until one covered pixel shows the row is covered: a small
    // texture's rows are mostly the surround, a large one's stop at once.
    const uint32_t surround = image_row(image, texture_size - 1)[texture_size - 1];
    constexpr int run = 16;
    const auto run_differs = [surround](const uint32_t* pixels) {
        uint32_t differs = 0;
        for (int x = 0; x < run; ++x)
            differs |= pixels[x] ^ surround;
        return differs != 0;
    };
    int width = 0, height = 0;
    for (int y = 0; y < texture_size; ++y) {
        const uint32_t* row = image_row(image, y);
        int end = texture_size;
        while (end - run >= width && !run_differs(row + end - run))
            end -= run;
        while (end > width && row[end - 1] == surround)
            --end;
        bool covered = end > width;
        if (covered)
            width = end;
        for (int x = 0; !covered && x < width; x += run)
            covered = x + run <= width
                ? run_differs(row + x)
                : std::any_of(row + x, row + width, [&](uint32_t p) { return p != surround; });
        if (covered)
            height = y + 1;
    }
    return {(width + 3) / 4, (height + 3) / 4};
}

void prepare_source_plain(const Image& image, FittingSource& source)
{
    for (int slot = 0; slot < block_count; ++slot)
        prepare_block_plain(image, source, slot);
    find_identical_blocks_plain(source);
    list_searched_blocks(source);
}

void prepare_source(const Image& image, FittingSource& source)
{
    const CoveredBlocks covered = covered_blocks(image);
    // Every block outside the covered ones holds the surround alone: one of them (the lowest,
    // its exemplar) is packed and compared, and the others copy it and join its set.
    std::array<uint16_t, block_count> compared;
    int count = 0;
    for (int bx = 0; bx < covered.columns; ++bx)
        for (int by = 0; by < covered.rows; ++by)
            compared[count++] = uint16_t(slot_of(bx, by));
    for (int at = 0; at < count; ++at)
        prepare_block(image, source, compared[at]);
    if (count == block_count) {
        find_identical_blocks_among(source, compared.data(), count, mix_block_bytes);
        list_searched_blocks(source);
        return;
    }
    const int exemplar =
        covered.rows < block_columns ? slot_of(0, covered.rows) : slot_of(covered.columns, 0);
    prepare_block(image, source, exemplar);
    compared[count++] = uint16_t(exemplar);
    find_identical_blocks_among(source, compared.data(), count, mix_block_bytes);
    const uint16_t set = source.representative[exemplar];
    int last = -1;
    for (int slot = 0; slot < block_count; ++slot) {
        const bool outside =
            slot / block_columns >= covered.columns || slot % block_columns >= covered.rows;
        if (outside && slot != exemplar) {
            copy_block(source, exemplar, slot);
            source.representative[slot] = set;
        }
        // The set's chain made again in slot order, covered members and surround together.
        if (source.representative[slot] == set) {
            source.next_copy[slot] = -1;
            if (last >= 0)
                source.next_copy[last] = int16_t(slot);
            last = slot;
        }
    }
    list_searched_blocks(source);
}

bool prepare_job_caches(TextureJob& job)
{
    if (!create_fitting_cache(job) || !job.source)
        return false;
    FittingCache& cache = *job.fitting_cache;
    prepare_source(*job.source, cache.source);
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
