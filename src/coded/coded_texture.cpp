// Building, checking, laying out and decoding coded textures; the files are in coded_file.cpp.
#include "coded/coded_texture.h"

#include "image/little_endian.h"

namespace {

constexpr uint8_t magic[4] = {'P', 'L', 'T', 'C'};
constexpr uint8_t transparent_flag = 1;

// The mask drops the top byte, so 0xFF000000 counts as black just as 0 does.
bool is_black(uint32_t entry) { return (entry & 0xFFFFFF) == 0; }

// A transparent block stands for at least one transparent pixel, so one index must be 3.
bool has_index_3(uint32_t indices)
{
    // Pixel i sits in bits 2i and 2i+1: indices 0x30 holds 3 at i = 2, so the scan stops there
    // with true.
    for (int i = 0; i < 16; ++i)
        if (((indices >> (2 * i)) & 3) == 3)
            return true;
    return false;
}

// The upper bound keeps window + 3 within entry 255, so decoding can add any 2-bit index to an
// accepted window without leaving the palette.
bool window_in_range(int window) { return window % 2 == 0 && window <= coded_last_window; }

// The 16 pixels of block (bx, by), row by row.
void gather_block(const Image& image, int bx, int by, uint32_t (&pixels)[16])
{
    for (int y = 0; y < 4; ++y) {
        // Block (2, 1) with y = 3 reads image row 7 from column 8. The caller must have checked
        // the image size, as nothing is clipped here.
        const uint32_t* row = image_row(image, 4 * by + y) + 4 * bx;
        for (int x = 0; x < 4; ++x)
            pixels[4 * y + x] = row[x];
    }
}

// The indices under which window w gives the 16 pixels exactly; false when it cannot.
bool code_block(const std::array<uint32_t, coded_palette_size>& palette, int w, bool transparent,
                const uint32_t (&pixels)[16], uint32_t& indices)
{
    // Index 3 means transparent black in a transparent block, so entry w+3 cannot be used there.
    const int candidates = transparent ? 3 : 4;
    indices = 0;
    for (int i = 0; i < 16; ++i) {
        int index = -1;
        if (transparent && pixels[i] == 0) {
            index = 3;
        } else {
            // The search stops at the first match, so duplicate entries in a window give the
            // lowest index. All 32 bits are compared: an equal colour with another top byte does
            // not match.
            for (int k = 0; k < candidates && index < 0; ++k)
                if (palette[w + k] == pixels[i])
                    index = k;
        }
        // indices is left partly filled here, which does no harm to a later try because each call
        // starts it again from 0.
        if (index < 0)
            return false;
        // Index 2 for pixel 5 becomes 2 << 10 = 0x800. The cast matters for pixel 15, where index
        // 3 shifted by 30 would not fit a signed int.
        indices |= uint32_t(index) << (2 * i);
    }
    return true;
}

bool is_256_square(const Image& image)
{
    // A null pixels pointer is reported as a wrong size too, so callers may use the rows once this
    // returns true.
    return image.pixels && image.width == coded_texture_size && image.height == coded_texture_size;
}

}  // namespace

const char* coded_result_text(CodedResult result)
{
    switch (result) {
    case CodedResult::ok: return "ok";
    case CodedResult::cannot_open: return "cannot be opened";
    case CodedResult::write_failed: return "write failed";
    case CodedResult::wrong_length: return "wrong length (not a coded texture, or cut short)";
    case CodedResult::wrong_magic: return "wrong magic (not a coded texture)";
    case CodedResult::wrong_version: return "unknown version";
    case CodedResult::wrong_texture_size: return "texture size is not 256";
    case CodedResult::black_entry: return "black palette entry";
    case CodedResult::window_out_of_range: return "block window out of range";
    case CodedResult::unknown_flags: return "unknown block flags";
    case CodedResult::transparent_mismatch: return "transparent block without a transparent pixel";
    case CodedResult::wrong_image_size: return "image is not 256x256";
    case CodedResult::not_reproducible: return "result cannot be coded exactly with its palette";
    }
    // Every enumerator returns above, so only a value cast from some other number gets here.
    return "unknown result";
}

CodedResult build_coded_texture(const std::array<uint32_t, coded_palette_size>& palette,
                                const Image& result, CodedTexture& coded)
{
    if (!is_256_square(result))
        return CodedResult::wrong_image_size;
    // Refusing black entries first keeps the pixel value 0 unambiguous: no palette entry can equal
    // it, so it can only mean transparent black.
    for (uint32_t entry : palette)
        if (is_black(entry))
            return CodedResult::black_entry;
    coded.palette = palette;
    for (int by = 0; by < coded_block_columns; ++by) {
        for (int bx = 0; bx < coded_block_columns; ++bx) {
            uint32_t pixels[16];
            gather_block(result, bx, by, pixels);
            // Only a transparent block codes a pixel as 0: no palette entry is black.
            bool transparent = false;
            for (uint32_t pixel : pixels)
                transparent = transparent || pixel == 0;
            CodedBlock& block = coded.blocks[by * coded_block_columns + bx];
            bool found = false;
            // Windows are tried upwards and the loop ends on the first success, so block.window
            // keeps the lowest one that fits. If entries 4 and 6 alone supply a block's two
            // colours in an opaque block, window 4 is taken (window 2 reaches only entry 5).
            for (int w = 0; w <= coded_last_window && !found; w += 2) {
                found = code_block(palette, w, transparent, pixels, block.indices);
                block.window = uint8_t(w);
            }
            // The palette and the earlier blocks have already been overwritten by now.
            if (!found)
                return CodedResult::not_reproducible;
            block.transparent = transparent;
        }
    }
    return CodedResult::ok;
}

