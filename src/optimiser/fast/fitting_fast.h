// The fast fitting: the plain fitting's results (fitting_plain.h), slot for slot and pixel for
// pixel, for a small fraction of the work. Its tables live in the job (job.fitting_cache); how
// they are kept is the wing's own business (cache.h), and this header is all the rest of the
// optimiser sees of it. The front that chooses between this and the plain fitting is fitting.h.
//
// Arguments, wherever they appear below: a job as load_job makes it (256x256 source and result);
// kernels one of the tables of fitting_kernels.h.
#pragma once

#include <cstdint>

#include "optimiser/fast/kernels/fitting_kernels.h"
#include "optimiser/texture_job.h"

// Creates the job's fitting tables unless it has them: the one place they are allocated. False
// when they cannot be created. Their contents are made by prepare_job_caches.
bool create_fitting_cache(TextureJob& job);

// Makes the fast fitting's tables from source (created on the first call, reused after) and
// forgets what earlier encodings left in them. load_job calls it; a job whose source is written
// by other means must call it after the last write and before its first encoding. False only
// when the tables cannot be created or the job has no source.
bool prepare_job_caches(TextureJob& job);

// encode_blocks and fit_block (fitting.h) with the given kernels (the tests run every version);
// the arguments as there. Both make the job's tables first if it has none; false (and -1) when
// they cannot be made, and then nothing is changed: the caller falls back on the plain fitting.
bool encode_blocks_with(TextureJob& job, const FittingKernels& kernels);
int fit_block_with(TextureJob& job, const FittingKernels& kernels, int bx, int by,
                   bool& transparent_block);

// encode_blocks_with without writing result: the block cache as there, each block's window and
// error into the cache's coded picture (no pixel is coded), and the return is that picture's
// error against source (what image_distance measures once it is written to result). The job's
// fitting tables must exist (prepare_job_caches).
int32_t encode_coded_with(TextureJob& job, const FittingKernels& kernels);

// The last encoding's bests made the memo's (encode_coded_with does it when the palette is nearer
// the last encoding's than the memo's); the memo and the coded picture must be valid. Moves only
// the members whose class or tolerance changed; its plain oracle is adopt_coded_bests_plain
// (cache.h).
void adopt_coded_bests(const FittingKernels& kernels, FittingCache& cache);

// Makes result the coded picture of the last encoding (encode_coded_with), coding only the blocks
// whose window differs from the one result holds or holds an entry whose value differs between
// the two palettes (every block when result's coding is not known). Rows are result.pitch apart.
void write_coded_to_result(TextureJob& job, const FittingKernels& kernels);

// To be called after anything but write_coded_to_result writes result (the plain fitting, an undo
// copy, a test): the next write_coded_to_result then writes every block. Does nothing when the
// job has no fitting tables.
void forget_result_coding(TextureJob& job);

// What the transparency check needs from the fitting's record of result: when result's coding
// is known, the first pixel in row order (y x 256 + x) where exactly one of source and result is
// transparent, or texture_pixels when there is none (only the blocks noted as they were written
// are scanned); -1 when result's coding is not known, and a scan of the whole image must tell.
int noted_transparency_mismatch(const TextureJob& job);
