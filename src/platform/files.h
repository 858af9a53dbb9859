// Files and folders.
#pragma once

#include <string>
#include <vector>

// The folder that holds the running executable (its real path, symlinks resolved), without a
// trailing separator; "" for the root folder, "." when the path cannot be found.
std::string exe_folder();

// True when the path names a regular file (a symlink to one included) that can be opened for
// reading; it is opened and closed again. Folders, pipes and devices give false.
bool file_readable(const std::string& path);

// One snapshot of a folder's texture names: regular files (symlinks to them included) whose name
// ends in ".bmp" in any case, hidden dot-files excluded, in byte order of the names (bytes as
// unsigned values). Files created after list_first are never returned.
struct FolderListing {
    std::vector<std::string> names;
    size_t next = 0;
};

// Takes the snapshot of the folder of pattern (the part up to its last '/', the current folder
// without one, followed by a wildcard such as "*.bmp"; only the folder part is used) and returns
// the first name without its folder, or "" when nothing matches or the folder cannot be read.
std::string list_first(FolderListing& listing, const std::string& pattern);

// The next name of the snapshot, or "" once it is used up (and ever after).
std::string list_next(FolderListing& listing);
