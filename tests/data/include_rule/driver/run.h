#pragma once
#include "image/pixels.h"
#include "optimiser/job.h"
#include "platform/clock.h"
#include "run.h"
