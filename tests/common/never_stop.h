// A stop flag no one sets, for the tests and tools that run a worker to its own end.
#pragma once

#include "optimiser/worker.h"

inline const StopFlag never_stop{false};
