#pragma once
#include "image/pixels.h"
#include "platform/clock.h"
#include <driver/run.h>  // wrong: optimiser includes only image, platform and the wing's public headers
#include "optimiser/fast/fitting_fast.h"
#include "fast/cache.h"  // wrong: the wing's private header
