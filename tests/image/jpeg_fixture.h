// JPEG test files made by libjpeg's encoder: every subsampling, progressive or not, greyscale,
// RGB, CMYK and YCCK, arithmetic coding, from a picture of smooth gradients with one edge.
#pragma once

#include "image/bmp_fixture.h"

// jpeglib.h needs stdio's FILE declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace jpeg_fixture {

using fixture::Bytes;

// How a test file is made.
struct JpegRecipe {
    const char* name;
    int width = 40;
    int height = 24;
    J_COLOR_SPACE input = JCS_RGB;  // what the samples are: JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
    J_COLOR_SPACE stored = JCS_YCbCr;
    int h_luma = 2, v_luma = 2;  // the first component's sampling factors (the others 1x1)
    bool progressive = false;
    bool arithmetic = false;
    int restart_rows = 0;
    int quality = 90;
};

// A triangle wave: rises 0 to 255 and falls back, without a jump.
inline int triangle(int t)
{
    t %= 512;
    return t < 256 ? t : 511 - t;
}

inline uint8_t sample(int x, int y, int channel)
{
    // Smooth gradients with one edge, so subsampling and the DCT both have something to do.
    const int edge = x > 17 ? 60 : 0;
    switch (channel) {
    case 0: return uint8_t(triangle(x * 3 + y * 2) * 3 / 4 + edge);
    case 1: return uint8_t(triangle(y * 4 + x + 100));
    case 2: return uint8_t(triangle(x * 2 + y * 5 + 40) * 3 / 4 + edge);
    default: return uint8_t(triangle(x * 11 + 3));
    }
}

inline Bytes encode_jpeg(const JpegRecipe& recipe)
{
    jpeg_compress_struct encoder{};
    jpeg_error_mgr errors{};
    encoder.err = jpeg_std_error(&errors);  // an encoder error ends the test program
    jpeg_create_compress(&encoder);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&encoder, &out, &size);
    encoder.image_width = JDIMENSION(recipe.width);
    encoder.image_height = JDIMENSION(recipe.height);
    encoder.in_color_space = recipe.input;
    encoder.input_components = recipe.input == JCS_GRAYSCALE ? 1 : recipe.input == JCS_CMYK ? 4 : 3;
    jpeg_set_defaults(&encoder);
    jpeg_set_colorspace(&encoder, recipe.stored);
    jpeg_set_quality(&encoder, recipe.quality, TRUE);
    encoder.comp_info[0].h_samp_factor = recipe.h_luma;
    encoder.comp_info[0].v_samp_factor = recipe.v_luma;
    for (int c = 1; c < encoder.num_components; ++c)
        encoder.comp_info[c].h_samp_factor = encoder.comp_info[c].v_samp_factor = 1;
    if (recipe.progressive)
        jpeg_simple_progression(&encoder);
    encoder.arith_code = recipe.arithmetic ? TRUE : FALSE;
    encoder.restart_in_rows = recipe.restart_rows;
    jpeg_start_compress(&encoder, TRUE);
    std::vector<uint8_t> row(size_t(recipe.width) * size_t(encoder.input_components));
    while (encoder.next_scanline < encoder.image_height) {
        const int y = int(encoder.next_scanline);
        for (int x = 0; x < recipe.width; ++x)
            for (int c = 0; c < encoder.input_components; ++c)
                row[size_t(x * encoder.input_components + c)] = sample(x, y, c);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&encoder, rows, 1);
    }
    jpeg_finish_compress(&encoder);
    jpeg_destroy_compress(&encoder);
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

}  // namespace jpeg_fixture
