// The plain fitting: the coding rules written out the straightforward way. It is the oracle the
// fast fitting (fast/fitting_fast.h) is held to, slot for slot and pixel for pixel, and what the
// front (fitting.h) falls back on when the fast fitting's tables cannot be made.
//
// Arguments, wherever they appear below (checked by assert in debug builds):
// - w: a window, even, 0 to 252 (valid_window).
// - bx, by: block column and row, 0 to 63 (valid_block).
// - job: source and result 256x256 images (as load_job makes them).
//
// The job's block cache keeps each block's window and error, so a trial that changed a few
// entries re-tries only the windows holding them (a window is changed when change_count differs
// from accepted_count for any of its four entries).
#pragma once

#include <cstdint>

#include "optimiser/coding.h"
#include "optimiser/texture_job.h"

// True when any of entries w..w+3 changed since the counters were last accepted.
bool window_changed(const TextureJob& job, int w);

// The colour coding pixel under window w: 0 for a transparent pixel of a transparent block,
// otherwise the nearest candidate entry (lowest index on equal distance), all 32 bits as stored.
uint32_t nearest_colour(uint32_t pixel, const TextureJob& job, int w, bool transparent_block);

// The block's error under window w, 0 to 12,240.
int window_error(const TextureJob& job, int bx, int by, int w, bool transparent_block);

// fit_block and encode_blocks (fitting.h), the plain way.
int fit_block_plain(TextureJob& job, int bx, int by, bool& transparent_block);
void encode_blocks_plain(TextureJob& job);
