/*
 * Runs the fast fitting with the chosen kernels, and the plain one when the fast reports failure.
 */
#include "optimiser/fitting.h"

#include "optimiser/fast/fitting_fast.h"

int fit_block(TextureJob& job, int bx, int by, bool& transparent_block)
{
    const int w = fit_block_with(job, fitting_kernels(), bx, by, transparent_block);
    // Window 0 is a valid choice, so only a negative value means failure.
    return w >= 0 ? w : fit_block_plain(job, bx, by, transparent_block);
}

void encode_blocks(TextureJob& job)
{
    if (!encode_blocks_with(job, fitting_kernels()))
        encode_blocks_plain(job);
}
