// Textures in the formats people keep them in: a file read by what it holds (BMP, PNG, TGA or
// JPEG), and results written as PNG.
//
// PNG is read and written through libspng, TGA read through stb_image, JPEG through
// libjpeg-turbo; this is the thin glue
// that gives each the same Image and the same contract as read_bmp: the file's top-left part
// lands in the image's top-left part, pixels outside it keep what they held, and every size the
// file claims is checked against limits before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/image.h"

enum class PictureFormat { unknown, bmp, png, tga, jpeg };

// What a read gives besides the pixels.
struct PictureRead {
    // ok, or why the file could not be read: the BMP reader's reasons, and for PNG, TGA and JPEG
    // also png_invalid, png_bad_signature, interlaced_too_large, tga_unsupported, too_large,
    // colour_map_beyond_file, colour_index_beyond_map, jpeg_invalid, jpeg_colour_space and
    // jpeg_arithmetic.
    ImageResult error = ImageResult::ok;
    PictureFormat format = PictureFormat::unknown;
    // With png_invalid: libspng's error code; with jpeg_invalid: libjpeg's message code.
    int library_error = 0;
    // The picture's size as its header gives it, also when its data then fails; 0 when the read
    // failed before or in the header.
    int64_t width = 0;
    int64_t height = 0;
};

// The reason of a failed read in a few words: image_result_text's, with libspng's own text
// after it for png_invalid ("not a valid PNG file: invalid chunk checksum") and libjpeg's for
// jpeg_invalid ("not a valid JPEG file: Corrupt JPEG data: bad Huffman code").
std::string picture_error_text(const PictureRead& read);

// The largest PNG width and height read (a larger header is too_large). Only a strip of the
// top 256 rows is ever kept, so a picture of the largest size costs what that strip costs.
inline constexpr uint32_t png_max_side = 65536;
// The most pixels (width times height) of an interlaced PNG read. Its seven passes each cover
// every row, so all of it is decoded whatever is kept; above this, about two seconds of decoding
// at the slowest (1-bit grey), the file is refused as interlaced_too_large.
inline constexpr uint64_t png_max_interlaced_pixels = uint64_t(1) << 27;
// The largest TGA width and height read: stb_image decodes the whole picture at once.
inline constexpr int tga_max_side = 8192;
// The largest JPEG width and height read. Rows are decoded one at a time, but a progressive
// file is held whole as coefficients (128 bytes per 8x8 block of each component, a 4:2:0 file
// 3 bytes a pixel): a file whose blocks need more than the limit below is too_large. An
// 8192x8192 progressive file of any subsampling fits.
inline constexpr uint32_t jpeg_max_side = 32768;
inline constexpr int64_t jpeg_max_coefficient_bytes = int64_t(512) << 20;

struct PictureReadOptions {
    // False: the file is read exactly as read_bmp reads it, whatever it holds (the run without
    // arguments). True: it is read by its signature as BMP, PNG, TGA or JPEG.
    bool any_format = false;
    // As in BmpReadOptions: asked before any pixel is decoded and then now and again while a
    // PNG is decoded; true ends the read with cancelled.
    std::function<bool()> stop_requested;
    // With any_format: a picture whose size is not the image's is read whole and scaled to fit
    // the image (fit_picture) instead of having its top-left part kept. The whole picture is
    // held while it is read: too_large when its rows would take more than 2^31 bytes (a square
    // of about 23170). BMP raw dumps, which tell no size, are read as without it.
    bool resize = false;
};

// Reads the named file into the existing image, as read_bmp does for BMP files. With
// any_format, the signature chooses: "\x89PNG\r\n\x1a\n" a PNG, "BM" (and the raw dumps read_bmp
// reads, first byte 0xFE or 0xFD) a BMP, 0xFF 0xD8 0xFF a JPEG, an 18-byte header of a TGA kind
// we read a TGA; any other content is unknown_format (an empty file empty_file), but a first
// byte 0x89 is read as a PNG all the same: one whose signature is damaged is png_bad_signature
// (cut short in it, header_too_short), from a file as from memory. A TGA may begin with 0xFE or
// 0xFD (an image id of 254 or 253 bytes): such a file is a TGA when its whole header is one the
// TGA reader takes for the file's length, unless the file is exactly as long as the dump its
// first bytes would describe.
//
// Pixels: PNG files of every colour type and bit depth, interlaced or not, and TGA files
// (true-colour, colour-mapped from map entry 0, and grey; uncompressed or run-length; 8, 15, 16,
// 24 and 32 bits; any origin, right-to-left included) are decoded to 8-bit channels as stored
// (no gamma or colour management; 16-bit samples keep their high byte; a palette's tRNS gives
// alpha). Then a pixel whose alpha is below 128 becomes 0x00000000, the transparent black of
// the search, and every other pixel is its colour with alpha 0xFF. A 32-bit TGA whose
// descriptor gives no alpha bits is opaque. BMP files keep read_bmp's pixels, alpha included.
//
// PNG limits: width and height up to png_max_side, and width * height up to
// png_max_interlaced_pixels for an interlaced picture; CRC errors in critical chunks fail the
// read. Only IHDR, PLTE, tRNS, IDAT and IEND (and unknown critical chunks, which fail the read)
// are read: every other ancillary chunk (text, ICC profile, Exif, ...) is skipped unread, so
// however many there are, however long they claim or inflate to be, they cost no memory and no
// decoding (a length past the end of the file ends the read as pixel_data_ends_early). A picture
// is decoded row by row and only its first 256 pixels of its top 256 rows are kept; rows below
// are not decoded unless the picture is interlaced (whose passes all cover every row). A picture
// decoded to its last row is also read to its end (the last CRC, IEND and IEND's CRC), so a file
// cut after its pixel data fails too (pixel_data_ends_early), from a file as from memory. TGA
// limits: width and height up to tga_max_side, the colour map and pixel data whole in the file
// (stb_image would read missing bytes as zeros), and every colour index of the part read within
// the map (colour_index_beyond_map; stb_image would take entry 0).
//
// JPEG: baseline, extended and progressive Huffman-coded files, of every chroma subsampling,
// greyscale, YCbCr or RGB, decoded as libjpeg-turbo decodes by default (accurate integer DCT,
// smooth upsampling), every pixel opaque. Refused before any pixel is decoded: CMYK, YCCK and
// other component sets (jpeg_colour_space), arithmetic coding (jpeg_arithmetic), sides above
// jpeg_max_side or coefficients above jpeg_max_coefficient_bytes (too_large), and a file with
// fewer bits than its header's blocks, each of which costs at least one (pixel_data_ends_early).
// Every row is decoded, also below the image, and the file read to its end marker: a file cut
// short gives pixel_data_ends_early, also a progressive one missing a component's first scan;
// any warning of the library (corrupt data, more than 500 scans) gives jpeg_invalid, as does
// every error.
//
// Returns the read with error ok, or the reason it failed. After a failure in or before the
// header the image is unchanged; a PNG whose data fails part-way keeps the rows decoded before.
PictureRead read_picture(const std::string& file_name, Image& image,
                         const PictureReadOptions& options = {});

