/*
 * Builds the ordered list of textures from the folders and files given, then hands out their names
 * one at a time. list_first walks the inputs, drops repeats, then earlier results, then the
 * textures of other shards, and ends by taking the first name through list_next. Folders are told
 * apart by device and inode rather than by path, so two spellings of one folder share an id.
 * find_listed searches by_folder, which holds places in textures, so whatever removes or moves
 * textures must rebuild it before the next search.
 */
#include "driver/listing.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "image/image.h"
#include "image/picture.h"
#include "platform/files.h"

namespace {

// Byte order of names, whatever the signedness of char.
bool byte_less(const std::string& a, const std::string& b)
{
    // Where char is signed, byte 0xE9 would be negative and sort before 'a'. The sort in
    // places_by_folder and the search in find_listed must share this order.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

struct Walk {
    TextureListing& listing;
    bool recursive;
    // Empty when no folder is to be skipped, and also when that folder cannot be asked for its
    // key.
    std::optional<FolderKey> skipped;
    bool any_format = false;
    std::set<FolderKey> entered;  // by the walk below a folder given
};

bool has_tga_extension(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot != 4)
        return false;
    return (name[dot + 1] | 0x20) == 't' && (name[dot + 2] | 0x20) == 'g' &&
        (name[dot + 3] | 0x20) == 'a';
}

// The folder's id, given it a new one at its first sight. A folder that cannot be asked gets a
// key of its own, so it never matches another.
size_t folder_id(Walk& walk, const std::optional<FolderKey>& key)
{
    auto& folders = walk.listing.folders;
    // The size of folders grows with each new key, so the made-up keys differ from one another.
    // The id is the key's index in folders, which must stay in step with folder_ids.
    const FolderKey own = key ? *key : FolderKey{~0ull, folders.size()};
    auto [place, added] = walk.listing.folder_ids.try_emplace(own, folders.size());
    if (added)
        folders.push_back(own);
    return place->second;
}

// folder ends with a separator; below is its path under the folder given.
void list_folder_into(Walk& walk, const std::string& folder, const std::string& below)
{
    const std::optional<FolderKey> key = folder_key(folder);
    // Entered once, whatever path reaches it: a bind mount can put a folder inside itself.
    if (key && walk.recursive && !walk.entered.insert(*key).second)
        return;
    std::optional<std::vector<FolderEntry>> entries = list_folder(folder);
    if (!entries) {
        // An empty path below means the folder was itself an input, which clears folder_read; a
        // sub-folder is noted with its error, and the walk goes on with its neighbours.
        if (below.empty())
            walk.listing.folder_read = false;
        else
            walk.listing.unread_folders.push_back({folder, errno});
        return;
    }
    const size_t id = folder_id(walk, key);
    for (FolderEntry& entry : *entries) {
        if (!entry.is_folder) {
            if (is_texture_name(entry.name, walk.any_format))
                walk.listing.textures.push_back({folder, std::move(entry.name), below, id});
        } else if (walk.recursive && entry.name[0] != '.') {
            const std::string inner = folder + entry.name + "/";
            // Compared by key, so the skipped folder is recognised through a link too. An inner
            // folder without a key does not match and is entered, so that a failure to read it is
            // recorded. A folder given as an input is not tested here.
            if (!walk.skipped || folder_key(inner) != walk.skipped)
                list_folder_into(walk, inner, below + entry.name + "/");
        }
    }
}

// The textures' places ordered by folder and name, for find_listed.
std::vector<size_t> places_by_folder(const TextureListing& listing)
{
    std::vector<size_t> places(listing.textures.size());
    for (size_t i = 0; i < places.size(); ++i)
        places[i] = i;
    const auto& t = listing.textures;
    // Stable, so that equal names in one folder stay in listing order; the repeat pass in
    // list_first relies on it.
    std::stable_sort(places.begin(), places.end(), [&](size_t a, size_t b) {
        if (t[a].folder_id != t[b].folder_id)
            return t[a].folder_id < t[b].folder_id;
        return byte_less(t[a].name, t[b].name);
    });
    return places;
}

}  // namespace

bool is_texture_name(const std::string& name, bool any_format)
{
    if (name.empty() || name[0] == '.')
        return false;
    return has_bmp_extension(name) ||
        (any_format &&
         (has_png_extension(name) || has_tga_extension(name) || has_jpeg_extension(name)));
}

std::string with_last_suffix_replaced(const std::string& name, const std::string& suffix)
{
    // With ".png", "a.b.bmp" gives "a.b.png", while "stone" and ".bmp" have no suffix to replace
    // and give "stone.png" and ".bmp.png".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + suffix;
    return name.substr(0, dot) + suffix;
}

std::optional<FolderKey> folder_key(const std::string& path)
{
    struct stat info;
    // stat follows symbolic links, so a link and its target get one key; an empty path stands for
    // the working folder.
    if (stat(path.empty() ? "." : path.c_str(), &info) != 0)
        return std::nullopt;
    return FolderKey{static_cast<unsigned long long>(info.st_dev),
                     static_cast<unsigned long long>(info.st_ino)};
}

