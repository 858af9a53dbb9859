// A small generator of the tests' own (a 32-bit linear congruential one, its top 24 bits out),
// so that test textures do not depend on the search's draws.
#pragma once

#include <cstdint>

struct Noise {
    uint32_t state;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};
