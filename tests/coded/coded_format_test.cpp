// The coded texture's bytes: a hand-made texture against its golden bytes, every malformed field
// and every truncation, and the building and decoding of small hand-made results.
#include "coded/coded_texture.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Pins the coded texture's byte layout and its validity rules, all in memory. hand_made_texture
// and golden_bytes describe one and the same texture, once as fields and once as bytes, so a
// change to one needs the same change in the other. The format tests compare the two, then damage
// a copy of either and expect the matching result code with the output left alone. The build tests
// go the other way, from pixels to blocks, and decode the outcome to get the pixels back. Textures
// are compared here field by field, without relying on the serialiser under test.
bool same_texture(const CodedTexture& a, const CodedTexture& b)
{
    if (a.palette != b.palette)
        return false;
    for (int i = 0; i < coded_block_count; ++i)
        if (a.blocks[i].window != b.blocks[i].window ||
            a.blocks[i].transparent != b.blocks[i].transparent ||
            a.blocks[i].indices != b.blocks[i].indices)
            return false;
    return true;
}

// Red, green, blue and white (top byte 0xF8) at 0-3, 0x80123456 at 255, grey elsewhere.
// Block (0,0): window 0, transparent, first row indices 0 1 2 3, the other rows 3.
// Block (1,0): window 0, opaque, first row indices 3 2 1 0, the other rows 0.
// Block (0,1): window 252, opaque, every index 3. Block (63,63): window 2, opaque, index 1 at
// its bottom-right pixel, 0 elsewhere. Every other block: window 0, opaque, indices 0.
std::unique_ptr<CodedTexture> hand_made_texture()
{
    auto coded = std::make_unique<CodedTexture>();
    // An entry left at 0 would be black and make the texture invalid, so every entry gets grey
    // before the special ones are set.
    coded->palette.fill(0x00808080);
    coded->palette[0] = 0x00FF0000;
    coded->palette[1] = 0x0000FF00;
    coded->palette[2] = 0x000000FF;
    coded->palette[3] = 0xF8FFFFFF;
    coded->palette[255] = 0x80123456;
    // Pixel i of a block, counted row by row, has its index in bits 2i and 2i + 1. The low byte
    // 0xE4 is 11 10 01 00 in binary, so pixels 0 to 3 get indices 0 1 2 3; 0x1B in the next block
    // is the reverse.
    coded->blocks[0] = {0, true, 0xFFFFFFE4};
    coded->blocks[1] = {0, false, 0x0000001B};
    // Blocks are numbered row by row, 64 to a row: 64 is the first block of the second row and
    // 4095 = 63 * 64 + 63 the last one. In 0x40000000 only bit 30 is set, which gives pixel 15
    // index 1.
    coded->blocks[64] = {252, false, 0xFFFFFFFF};
    coded->blocks[4095] = {2, false, 0x40000000};
    return coded;
}

