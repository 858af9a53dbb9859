#pragma once
#include "image/pixels.h"
#include "optimiser/job.h"
#include "optimiser/fast/fitting_fast.h"  // wrong: the driver sees optimiser, not its wing
#include "platform/clock.h"
#include "run.h"
