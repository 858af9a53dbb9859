/*
 * Makes a uniquely named folder for one test and resolves its real path once, so that file names,
 * the listing and the final removal all start from the same link-free path.
 */
#include "common/temp_folder.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

TempFolder::TempFolder()
{
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer, and
    // pattern holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "palettise-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = fs::canonical(pattern).string();
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // The owner's rights come back first, because remove_all cannot list or empty a folder without
    // them.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::string TempFolder::file(const std::string& name) const { return path_ + "/" + name; }

std::vector<std::string> TempFolder::listing() const
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
