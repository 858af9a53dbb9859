// The path is a nearest-neighbour tour improved by 2-opt (G. A. Croes, "A Method for Solving
// Traveling-Salesman Problems", Operations Research 6(6), 1958), on an open path.
#include "optimiser/thorough/path.h"

#include <algorithm>

#include "optimiser/coding.h"
#include "optimiser/thorough/support.h"

// The per-channel mean (rounded down) of group g's four colours, palette[4g..4g+3].
uint32_t group_mean(const uint32_t* palette, int g)
{
    uint32_t c = 0;
    for (int k = 0; k < 3; ++k) {
        int sum = 0;
        for (int i = 0; i < 4; ++i)
            sum += channel(palette[4 * g + i], k);
        c |= uint32_t(sum / 4) << (8 * k);
    }
    return c;
}

// An open path through the groups' mean colours, short by nearest neighbour and then 2-opt.
void order_groups(const uint32_t* palette, std::array<int, thorough_group_count>& path)
{
    uint32_t mean[thorough_group_count];
    for (int g = 0; g < thorough_group_count; ++g)
        mean[g] = group_mean(palette, g);
    bool used[thorough_group_count] = {};
    int first = 0;
    for (int g = 1; g < thorough_group_count; ++g)
        if (colour_distance(mean[g], 0) < colour_distance(mean[first], 0))
            first = g;
    path[0] = first;
    used[first] = true;
    for (int i = 1; i < thorough_group_count; ++i) {
        int next = -1;
        for (int g = 0; g < thorough_group_count; ++g)
            if (!used[g] &&
                (next < 0 ||
                 colour_distance(mean[path[i - 1]], mean[g]) <
                     colour_distance(mean[path[i - 1]], mean[next])))
                next = g;
        path[i] = next;
        used[next] = true;
    }
    // 2-opt on an open path: reversing path[i+1..j] replaces the links (i, i+1) and (j, j+1),
    // where a link past either end costs nothing.
    auto link = [&](int a, int b) {
        if (a < 0 || b >= thorough_group_count)
            return 0;
        return colour_distance(mean[path[a]], mean[path[b]]);
    };
    for (int pass = 0; pass < 100; ++pass) {
        bool improved = false;
        for (int i = -1; i < thorough_group_count - 1; ++i) {
            for (int j = i + 2; j < thorough_group_count; ++j) {
                const int before = link(i, i + 1) + link(j, j + 1);
                const int after = (i < 0 ? 0 : colour_distance(mean[path[i]], mean[path[j]])) +
                    (j + 1 >= thorough_group_count
                         ? 0
                         : colour_distance(mean[path[i + 1]], mean[path[j + 1]]));
                if (after < before) {
                    std::reverse(path.begin() + (i + 1), path.begin() + (j + 1));
                    improved = true;
                }
            }
        }
        if (!improved)
            break;
    }
}
