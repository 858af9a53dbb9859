/*
 * Splits 32-bit colours into the channel planes the kernels read, for the palette and for single
 * source blocks, and picks the kernel table. Palette planes need one full split first, as a
 * partial one leaves the padding unset; afterwards changed entries can be split alone.
 */
#include "optimiser/fast/kernels/fitting_kernels.h"

#include <cassert>

void split_palette_entries(const uint32_t* palette, int first, int count, PaletteChannels& channels)
{
    assert(first >= 0 && count >= 0 && first + count <= palette_size);
    for (int e = first; e < first + count; ++e) {
        const uint32_t c = palette[e];
        channels.red16[e] = uint16_t((c >> 16) & 0xFF);
        channels.green16[e] = uint16_t((c >> 8) & 0xFF);
        channels.blue16[e] = uint16_t(c & 0xFF);
        // The casts drop the higher bits, so 0x80FF2010 gives 255, 32 and 16 here as above.
        channels.red8[e] = uint8_t(c >> 16);
        channels.green8[e] = uint8_t(c >> 8);
        channels.blue8[e] = uint8_t(c);
    }
}

void split_palette(const uint32_t* palette, PaletteChannels& channels)
{
    split_palette_entries(palette, 0, palette_size, channels);
    // Only the 8-bit planes have padding to clear.
    for (int e = palette_size; e < palette_size + 32; ++e)
        channels.red8[e] = channels.green8[e] = channels.blue8[e] = 0;
}

void pack_block(const Image& source, int bx, int by, PackedBlock& block)
{
    for (int y = 0; y < 4; ++y) {
        // Block (2, 3) starts at row 12, column 8.
        const uint32_t* row = image_row(source, 4 * by + y) + 4 * bx;
        for (int x = 0; x < 4; ++x) {
            const uint32_t p = row[x];
            const int k = 4 * y + x;
            block.red[k] = uint8_t(p >> 16);
            block.green[k] = uint8_t(p >> 8);
            block.blue[k] = uint8_t(p);
            // The top byte is ignored, so black as 0xFF000000 also counts as transparent.
            block.transparent[k] = (p & 0xFFFFFF) == 0 ? 0xFF : 0;
        }
    }
}

const FittingKernels& fitting_kernels()
{
    // Chosen once: the first caller initialises it (thread-safe), every later call reads it.
    static const FittingKernels* const chosen = [] {
        // Widest first; a null falls through to the next.
        if (const FittingKernels* k = fitting_kernels_avx512())
            return k;
        if (const FittingKernels* k = fitting_kernels_avx2())
            return k;
        return &fitting_kernels_scalar();
    }();
    return *chosen;
}
