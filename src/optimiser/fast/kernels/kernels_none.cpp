// A build without SIMD kernels: only the scalar ones exist.
#include "optimiser/fast/kernels/fitting_kernels.h"

const FittingKernels* fitting_kernels_avx2() { return nullptr; }
const FittingKernels* fitting_kernels_avx512() { return nullptr; }
