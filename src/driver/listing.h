// Which files of a folder the batch takes as textures, and the run's one snapshot of them.
#pragma once

#include <string>
#include <vector>

// A texture's name ends in ".bmp" (with any_format also ".png" or ".tga") in any case and does
// not begin with a dot (hidden files, ".bmp" itself, are left alone).
bool is_texture_name(const std::string& name, bool any_format = false);

// One snapshot of a folder's textures: the regular files (symlinks to them included) with a
// texture's name, in byte order of the names (bytes as unsigned values). Files created after
// list_first are never returned.
struct TextureListing {
    bool folder_read = false;  // false: the folder could not be opened for reading
    std::vector<std::string> names;
    size_t next = 0;
};

// Takes the snapshot of folder (which ends with a separator; "" is not allowed) and returns the
// first name without its folder, or "" when there is none or the folder cannot be read.
std::string list_first(TextureListing& listing, const std::string& folder, bool any_format = false);

// The next name of the snapshot, or "" once it is used up (and ever after).
std::string list_next(TextureListing& listing);