std::string list_first(TextureListing& listing, const ListingRequest& request)
{
    listing = TextureListing{};
    listing.folder_read = true;
    Walk walk{listing, request.recursive, std::nullopt, request.any_format, {}};
    if (!request.skipped_folder.empty())
        walk.skipped = folder_key(request.skipped_folder);
    for (const std::string& input : request.inputs) {
        // A name that is no folder is a file, even a missing one: its load tells why it fails.
        struct stat info;
        const bool exists = stat(input.c_str(), &info) == 0;
        // A missing name counts as a folder only with a "/" at its end. "tex/stone.bmp" splits
        // into "tex/" and "stone.bmp", and a bare "stone.bmp" gets the empty folder. Files named
        // directly are listed without the is_texture_name test.
        if ((exists && !S_ISDIR(info.st_mode)) || (!exists && !input.ends_with('/'))) {
            const size_t cut = input.rfind('/');
            const std::string folder = cut == std::string::npos ? "" : input.substr(0, cut + 1);
            const std::string name = cut == std::string::npos ? input : input.substr(cut + 1);
            listing.textures.push_back({folder, name, "", folder_id(walk, folder_key(folder))});
        } else {
            list_folder_into(walk, input.ends_with('/') ? input : input + "/", "");
        }
    }
    // A texture named again keeps its first place only. One folder listed once (the run
    // without arguments, say) has none.
    listing.by_folder = places_by_folder(listing);
    if (request.inputs.size() > 1) {
        const std::vector<size_t>& places = listing.by_folder;
        std::vector<bool> repeat(listing.textures.size(), false);
        // Sorted by folder and name, repeats are neighbours, so comparing each place with the one
        // before finds them all.
        for (size_t k = 1; k < places.size(); ++k) {
            const ListedTexture& a = listing.textures[places[k - 1]];
            const ListedTexture& b = listing.textures[places[k]];
            if (a.folder_id == b.folder_id && a.name == b.name)
                repeat[places[k]] = true;  // the stable sort keeps the earlier place first
        }
        size_t kept = 0;
        for (size_t i = 0; i < listing.textures.size(); ++i)
            if (!repeat[i]) {
                // Avoids moving an element onto itself, which could leave its strings empty.
                if (kept != i)
                    listing.textures[kept] = std::move(listing.textures[i]);
                ++kept;
            }
        if (kept < listing.textures.size()) {
            listing.textures.resize(kept);
            listing.by_folder = places_by_folder(listing);
        }
    }
    // An earlier run's result beside its source is no texture of this one.
    if (!request.earlier_result_suffixes.empty() ||
        !request.earlier_result_replaced_suffix.empty()) {
        // Marks first and removes later, so the searches see the full list: with the suffix
        // ".png", "a.bmp.png" and "a.bmp.png.png" both go when "a.bmp" is listed.
        std::vector<bool> earlier(listing.textures.size(), false);
        if (const std::string& suffix = request.earlier_result_replaced_suffix; !suffix.empty())
            for (const ListedTexture& texture : listing.textures) {
                const std::string result = with_last_suffix_replaced(texture.name, suffix);
                // A name that the replacement leaves unchanged would find itself, and the source
                // would be dropped as its own result.
                const size_t place = result == texture.name
                    ? std::string::npos
                    : find_listed(listing, listing.folders[texture.folder_id], result);
                if (place != std::string::npos)
                    earlier[place] = true;
            }
        for (size_t i = 0; i < listing.textures.size(); ++i) {
            const ListedTexture& texture = listing.textures[i];
            for (const std::string& suffix : request.earlier_result_suffixes)
                earlier[i] = earlier[i] ||
                    (texture.name.size() > suffix.size() && texture.name.ends_with(suffix) &&
                     find_listed(listing, listing.folders[texture.folder_id],
                                 texture.name.substr(0, texture.name.size() - suffix.size())) !=
                         std::string::npos);
        }
        size_t kept = 0;
        for (size_t i = 0; i < listing.textures.size(); ++i)
            if (!earlier[i]) {
                if (kept != i)
                    listing.textures[kept] = std::move(listing.textures[i]);
                ++kept;
            }
        listing.earlier_results = listing.textures.size() - kept;
        if (kept < listing.textures.size()) {
            listing.textures.resize(kept);
            listing.by_folder = places_by_folder(listing);
        }
    }
    listing.before_shards = listing.textures.size();
    if (request.shards > 0) {
        size_t kept = 0;
        // Shards count from 1: of 3, shard 1 takes places 0, 3, 6 and shard 3, reduced to 0, takes
        // 2, 5, 8. Runs share the work without gaps or overlap only if their lists are the same up
        // to here.
        const size_t shards = size_t(request.shards), shard = size_t(request.shard) % shards;
        for (size_t i = 0; i < listing.textures.size(); ++i)
            if ((i + 1) % shards == shard) {
                if (kept != i)
                    listing.textures[kept] = std::move(listing.textures[i]);
                ++kept;
            }
        listing.textures.resize(kept);
        listing.by_folder = places_by_folder(listing);
    }
    return list_next(listing);
}

std::string list_first(TextureListing& listing, const std::string& folder)
{
    return list_first(listing, ListingRequest{{folder}, false, ""});
}

std::string list_next(TextureListing& listing)
{
    if (listing.next >= listing.textures.size())
        return "";
    return listing.textures[listing.next++].name;
}

const ListedTexture& current_texture(const TextureListing& listing)
{
    // Needs a name already taken: next is one past it, and at 0 the index would wrap. Once the
    // list is used up this stays the last texture.
    return listing.textures[listing.next - 1];
}

size_t find_listed(const TextureListing& listing, const FolderKey& folder, const std::string& name)
{
    const auto id = listing.folder_ids.find(folder);
    if (id == listing.folder_ids.end())
        return std::string::npos;
    const auto& t = listing.textures;
    // Finds the first place not before the folder id and name, which may belong to another
    // texture, hence the equality test after it. The value returned is an index into textures, not
    // into by_folder.
    auto place = std::lower_bound(listing.by_folder.begin(), listing.by_folder.end(), name,
                                  [&](size_t i, const std::string& n) {
                                      return t[i].folder_id != id->second
                                          ? t[i].folder_id < id->second
                                          : byte_less(t[i].name, n);
                                  });
    if (place == listing.by_folder.end() || t[*place].folder_id != id->second ||
        t[*place].name != name)
        return std::string::npos;
    return *place;
}