// The golden bytes of hand_made_texture, written out from the format's description.
Bytes golden_bytes()
{
    struct Span {
        size_t offset;
        Bytes bytes;
    };
    // Palette entry e starts at 8 + 4 * e and block b at 1032 + 6 * b, so the last block is at
    // 1032 + 6 * 4095 = 25602 and the data ends at 25608. A block is its window, its flags and
    // four index bytes, lowest first.
    const Span spans[] = {
        {0, {'P', 'L', 'T', 'C', 0x01, 0x00, 0x00, 0x01}},      // magic, version 1, size 256
        {8, {0x00, 0x00, 0xFF, 0x00}},                          // entry 0: blue green red top
        {12, {0x00, 0xFF, 0x00, 0x00}},                         // entry 1
        {16, {0xFF, 0x00, 0x00, 0x00}},                         // entry 2
        {20, {0xFF, 0xFF, 0xFF, 0xF8}},                         // entry 3
        {1028, {0x56, 0x34, 0x12, 0x80}},                       // entry 255
        {1032, {0x00, 0x01, 0xE4, 0xFF, 0xFF, 0xFF}},           // block (0,0)
        {1038, {0x00, 0x00, 0x1B, 0x00, 0x00, 0x00}},           // block (1,0)
        {1032 + 6 * 64, {0xFC, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},  // block (0,1)
        {25602, {0x02, 0x00, 0x00, 0x00, 0x00, 0x40}},          // block (63,63), the last
    };
    Bytes bytes(25608, 0);  // blocks not listed: window 0, opaque, indices 0
    // Entries 4 to 254 are the grey 0x00808080 in little-endian order; entries 0 to 3 and 255 come
    // from the spans.
    for (size_t e = 4; e < 255; ++e) {
        const uint8_t grey[4] = {0x80, 0x80, 0x80, 0x00};
        std::memcpy(&bytes[8 + 4 * e], grey, 4);
    }
    for (const Span& span : spans)
        std::memcpy(&bytes[span.offset], span.bytes.data(), span.bytes.size());
    return bytes;
}

TEST(CodedFormat, HandMadeTextureHasTheGoldenBytes)
{
    // This must hold before the comparison below, which walks the whole array and takes no end for
    // golden: a larger format would read past it.
    ASSERT_EQ(coded_file_bytes, 25608u);
    auto coded = hand_made_texture();
    std::array<uint8_t, coded_file_bytes> bytes;
    coded_texture_bytes(*coded, bytes);
    const Bytes golden = golden_bytes();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), golden.begin()));

    auto parsed = std::make_unique<CodedTexture>();
    ASSERT_EQ(parse_coded_texture(golden.data(), golden.size(), *parsed), CodedResult::ok);
    EXPECT_TRUE(same_texture(*parsed, *coded));
}

TEST(CodedFormat, DecodesBlocksInRowOrderWithTheIndicesOfEachPixel)
{
    const Bytes golden = golden_bytes();
    auto coded = std::make_unique<CodedTexture>();
    ASSERT_EQ(parse_coded_texture(golden.data(), golden.size(), *coded), CodedResult::ok);
    auto image = create_image(256, 256);
    ASSERT_TRUE(image);
    ASSERT_EQ(decode_coded_texture(*coded, *image), CodedResult::ok);
    struct Pixel {
        int x, y;
        uint32_t value;
    };
    // Index 3 gives 0 in the transparent block (0,0), as at (3,0), but palette entry 3 in the
    // opaque block (1,0), as at (4,0). Pixel (0,4) is window 252 plus index 3, entry 255. At
    // (255,255) window 2 plus index 1 gives entry 3, while its neighbours show entry 2.
    const Pixel pixels[] = {
        {0, 0, 0x00FF0000},
        {1, 0, 0x0000FF00},
        {2, 0, 0x000000FF},
        {3, 0, 0},
        {0, 1, 0},
        {3, 3, 0},
        {4, 0, 0xF8FFFFFF},
        {5, 0, 0x000000FF},
        {6, 0, 0x0000FF00},
        {7, 0, 0x00FF0000},
        {4, 1, 0x00FF0000},
        {7, 3, 0x00FF0000},
        {0, 4, 0x80123456},
        {3, 7, 0x80123456},
        {4, 4, 0x00FF0000},
        {252, 252, 0x000000FF},
        {254, 255, 0x000000FF},
        {255, 254, 0x000000FF},
        {255, 255, 0xF8FFFFFF},
    };
    for (const Pixel& p : pixels)
        EXPECT_EQ(image_row(*image, p.y)[p.x], p.value) << p.x << "," << p.y;
}

