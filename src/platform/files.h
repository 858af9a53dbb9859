// Files and folders.
#pragma once

#include <string>
#include <vector>

// The folder that holds the running executable (its real path), without a trailing separator.
std::string exe_folder();

// True when the path names a file, not a folder, that can be opened for reading.
bool file_readable(const std::string& path);

// One snapshot of a folder's texture names: regular files (symlinks to them included) whose name
// ends in ".bmp" in any case, hidden dot-files excluded, in byte order of the names. Files
// created after list_first are never returned.
struct FolderListing {
    std::vector<std::string> names;
    size_t next = 0;
};

// Takes the snapshot of the folder of pattern (a folder followed by a wildcard such as "*.bmp";
// only the folder part is used) and returns the first name without its folder, or "" when
// nothing matches or the folder cannot be read.
std::string list_first(FolderListing& listing, const std::string& pattern);

// The next name of the snapshot, or "" once it is used up (and ever after).
std::string list_next(FolderListing& listing);