// The size a picture of width x height is scaled to by fit_picture into a side x side image:
// its aspect kept, its longer side the image's, its shorter side rounded and at least 1.
struct FittedSize {
    int width = 0;
    int height = 0;
};
FittedSize fitted_size(int64_t width, int64_t height, int side);

// Scales the picture into the top-left of the image at fitted_size (the image's own pixels
// elsewhere stay), through stb_image_resize: in linear light (the 8-bit channels taken as
// sRGB), weighted by alpha so that transparent pixels lend no black to their neighbours, with
// the Mitchell-Netravali filter (B = C = 1/3) to shrink and Catmull-Rom to enlarge, edges
// clamped. First every pixel of the picture that the coding takes as transparent (alpha 0, or
// its 24 colour bits 0) becomes 0x00000000 in place; at the end, as every reader does, alpha
// below 128 is transparent black and every other pixel opaque. False (image unchanged) when
// stb_image_resize finds no memory.
//   picture, image: images with storage; image square
bool fit_picture(Image& picture, Image& image);

// The same for a PNG, TGA or JPEG file already in memory (size bytes from bytes; no stop
// request, no change check). The fuzz targets and tests use it.
PictureRead read_png_bytes(const uint8_t* bytes, size_t size, Image& image);
PictureRead read_tga_bytes(const uint8_t* bytes, size_t size, Image& image);
PictureRead read_jpeg_bytes(const uint8_t* bytes, size_t size, Image& image);

// True when the name's text after its last "." is "jpg" or "jpeg" in any case.
bool has_jpeg_extension(const std::string& name);

// True when the name's text after its last "." is "png" in any case.
bool has_png_extension(const std::string& name);

// What a PNG keeps of a pixel's alpha.
enum class PngAlpha {
    dropped,  // every pixel opaque: an RGB file, as write_bmp's BMP
    // A pixel whose 24 colour bits are 0 is the coding's transparent black (no palette colour is
    // black): when the image holds one, the file is RGBA with alpha 0 at every such pixel (its
    // colour 0) and 255 elsewhere; an image without one is the RGB file of `dropped`.
    black_transparent,
};

// The image as an 8-bit RGB (or, as alpha says, RGBA) PNG: no interlace, filter chosen per row
// by libspng, zlib level 9, no ancillary chunks, so the same image gives the same bytes on every
// run. False when libspng fails. Pixels of an image without storage: none (a picture of size 0
// cannot be written as PNG).
bool encode_png(const Image& image, std::vector<uint8_t>& png, PngAlpha alpha = PngAlpha::dropped);

// The same at another zlib level, 1 (fastest) to 9: for pictures made in passing, where a few
// per cent of size matter less than the time (level 9 takes 5 to 10 times as long as 6).
bool encode_png_at_level(const Image& image, int level, std::vector<uint8_t>& png,
                         PngAlpha alpha = PngAlpha::dropped);

// The image as an 8-bit palette PNG, its entries the colours in order of first appearance
// (alpha dropped), at the zlib level given: for a texture's result about a third smaller than
// the RGB form (a flat picture pays a few bytes for its palette chunk). False when the image
// holds more than 256 colours (or libspng fails); png is then empty.
bool encode_png_with_palette(const Image& image, int level, std::vector<uint8_t>& png);

// Writes encode_png's bytes to the named file, all or nothing as write_file_atomically
// (atomic_file.h) does, and reports as it does; write_failed when the image cannot be encoded.
WriteResult write_png(const std::string& file_name, const Image& image,
                      PngAlpha alpha = PngAlpha::dropped);
