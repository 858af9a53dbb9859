// Writing the coded picture into result, only where it differs from what result holds, and what
// the transparency check reads of that record.
#include "optimiser/fast/internal.h"

using namespace fast_fitting;

void write_coded_to_result(TextureJob& job, const FittingKernels& kernels)
{
    assert(job.fitting_cache && job.fitting_cache->coded.valid && has_texture_images(job));
    FittingCache& cache = *job.fitting_cache;
    const CodedPicture& coded = cache.coded;
    ResultCoding& held = cache.result;
    const WindowSet entries_differ = held.known
        ? value_changed_windows(coded.palette.data(), held.palette.data())
        : all_windows();
    if (!held.known) {
        held.window_half.fill(0xFF);  // no window: every block differs
        held.transparency_mismatch.fill(0);
    }
    // The blocks to write (a kept trial writes about one in sixteen).
    uint8_t windows[16];
    std::memcpy(windows, entries_differ.bits, sizeof windows);
    uint64_t write[block_count / 64];
    kernels.blocks_to_rewrite(coded.window_half.data(), held.window_half.data(), windows, write);
    Image& result = *job.result;
    const int pitch_pixels = result.pitch / 4;
    const auto written = [&write](int slot) { return (write[slot >> 6] >> (slot & 63)) & 1; };
    const auto block_pixels = [&result](int slot) {
        return image_row(result, 4 * (slot % block_columns)) + 4 * (slot / block_columns);
    };
    for (int word = 0; word < block_count / 64; ++word) {
        for (uint64_t bits = write[word]; bits; bits &= bits - 1) {
            const int slot = 64 * word + std::countr_zero(bits);
            const int j = coded.window_half[slot];
            uint32_t* out = block_pixels(slot);
            // A copy coded under its representative's window, which this pass wrote (slots go
            // upwards and the representative is its set's lowest), takes its pixels: the
            // surround of a small texture is coded once.
            const int representative = cache.source.representative[slot];
            bool mismatch;
            if (representative != slot && written(representative) &&
                coded.window_half[representative] == j) {
                const uint32_t* from = block_pixels(representative);
                for (int y = 0; y < 4; ++y)
                    std::memcpy(out + y * pitch_pixels, from + y * pitch_pixels,
                                4 * sizeof(uint32_t));
                mismatch =
                    (held.transparency_mismatch[representative >> 6] >> (representative & 63)) & 1;
            } else {
                mismatch = kernels.code_block(
                    cache.source.blocks[slot], coded.palette.data(), window_of_half(j),
                    cache.source.boxes.opaque[slot] == 0, out, pitch_pixels);
            }
            held.window_half[slot] = uint8_t(j);
            const uint64_t bit = uint64_t(1) << (slot & 63);
            held.transparency_mismatch[slot >> 6] =
                (held.transparency_mismatch[slot >> 6] & ~bit) | (mismatch ? bit : 0);
        }
    }
    held.palette = coded.palette;
    held.known = true;
}

void forget_result_coding(TextureJob& job)
{
    if (!job.fitting_cache)
        return;
    job.fitting_cache->result.known = false;
}

int noted_transparency_mismatch(const TextureJob& job)
{
    const FittingCache* cache = job.fitting_cache.get();
    if (!cache || !cache->result.known)
        return -1;
    // Only the blocks noted with a mismatch hold one: the first in row order is the first among
    // theirs (usually there are none).
    const auto& noted = cache->result.transparency_mismatch;
    int first = texture_pixels;
    for (int word = 0; word < block_count / 64; ++word) {
        for (uint64_t bits = noted[word]; bits; bits &= bits - 1) {
            const int slot = 64 * word + std::countr_zero(bits);
            const int bx = slot / block_columns, by = slot % block_columns;
            for (int y = 4 * by; y < 4 * by + 4; ++y) {
                const uint32_t* source = image_row(*job.source, y);
                const uint32_t* result = image_row(*job.result, y);
                for (int x = 4 * bx; x < 4 * bx + 4; ++x)
                    if (is_transparent(source[x]) != is_transparent(result[x]))
                        first = std::min(first, y * texture_size + x);
            }
        }
    }
    return first;
}
