// Which files the batch takes as textures, and the run's one snapshot of them.
#pragma once

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A texture's name ends in ".bmp" (with any_format also ".png" or ".tga") in any case and does
// not begin with a dot (hidden files, ".bmp" itself, are left alone).
bool is_texture_name(const std::string& name, bool any_format = false);

// The name with its last suffix (from its last '.', when that is not its first byte) replaced
// by suffix, or suffix appended when it has none: "wall.tga" and ".png" give "wall.png".
std::string with_last_suffix_replaced(const std::string& name, const std::string& suffix);

// One listed texture.
struct ListedTexture {
    std::string folder;  // the folder of the source, ending with a separator
    std::string name;    // the source's file name
    // The source's folder below the folder given ("" or ending with a separator), which the
    // results mirror under an output folder. "" for a file given by name.
    std::string below;
    // The same for every texture of one folder, however it was named: index into
    // TextureListing::folders.
    size_t folder_id = 0;
    // Its result is newer than it: taken in its turn, but not worked on (--update).
    bool up_to_date = false;
    std::string path() const { return folder + name; }
};

// A folder as the file system knows it, whatever path names it.
struct FolderKey {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    auto operator<=>(const FolderKey&) const = default;
};

// A sub-folder a walk could not enter.
struct UnreadFolder {
    std::string path;  // as the walk reached it, ending with a separator
    int error = 0;     // errno of the failed opening
};

// One snapshot of the textures, in the order they are worked on. Files created after the
// listing was taken are never returned. A texture named twice (a file given again, or given
// and also in a folder given) is listed once, at its first place: a texture is its folder, by
// device and inode, and its name. Links of other names to one file are textures of their own.
struct TextureListing {
    // false: a folder given could not be opened for reading (its textures are missing)
    bool folder_read = false;
    // Sub-folders the walk found but could not open (no permission, a path too long), in the
    // order met; their textures are missing.
    std::vector<UnreadFolder> unread_folders;
    std::vector<ListedTexture> textures;
    std::vector<FolderKey> folders;  // by folder_id
    std::map<FolderKey, size_t> folder_ids;
    std::vector<size_t> by_folder;  // the places, ordered by folder_id and name
    size_t earlier_results = 0;     // files left out as earlier results
    size_t before_shards = 0;       // the textures before the shard was taken
    size_t next = 0;
};

// The place in the listing of the texture named name in the folder of that key, or npos.
size_t find_listed(const TextureListing& listing, const FolderKey& folder, const std::string& name);

// The key of the folder at path, or nothing when it cannot be asked.
std::optional<FolderKey> folder_key(const std::string& path);

// What to list, in the order given: each a folder (its textures: regular files, symlinks to them
// included, with a texture's name, in byte order of the names, bytes as unsigned values), or a
// file, taken whatever its name; a name that does not exist and does not end with a separator is
// a file too, whose load fails.
struct ListingRequest {
    std::vector<std::string> inputs;
    // Folders also give the textures of their sub-folders, each in the place of its name among
    // the files: hidden folders (a name beginning with a dot) and symlinks to folders excepted,
    // and each folder entered once (a folder mounted inside itself, or at two places, gives its
    // textures once, at its first place).
    bool recursive = false;
    // A folder never entered while walking (the output folder, whose results are no textures);
    // "" for none. Given by name, it is listed all the same.
    std::string skipped_folder;
    // With shards > 0, only the textures whose place in the listing (counted from 1, after
    // repeats are dropped) is shard modulo shards; 1 <= shard <= shards.
    int shard = 0;
    int shards = 0;
    // Folders also give their *.png and *.tga files (is_texture_name's any_format).
    bool any_format = false;
    // A listed file named as another listed texture of its folder with one of these appended
    // (wall.bmp.bmp or wall.bmp.png beside wall.bmp) is an earlier run's result, left out of
    // the listing (and counted in earlier_results) before the shards are taken. None: every
    // file is a texture.
    std::vector<std::string> earlier_result_suffixes = {};
    // When not "": also a listed file named as another listed texture of its folder with its
    // last suffix replaced by this (wall.png beside wall.tga, for --ext .png).
    std::string earlier_result_replaced_suffix = {};
};

// Takes the snapshot and returns the first texture's name, or "" when there is none.
std::string list_first(TextureListing& listing, const ListingRequest& request);

// The same for one folder (which ends with a separator; "" is not allowed), not recursive.
std::string list_first(TextureListing& listing, const std::string& folder);

// The next name of the snapshot, or "" once it is used up (and ever after).
std::string list_next(TextureListing& listing);

// The texture list_next returned last; only after it returned a name.
const ListedTexture& current_texture(const TextureListing& listing);
