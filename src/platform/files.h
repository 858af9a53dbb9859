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

// One entry of a folder as a walk sees it.
struct FolderEntry {
    std::string name;
    // A folder itself, not a symlink to one: a walk that enters only these never loops.
    // Otherwise a regular file (a symlink to one included).
    bool is_folder = false;
};

// One snapshot of a folder's regular files and folders (dot-names too, "." and ".." excepted),
// in byte order of their names; other entries (pipes, devices, dangling or folder symlinks) are
// left out. Nothing when the folder cannot be opened for reading.
//   folder: with or without a trailing '/'; not empty.
std::optional<std::vector<FolderEntry>> list_folder(const std::string& folder);

// Makes the folder and every missing folder above it, as `mkdir -p` does. False, with errno
// set, when one cannot be made or a name on the way is not a folder.
bool make_folders(const std::string& path);
