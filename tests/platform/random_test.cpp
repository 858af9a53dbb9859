#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/random.h"

namespace {

// The generator's formula worked in 64-bit arithmetic, independent of the 32-bit wrap the
// implementation relies on.
std::vector<int> reference_sequence(int count)
{
    std::vector<int> values;
    uint64_t state = 1;
    for (int i = 0; i < count; ++i) {
        state = (state * 214013 + 2531011) % (uint64_t(1) << 32);
        values.push_back(int((state / 65536) % 32768));
    }
    return values;
}

std::vector<int> draw(Rng& rng, int count)
{
    std::vector<int> values;
    for (int i = 0; i < count; ++i)
        values.push_back(next_random(rng));
    return values;
}

// Runs on a thread of its own, so that nothing the test process drew before can have moved it.
std::vector<int> first_values_of_new_thread(int count)
{
    std::vector<int> values;
    std::thread([&] { values = draw(thread_rng(), count); }).join();
    return values;
}

}  // namespace

TEST(Random, FollowsTheFormulaFromStateOne)
{
    Rng rng;
    EXPECT_EQ(draw(rng, 5000), reference_sequence(5000));
}

TEST(Random, FirstValuesFromStateOne)
{
    // 1 * 214013 + 2531011 = 2745024, and 2745024 >> 16 = 41.
    std::vector<int> values = first_values_of_new_thread(3);
    EXPECT_EQ(values, (std::vector<int>{41, 18467, 6334}));
}

TEST(Random, EveryThreadStartsAtStateOneAndKeepsItsOwnState)
{
    const std::vector<int> reference = reference_sequence(2000);
    std::vector<int> first, second;
    std::thread([&] {
        // One thread's generator is the same object at every call...
        Rng& rng = thread_rng();
        EXPECT_EQ(&rng, &thread_rng());
        first = draw(rng, 1000);
        // ...and a thread drawing meanwhile starts from state 1 and does not move it.
        std::thread other([&] { second = draw(thread_rng(), 2000); });
        other.join();
        std::vector<int> rest = draw(thread_rng(), 1000);
        first.insert(first.end(), rest.begin(), rest.end());
    }).join();
    EXPECT_EQ(first, reference);
    EXPECT_EQ(second, reference);
}