TEST(CodedFormat, RejectsEachMalformedField)
{
    struct Case {
        const char* what;
        size_t offset;
        Bytes bytes;
        CodedResult expected;
    };
    // Block 2 is one of the plain blocks, opaque with all indices 0, so setting its transparent
    // flag alone already breaks the rule that such a block contains an index 3. The last block,
    // with a single index 1, breaks it in the same way.
    const size_t block_0 = 1032, block_2 = 1032 + 12, block_last = 25602;
    // Two-byte fields are little-endian: {0xFF, 0x00} is size 255 and {0x00, 0x02} is 512. A black
    // entry is judged without its top byte, so 0xFF000000 is refused too.
    const Case cases[] = {
        {"magic first byte", 0, {'p'}, CodedResult::wrong_magic},
        {"magic last byte", 3, {'D'}, CodedResult::wrong_magic},
        {"version 0", 4, {0x00}, CodedResult::wrong_version},
        {"version 2", 4, {0x02}, CodedResult::wrong_version},
        {"version high byte", 5, {0x01}, CodedResult::wrong_version},
        {"size 0", 6, {0x00, 0x00}, CodedResult::wrong_texture_size},
        {"size 255", 6, {0xFF, 0x00}, CodedResult::wrong_texture_size},
        {"size 512", 6, {0x00, 0x02}, CodedResult::wrong_texture_size},
        {"entry 0 black", 8, {0x00, 0x00, 0x00, 0x00}, CodedResult::black_entry},
        {"entry 255 black, top byte set", 1028, {0x00, 0x00, 0x00, 0xFF}, CodedResult::black_entry},
        {"odd window", block_0, {0x01}, CodedResult::window_out_of_range},
        {"window 254", block_0, {0xFE}, CodedResult::window_out_of_range},
        {"window 255 in the last block", block_last, {0xFF}, CodedResult::window_out_of_range},
        {"flags 2", block_0 + 1, {0x02}, CodedResult::unknown_flags},
        {"flags 0xFF", block_0 + 1, {0xFF}, CodedResult::unknown_flags},
        {"flags 0x81 in the last block", block_last + 1, {0x81}, CodedResult::unknown_flags},
        {"transparent, indices all 0", block_2 + 1, {0x01}, CodedResult::transparent_mismatch},
        {"transparent, index 1 only", block_last + 1, {0x01}, CodedResult::transparent_mismatch},
        {"transparent, indices 2",
         block_2,
         {0x00, 0x01, 0xAA, 0xAA, 0xAA, 0xAA},
         CodedResult::transparent_mismatch},
        // The first fault in file order is the one reported.
        {"version before a black entry",
         4,
         {0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
         CodedResult::wrong_version},
    };
    const Bytes golden = golden_bytes();
    for (const Case& c : cases) {
        // Each case damages its own copy of the golden bytes, so faults do not add up from one
        // case to the next.
        Bytes bytes = golden;
        std::memcpy(&bytes[c.offset], c.bytes.data(), c.bytes.size());
        // The output starts as the valid texture, so a parser that cleared it or stored the
        // damaged field before refusing would be noticed.
        auto coded = hand_made_texture();
        EXPECT_EQ(parse_coded_texture(bytes.data(), bytes.size(), *coded), c.expected) << c.what;
        EXPECT_TRUE(same_texture(*coded, *hand_made_texture())) << c.what << ": written on failure";
    }

    // A transparent block needs only one index 3, anywhere among its 16.
    for (int i = 0; i < 16; ++i) {
        Bytes bytes = golden;
        bytes[block_2 + 1] = 0x01;
        // The index bytes follow the window and flags, four pixels to a byte. For i = 6 this sets
        // byte 1 of the four to 3 << 4 = 0x30, and the other indices stay 0.
        bytes[block_2 + 2 + i / 4] = uint8_t(3 << (2 * (i % 4)));
        auto coded = std::make_unique<CodedTexture>();
        EXPECT_EQ(parse_coded_texture(bytes.data(), bytes.size(), *coded), CodedResult::ok) << i;
    }
}

TEST(CodedFormat, RejectsEveryTruncationAndAnyExtraByte)
{
    const Bytes golden = golden_bytes();
    auto coded = hand_made_texture();
    // The golden bytes have grey at entry 100, so even copying the palette in before the length
    // check would wipe the marker out.
    coded->palette[100] = 0x00ABCDEF;  // a marker that a failed parse must leave alone
    // Lengths 0 to 25607 are all tried. At length 0 the vector's data() may be null, so the parser
    // has to judge the size before it touches the bytes.
    for (size_t length = 0; length < golden.size(); ++length) {
        // Exactly as long as the truncated file, so that reading past it is caught under ASan.
        const Bytes cut(golden.begin(), golden.begin() + ptrdiff_t(length));
        ASSERT_EQ(parse_coded_texture(cut.data(), cut.size(), *coded), CodedResult::wrong_length)
            << length;
    }
    for (size_t extra : {1, 2, 1000}) {
        Bytes longer = golden;
        longer.resize(golden.size() + extra, 0);
        EXPECT_EQ(parse_coded_texture(longer.data(), longer.size(), *coded),
                  CodedResult::wrong_length)
            << extra;
    }
    EXPECT_EQ(coded->palette[100], 0x00ABCDEFu);
}

TEST(CodedFormat, CheckAndDecodeRefuseAnInvalidTextureInMemory)
{
    struct Case {
        const char* what;
        void (*spoil)(CodedTexture&);
        CodedResult expected;
    };
    // Window 253 fails for being odd. Window 254 is even, but its fourth entry would be 257, past
    // the last entry 255; 252 is the highest window that fits. The last case sets the flag on a
    // block whose indices are 0 and one 1.
    const Case cases[] = {
        {"black entry", [](CodedTexture& c) { c.palette[7] = 0xFF000000; },
         CodedResult::black_entry},
        {"window 253", [](CodedTexture& c) { c.blocks[9].window = 253; },
         CodedResult::window_out_of_range},
        {"window 254", [](CodedTexture& c) { c.blocks[4095].window = 254; },
         CodedResult::window_out_of_range},
        {"transparent without index 3", [](CodedTexture& c) { c.blocks[4095].transparent = true; },
         CodedResult::transparent_mismatch},
    };
    // One image serves all the cases, since a refused decode must leave it as created; pixel 0 is
    // the sample that shows it.
    auto image = create_image(256, 256);
    ASSERT_TRUE(image);
    for (const Case& c : cases) {
        auto coded = hand_made_texture();
        c.spoil(*coded);
        EXPECT_EQ(check_coded_texture(*coded), c.expected) << c.what;
        EXPECT_EQ(decode_coded_texture(*coded, *image), c.expected) << c.what;
        EXPECT_EQ(image->pixels[0], image_fill_colour) << c.what << ": image written";
    }
    auto coded = hand_made_texture();
    EXPECT_EQ(check_coded_texture(*coded), CodedResult::ok);
    // The texture is valid here, so the image's height is the only reason to refuse.
    auto small = create_image(256, 128);
    ASSERT_TRUE(small);
    EXPECT_EQ(decode_coded_texture(*coded, *small), CodedResult::wrong_image_size);
    EXPECT_EQ(small->pixels[0], image_fill_colour);
}

// A result image of palette entry 0 everywhere, with block (1, 2) set to the given pixels.
std::optional<Image> result_with_block(const std::array<uint32_t, coded_palette_size>& palette,
                                       const uint32_t (&block)[16])
{
    // An empty result is passed on for the caller to assert on.
    auto image = create_image(256, 256);
    if (!image)
        return image;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            image_row(*image, y)[x] = palette[0];
    // Block (1,2) covers columns 4 to 7 and rows 8 to 11; i = 6 lands at column 6, row 9.
    for (int i = 0; i < 16; ++i)
        image_row(*image, 8 + i / 4)[4 + i % 4] = block[i];
    return image;
}

TEST(BuildCodedTexture, ChoosesTheLowestWindowAndIndexThatGiveTheBlock)
{
    std::array<uint32_t, coded_palette_size> palette;
    // The constant 0x00100000 keeps entry 0 from being black, and e in the low byte makes the
    // entries differ. The doubles set below are then the only colours that occur twice.
    for (int e = 0; e < coded_palette_size; ++e)
        palette[e] = 0x01000000u * uint32_t(e) | 0x00100000u | uint32_t(e);  // all different
    const uint32_t c = 0x00C0C0C0, d = 0x00D0D0D0;
    palette[5] = c;
    palette[9] = c;
    palette[12] = d;
    palette[14] = d;
    const uint32_t p10 = palette[10], p11 = palette[11], p200 = palette[200];
    struct Case {
        const char* what;
        uint32_t pixels[16];
        CodedResult expected;
        int window;
        bool transparent;
        uint32_t indices;
    };
    // An opaque block can use entries w to w + 3 of an even window w; one with zero pixels gives
    // up index 3 for them and keeps w to w + 2. Colour c at entry 5 therefore fits window 2 as
    // index 3, but beside a zero pixel the first fit is window 4 with index 1. In 0x55555557 pixel
    // 0 is 3 and the others are 1. For the refused cases the last three values are not looked at.
    const Case cases[] = {
        {"colour at 5 and 9: window 2, index 3",
         {c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c},
         CodedResult::ok,
         2,
         false,
         0xFFFFFFFF},
        {"with a zero pixel only w..w+2 count: window 4, index 1",
         {0, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c},
         CodedResult::ok,
         4,
         true,
         0x55555557},
        {"colour at 12 and 14: window 10, index 2",
         {d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d},
         CodedResult::ok,
         10,
         false,
         0xAAAAAAAA},
        {"all transparent: window 0", {}, CodedResult::ok, 0, true, 0xFFFFFFFF},
        {"entries 9 and 10 with zero pixels: window 8",
         {c, p10, p10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, c},
         CodedResult::ok,
         8,
         true,
         0x7FFFFFE9},
        {"colours of far windows",
         {c, p200, c, c, c, c, c, c, c, c, c, c, c, c, c, c},
         CodedResult::not_reproducible,
         0,
         false,
         0},
        {"a colour not in the palette",
         {c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, 0x00C0C0C8},
         CodedResult::not_reproducible,
         0,
         false,
         0},
        {"black with a top byte is no palette colour",
         {c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, 0xF8000000},
         CodedResult::not_reproducible,
         0,
         false,
         0},
        {"entry 11 at index 3 needs an opaque block",
         {p11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, palette[8]},
         CodedResult::not_reproducible,
         0,
         false,
         0},
    };
    for (const Case& k : cases) {
        auto result = result_with_block(palette, k.pixels);
        ASSERT_TRUE(result);
        auto coded = std::make_unique<CodedTexture>();
        ASSERT_EQ(build_coded_texture(palette, *result, *coded), k.expected) << k.what;
        if (k.expected != CodedResult::ok)
            continue;
        // Row 2, column 1 of the 64 blocks in a row: the block result_with_block filled.
        const CodedBlock& block = coded->blocks[2 * 64 + 1];
        EXPECT_EQ(block.window, k.window) << k.what;
        EXPECT_EQ(block.transparent, k.transparent) << k.what;
        EXPECT_EQ(block.indices, k.indices) << k.what;
        EXPECT_EQ(coded->blocks[2 * 64].window, 0) << k.what;  // the background: entry 0
        auto decoded = create_image(256, 256);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decode_coded_texture(*coded, *decoded), CodedResult::ok) << k.what;
        // The chosen window and indices must also reproduce the picture, zero pixels included, bit
        // for bit over all 262144 bytes.
        EXPECT_EQ(std::memcmp(decoded->pixels, result->pixels, 256 * 256 * 4), 0) << k.what;
    }
}

