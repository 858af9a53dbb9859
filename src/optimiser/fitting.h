// Block fitting, the front: fit_block and encode_blocks run the fast fitting (fast/fitting_fast.h)
// and fall back on the plain one (fitting_plain.h, also the fast one's oracle) only when the fast
// fitting's tables cannot be made. The arguments are as in fitting_plain.h.
#pragma once

#include "optimiser/fitting_plain.h"

// Chooses the block's window and stores it with its error in the cache: a full search (lowest
// error, lowest w on ties) when the cached window changed, otherwise only the changed windows
// against the cached error (strictly lower wins). Returns the window; transparent_block tells
// whether any of the block's source pixels is transparent.
int fit_block(TextureJob& job, int bx, int by, bool& transparent_block);

// Fits every block (block rows outer, columns inner) and rewrites all of result.
void encode_blocks(TextureJob& job);
