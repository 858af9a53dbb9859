#pragma once
#include "image/pixels.h"
#include "optimiser/coding.h"
#include "optimiser/job.h"  // wrong: the wing includes only coding.h and texture_job.h of optimiser
