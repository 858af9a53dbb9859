#pragma once
#include <cstdint>
#include "optimiser/job.h"  // wrong: image includes nothing of ours