TEST(BuildCodedTexture, RefusesABlackEntryAndAnImageOfAnotherSize)
{
    std::array<uint32_t, coded_palette_size> palette;
    palette.fill(0x00080808);
    auto result = create_image(256, 256);
    ASSERT_TRUE(result);
    for (int i = 0; i < 256 * 256; ++i)
        result->pixels[i] = palette[0];
    auto coded = std::make_unique<CodedTexture>();
    // This success is the baseline: each refusal below changes just the image or just the palette.
    EXPECT_EQ(build_coded_texture(palette, *result, *coded), CodedResult::ok);

    // 252 still divides into whole 4 x 4 blocks, so the refusal has to come from comparing the
    // size with 256.
    auto narrow = create_image(252, 256);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(build_coded_texture(palette, *narrow, *coded), CodedResult::wrong_image_size);
    EXPECT_EQ(build_coded_texture(palette, Image{}, *coded), CodedResult::wrong_image_size);
    // Black counts whatever the top byte, and although entry 0 already gives every pixel of this
    // image, the unused entry 130 still makes the palette invalid.
    palette[130] = 0x77000000;
    EXPECT_EQ(build_coded_texture(palette, *result, *coded), CodedResult::black_entry);
}

TEST(CodedResultText, EveryCodeHasAText)
{
    // The loop counts from ok to not_reproducible, so these must stay the first and last codes of
    // the enum; a code added after not_reproducible would not be reached.
    for (int r = int(CodedResult::ok); r <= int(CodedResult::not_reproducible); ++r)
        EXPECT_STRNE(coded_result_text(CodedResult(r)), "unknown result") << r;
}

}  // namespace
