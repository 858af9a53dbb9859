// The batch report: one HTML page over every texture of a run, worst first, that opens from a
// file:// address with no network, and carries its data as JSON for scripts.
//
// The page is self-contained: each texture's pictures are PNG data URIs inside it, so it can be
// moved, mailed or archived as one file, and since data URIs never taint a canvas the page
// computes the difference at any gain, and every pixel's values, from the pictures themselves.
// Nothing is decoded until a texture's row comes into view, so a page of 1,000 textures opens
// as fast as its table can be drawn. The page's own HTML, style and script are the template
// report_page.html, built into the program.
//
// Depends on src/image and src/coded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coded/coded_texture.h"
#include "image/image.h"

// One texture written, as the page shows it.
struct ReportTexture {
    std::string source;  // the source's path, as its result line gives it
    std::string result;  // the result's path
    // What the table calls it: its path below the folder given (with -r, the sub-folders and
    // the file name); "" for the file name of source.
    std::string name;
    // The picture's size as read (0 when unknown, as for a raw dump), and the part of the
    // 256x256 it covers: its own size clipped to 256 (with --resize, scaled to fit), or the
    // whole 256x256 when unknown.
    int64_t picture_width = 0;
    int64_t picture_height = 0;
    int width = coded_texture_size;
    int height = coded_texture_size;
    int64_t error = 0;  // the search's final error over the whole 256x256, as the result line
    // Over the covered part, against the quantised source the error is measured on; infinite
    // when the result equals it there.
    double psnr = 0;
    int effort = 0;  // --effort, 0 for the search that stops by itself
    int64_t trials = 0;
    double seconds = 0;
    // PNG files of the covered part of the quantised source and of the result.
    std::vector<uint8_t> source_png;
    std::vector<uint8_t> result_png;
    std::array<uint32_t, coded_palette_size> palette{};
    // Per block (by * 64 + bx) its window start, plus 1 for a transparent block; empty when the
    // result could not be coded again from the palette.
    std::vector<uint8_t> windows;
};

// A texture that failed, and why ("cannot load: unsupported bit count").
struct ReportFailure {
    std::string path;
    std::string reason;
};

// Everything the page tells of a run.
struct ReportRun {
    std::vector<ReportTexture> textures;  // in the order written; the page sorts them
    std::vector<ReportFailure> failures;
    bool stopped = false;     // the run was stopped before its end
    size_t not_finished = 0;  // textures a stop left unfinished or untouched
    size_t skipped = 0;       // earlier results and textures left as up to date
    double seconds = 0;       // the whole run
    std::string title;        // the page's title, e.g. the folders of the run
};

// The PSNR in decibels, 10 log10(255^2 / MSE), of result against source over their top-left
// width x height pixels, the mean squared error taken over red, green and blue (alpha plays no
// part); +infinity when they are equal there.
//   source, result: images with storage of at least width x height
//   width, height: 1 or more
double covered_psnr(const Image& source, const Image& result, int width, int height);

// The record of one texture: its pictures (the covered part of each), the PSNR over that part
// and the block windows that code result with palette (build_coded_texture). Every field but
// those is left as given in `texture`, whose width and height say the covered part. Nothing
// when a picture cannot be encoded or memory runs out.
//   source, result: 256x256 images with storage
std::optional<ReportTexture>
make_report_texture(ReportTexture texture, const Image& source, const Image& result,
                    const std::array<uint32_t, coded_palette_size>& palette);

// Writes the page, all or nothing, as write_file_atomically does, and reports as it does.
WriteResult write_report(const std::string& file_name, const ReportRun& run);

// The page's text, as write_report writes it.
std::string report_page(const ReportRun& run);
