// Loading a texture into a job: its source read and quantised, its images and the fast
// fitting's tables made, and its start palette drawn.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "image/image.h"
#include "image/picture.h"
#include "optimiser/texture_job.h"
#include "platform/random.h"

// Loads the texture at path into the job, on the thread whose generator serves the palette.
// The job's images and fitting tables are created by its first load and reused afterwards.
//
// On success: name is the part of path after its last "/" (a backslash is part of a name),
// source holds the file over a 0xFFFF00FF fill (so uncovered pixels never keep an earlier
// texture's), quantised to multiples of 8; the palette is 256 random colours on that grid (512
// draws from rng, never black), every window counts as changed, the block cache is cleared and the
// statistics are reset and state is running. display_pending, iteration_seconds and thread keep
// what they held.
//
// Returns false, changing nothing the display shows and drawing nothing, when the path is not
// a readable file or read_bmp does not read it completely; false also when an image or the
// fitting tables cannot be created, and when stop_requested (asked as read_bmp asks it, on the
// loading thread) returned true: a load given up for a stop. With failure given, a false return
// leaves the reason there: cannot_open, out_of_memory, or what read_bmp returned (cancelled for
// the stop).
bool load_job(TextureJob& job, const std::string& path, Rng& rng,
              const std::function<bool()>& stop_requested = {}, ImageResult* failure = nullptr);

// The same load, except that the start palette is drawn from a generator of the texture's own:
// its state starts at content_seed(source), so the start, and with it the whole search, depends
// on the texture's pixels alone, not on what was loaded before it.
bool load_job_seeded_by_content(TextureJob& job, const std::string& path,
                                const std::function<bool()>& stop_requested = {},
                                ImageResult* failure = nullptr);

// Both loads with the file read as read_picture reads it under read_options (the BMP reader
// alone unless any_format), and, when read is given, what the read gave: its format, the
// picture's size and, after a failure, the reason (out_of_memory when an image or the tables
// cannot be created; for a path that is not a readable file, cannot_open, or with any_format
// read_picture's cannot_open or not_a_regular_file).
bool load_job(TextureJob& job, const std::string& path, Rng& rng,
              const PictureReadOptions& read_options, PictureRead* read = nullptr);
bool load_job_seeded_by_content(TextureJob& job, const std::string& path,
                                const PictureReadOptions& read_options,
                                PictureRead* read = nullptr);

// The 32-bit FNV-1a hash (offset basis 2166136261, prime 16777619) of a quantised 256x256
// source: for every pixel in row order, top row first, its blue, green and red bytes in that
// order. The alpha byte is left out, as the search never looks at it.
uint32_t content_seed(const Image& source);

// The byte quantisation of a load: to the nearest multiple of 8, halves up, 252-255 to 248.
inline uint8_t quantise_byte(uint8_t b)
{
    int q = b + (b & 7);
    return uint8_t((q > 255 ? 255 : q) & ~7);
}
