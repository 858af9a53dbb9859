// The pseudo-random generator: a 32-bit linear congruential state, never seeded by the program.
// Every thread has its own state, starting at 1, so each worker draws the same sequence from its
// own start and no thread moves another's sequence.
#pragma once

#include <cstdint>

struct Rng {
    uint32_t state = 1;
};

// state = state * 214013 + 2531011 (mod 2^32); returns (state >> 16) & 0x7FFF, 0 to 32767.
inline int next_random(Rng& rng)
{
    rng.state = rng.state * 214013u + 2531011u;
    return int((rng.state >> 16) & 0x7FFF);
}

// The calling thread's own generator.
Rng& thread_rng();
