// The sample textures the benchmarks time: the example folder's (or folder's) *.bmp files, in byte
// order of their names, the order a run over the folder loads them in.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

inline std::vector<std::string> sample_names(const std::string& folder = PALETTISE_EXAMPLES)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".bmp")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
