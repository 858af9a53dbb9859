// What the tests of the fast fitting share (fast_*_test.cpp): the kernel versions to hold to
// the scalar one, random palettes, blocks and textures, and the fast versions of a trial with the
// checks that compare a fast job with a plain one.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/job_fixture.h"
#include "common/sample_jobs.h"
#include "optimiser/fast/cache.h"
#include "optimiser/fitting.h"
#include "optimiser/mutation.h"
#include "optimiser/worker.h"

namespace fast_fitting_test {

// The SIMD kernel tables this build and CPU can run, each held to the scalar one; a test of them
// is skipped, saying so, when there are none.
inline std::vector<const FittingKernels*> simd_kernels()
{
    std::vector<const FittingKernels*> tables;
    for (const FittingKernels* k : {fitting_kernels_avx2(), fitting_kernels_avx512()})
        if (k)
            tables.push_back(k);
    return tables;
}
// The windows two versions of a selection kernel pick from the same bounds, for limits that
// take none, some and all of them.
template <typename Bound>
inline void expect_same_selection(void (*fast)(const Bound*, int, uint64_t*, int&),
                                  void (*plain)(const Bound*, int, uint64_t*, int&),
                                  const Bound* bounds, std::mt19937& g)
{
    for (int limit : {-1, 0, int(g() % 300), int(g() % 3000), 70000}) {
        SCOPED_TRACE(limit);
        uint64_t ma[2], mb[2];
        int fa, fb;
        fast(bounds, limit, ma, fa);
        plain(bounds, limit, mb, fb);
        ASSERT_EQ(ma[0], mb[0]);
        ASSERT_EQ(ma[1], mb[1]);
        ASSERT_EQ(fa, fb);
    }
}

// Runs compare(k, scalar, g) for each SIMD version k, with a generator from seed; the test is
// skipped where the build or the CPU has none, rather than comparing the scalar kernels with
// themselves.
template <typename Compare>
inline void against_scalar(uint32_t seed, Compare compare)
{
    const auto versions = simd_kernels();
    if (versions.empty())
        GTEST_SKIP() << "no SIMD kernels in this build or on this CPU";
    for (const FittingKernels* k : versions) {
        SCOPED_TRACE(k->name);
        std::mt19937 g(seed);
        compare(k, fitting_kernels_scalar(), g);
    }
}

// Every kernel table this build and CPU can run.
inline std::vector<const FittingKernels*> all_kernels()
{
    std::vector<const FittingKernels*> tables{&fitting_kernels_scalar()};
    for (const FittingKernels* k : {fitting_kernels_avx2(), fitting_kernels_avx512()})
        if (k)
            tables.push_back(k);
    return tables;
}

// Colours drawn so that ties and extremes are common: a few levels per channel, sometimes the
// channel extremes, sometimes anything.
inline uint32_t random_colour(std::mt19937& g)
{
    static const uint8_t levels[] = {0, 1, 7, 8, 128, 247, 248, 254, 255};
    uint32_t c = 0;
    for (int ch = 0; ch < 3; ++ch) {
        const uint32_t v = g() % 3 == 0 ? levels[g() % 9] : g() % 256;
        c |= v << (8 * ch);
    }
    return c | (g() % 2 ? uint32_t(g() % 256) << 24 : 0);
}

// A palette with repeated entries and entries at equal distance from each other.
inline void random_palette(std::mt19937& g, uint32_t* palette)
{
    for (int e = 0; e < palette_size; ++e)
        palette[e] = random_colour(g);
    for (int k = 0; k < 64; ++k)
        palette[g() % palette_size] = palette[g() % palette_size];
    for (int e = 0; e < palette_size; ++e)
        if ((palette[e] & 0xFFFFFF) == 0)
            palette[e] = never_black;
}

// Flat colours in 32-pixel squares, a third of them transparent: most blocks are copies of a few,
// and most trials end at an equal error.
inline uint32_t flat_texture(int x, int y)
{
    return (x / 32 + y / 32) % 3 == 0 ? 0u : ((x / 64) % 2 ? 0x00408020u : 0x00F8F8F8u);
}

// A texture whose 4x4 blocks are of several kinds: noise, few colours (ties), all transparent,
// some transparent pixels, flat.
inline uint32_t mixed_texture(int x, int y, uint32_t seed)
{
    std::mt19937 g(seed * 65537u + uint32_t(x / 4) * 977u + uint32_t(y / 4) * 131u);
    const int kind = int(g() % 6);
    std::mt19937 p(seed * 7919u + uint32_t(x) * 3u + uint32_t(y) * 1031u);
    switch (kind) {
    case 0: return p() & 0xFFFFFFFF;
    case 1: return (p() % 2 ? 0x00404040u : 0x00505050u) | (p() % 2 ? 0xF8000000u : 0);
    case 2: return p() % 2 ? 0xF8000000u : 0u;
    case 3: return p() % 4 == 0 ? 0xAB000000u : (p() & 0x00F8F8F8u) | 0x00080000u;
    case 4: return 0x00808080u;
    default: return (p() & 0x00F8F8F8u) | 0xF8000000u | 0x00000800u;
    }
}

inline void expect_same_job(const TextureJob& fast, const TextureJob& plain,
                            const std::string& what)
{
    ASSERT_EQ(fast.palette, plain.palette) << what;
    ASSERT_EQ(fast.change_count, plain.change_count) << what;
    ASSERT_EQ(fast.accepted_count, plain.accepted_count) << what;
    for (int slot = 0; slot < block_count; ++slot) {
        ASSERT_EQ(fast.block_window[slot], plain.block_window[slot]) << what << ", slot " << slot;
        ASSERT_EQ(fast.block_error[slot], plain.block_error[slot]) << what << ", slot " << slot;
    }
    for (int i = 0; i < texture_pixels; ++i)
        ASSERT_EQ(fast.result->pixels[i], plain.result->pixels[i]) << what << ", pixel " << i;
    ASSERT_EQ(fast.best_error, plain.best_error) << what;
    ASSERT_EQ(fast.current_error, plain.current_error) << what;
    ASSERT_EQ(fast.improvements, plain.improvements) << what;
    ASSERT_EQ(fast.iterations, plain.iterations) << what;
}

inline bool plain_trial(TextureJob& job, Rng& rng)
{
    return run_trial_with(job, rng, encode_blocks_plain, image_distance_plain);
}

// The fast fitting with each kernel version, as run_trial_with takes it.
inline void encode_scalar(TextureJob& job) { encode_blocks_with(job, fitting_kernels_scalar()); }
inline void encode_avx2(TextureJob& job) { encode_blocks_with(job, *fitting_kernels_avx2()); }
inline void encode_avx512(TextureJob& job) { encode_blocks_with(job, *fitting_kernels_avx512()); }

// A fast trial: the fast fitting with one kernel version, either in the plain trial's steps
// (backup, whole result, error pass) or in run_trial's own (coded picture, per-block errors).
struct FastVersion {
    std::string name;
    EncodeFunction encode;
    const FittingKernels* kernels;
    bool own_steps;
    bool trial(TextureJob& job, Rng& rng) const
    {
        return own_steps ? run_trial_fast_with(job, rng, *kernels)
                         : run_trial_with(job, rng, encode, image_distance);
    }
};

inline std::vector<FastVersion> fast_versions()
{
    std::vector<FastVersion> versions;
    auto add = [&](const FittingKernels* k, EncodeFunction encode) {
        if (!k)
            return;
        versions.push_back({std::string(k->name) + " in plain steps", encode, k, false});
        versions.push_back({std::string(k->name) + " in own steps", encode, k, true});
    };
    add(&fitting_kernels_scalar(), encode_scalar);
    add(fitting_kernels_avx2(), encode_avx2);
    add(fitting_kernels_avx512(), encode_avx512);
    return versions;
}

inline PackedBlock random_block(std::mt19937& g)
{
    PackedBlock b;
    const int kind = int(g() % 4);  // opaque, some transparent, all transparent, few colours
    const uint32_t few[2] = {random_colour(g) | 0x010101, random_colour(g) | 0x010101};
    for (int p = 0; p < 16; ++p) {
        uint32_t c = kind == 3 ? few[g() % 2] : random_colour(g);
        if (kind == 2 || (kind == 1 && g() % 3 == 0))
            c = 0;
        else if ((c & 0xFFFFFF) == 0)
            c = 0x000100;
        b.red[p] = uint8_t(c >> 16);
        b.green[p] = uint8_t(c >> 8);
        b.blue[p] = uint8_t(c);
        b.transparent[p] = (c & 0xFFFFFF) == 0 ? 0xFF : 0;
    }
    return b;
}

inline bool has_transparent(const PackedBlock& b)
{
    for (int p = 0; p < 16; ++p)
        if (b.transparent[p])
            return true;
    return false;
}

// Random counter states: windows changed and unchanged, and entries whose counter went round
// 256 times (unchanged again).
inline void random_counters(std::mt19937& g, TextureJob& job)
{
    for (int e = 0; e < palette_size; ++e) {
        job.accepted_count[e] = uint8_t(g());
        const int kind = int(g() % 8);
        job.change_count[e] =
            kind == 0 ? uint8_t(job.accepted_count[e] + 1 + g() % 255) : job.accepted_count[e];
    }
}

// Every state change is made on the plain job and copied to one fast job per kernel version.
inline void copy_search_state(const TextureJob& from, TextureJob& to)
{
    to.palette = from.palette;
    to.change_count = from.change_count;
    to.accepted_count = from.accepted_count;
    to.block_window = from.block_window;
    to.block_error = from.block_error;
}

}  // namespace fast_fitting_test
