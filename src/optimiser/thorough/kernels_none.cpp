// A build without the AVX2 kernels: the SSE2 ones (any x86-64) or the scalar ones.
#include "optimiser/thorough/kernels.h"

const ThoroughKernels* thorough_kernels_avx2() { return nullptr; }
