// Files and folders.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The folder that holds the running executable, without a trailing separator ("" for the root
// folder): its real path, symlinks resolved, of any length. Where that path is too long to be
// opened (PATH_MAX bytes or more) and the folder lies within the working directory, the path
// relative to the working directory instead ("." for the working directory itself), which the
// process can open as long as it does not change its working directory. Nothing when the
// executable cannot be found (no /proc, say).
std::optional<std::string> exe_folder();

// True when the path names a regular file (a symlink to one included) that can be opened for
// reading; it is opened and closed again. Folders, pipes and devices give false.
bool file_readable(const std::string& path);

// One snapshot of the regular files of a folder (symlinks to them included, dot-files too):
// their names without the folder, in byte order (bytes as unsigned values). Nothing when the
// folder cannot be opened for reading; an empty list for a folder without regular files.
//   folder: with or without a trailing '/'; not empty.
std::optional<std::vector<std::string>> list_regular_files(const std::string& folder);
