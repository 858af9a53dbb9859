#include "platform/random.h"

Rng& thread_rng()
{
    // thread_local gives every thread, workers included, a fresh state 1 of its own.
    thread_local Rng rng;
    return rng;
}