CodedResult check_coded_texture(const CodedTexture& coded)
{
    for (uint32_t entry : coded.palette)
        if (is_black(entry))
            return CodedResult::black_entry;
    for (const CodedBlock& block : coded.blocks) {
        if (!window_in_range(block.window))
            return CodedResult::window_out_of_range;
        // An opaque block may use index 3 freely, since there it names entry window + 3.
        if (block.transparent && !has_index_3(block.indices))
            return CodedResult::transparent_mismatch;
    }
    return CodedResult::ok;
}

void coded_texture_bytes(const CodedTexture& coded, std::array<uint8_t, coded_file_bytes>& bytes)
{
    uint8_t* p = bytes.data();
    for (uint8_t m : magic)
        *p++ = m;
    store_u16(p, coded_version);
    store_u16(p + 2, coded_texture_size);
    // p still points just past the magic, at byte 4, because the two header fields were stored
    // without advancing it.
    p = bytes.data() + coded_palette_offset;
    for (uint32_t entry : coded.palette) {
        store_u32(p, entry);
        p += 4;
    }
    // The palette loop has moved p on by 256 * 4 bytes, from 8 to 1032, which is where the blocks
    // start.
    for (const CodedBlock& block : coded.blocks) {
        p[0] = block.window;
        p[1] = block.transparent ? transparent_flag : 0;
        store_u32(p + 2, block.indices);
        p += coded_block_bytes;
    }
}

CodedResult parse_coded_texture(const uint8_t* bytes, size_t size, CodedTexture& coded)
{
    // This must come first: every later read uses a fixed offset and relies on the exact length to
    // stay inside the buffer.
    if (size != coded_file_bytes)
        return CodedResult::wrong_length;
    for (int i = 0; i < 4; ++i)
        if (bytes[i] != magic[i])
            return CodedResult::wrong_magic;
    if (load_u16(bytes + 4) != coded_version)
        return CodedResult::wrong_version;
    if (load_u16(bytes + 6) != coded_texture_size)
        return CodedResult::wrong_texture_size;
    const uint8_t* palette = bytes + coded_palette_offset;
    // This pass and the block loop after it only validate, so a refusal at the last block still
    // leaves coded as it was.
    for (int e = 0; e < coded_palette_size; ++e)
        if (is_black(load_u32(palette + 4 * e)))
            return CodedResult::black_entry;
    const uint8_t* blocks = bytes + coded_blocks_offset;
    for (int b = 0; b < coded_block_count; ++b) {
        const uint8_t* block = blocks + coded_block_bytes * b;
        if (!window_in_range(block[0]))
            return CodedResult::window_out_of_range;
        // The flag is kept as a bool, so any other bits would be lost and the texture could not be
        // written back to the same bytes.
        if (block[1] != 0 && block[1] != transparent_flag)
            return CodedResult::unknown_flags;
        if (block[1] == transparent_flag && !has_index_3(load_u32(block + 2)))
            return CodedResult::transparent_mismatch;
    }

    for (int e = 0; e < coded_palette_size; ++e)
        coded.palette[e] = load_u32(palette + 4 * e);
    for (int b = 0; b < coded_block_count; ++b) {
        const uint8_t* block = blocks + coded_block_bytes * b;
        coded.blocks[b] = {block[0], block[1] == transparent_flag, load_u32(block + 2)};
    }
    return CodedResult::ok;
}

CodedResult decode_coded_texture(const CodedTexture& coded, Image& image)
{
    if (!is_256_square(image))
        return CodedResult::wrong_image_size;
    // Checking before the first pixel is written leaves the image untouched on failure, and bounds
    // the palette lookups below.
    const CodedResult checked = check_coded_texture(coded);
    if (checked != CodedResult::ok)
        return checked;
    for (int by = 0; by < coded_block_columns; ++by) {
        for (int bx = 0; bx < coded_block_columns; ++bx) {
            const CodedBlock& block = coded.blocks[by * coded_block_columns + bx];
            for (int y = 0; y < 4; ++y) {
                uint32_t* row = image_row(image, 4 * by + y) + 4 * bx;
                for (int x = 0; x < 4; ++x) {
                    // Pixel (1, 2) of the block is number 4 * 2 + 1 = 9, so its index is in bits
                    // 18 and 19.
                    const uint32_t index = (block.indices >> (2 * (4 * y + x))) & 3;
                    row[x] =
                        block.transparent && index == 3 ? 0 : coded.palette[block.window + index];
                }
            }
        }
    }
    return CodedResult::ok;
}
