#include "driver/listing.h"

#include <optional>
#include <utility>

#include "image/image.h"
#include "platform/files.h"

bool is_texture_name(const std::string& name)
{
    return !name.empty() && name[0] != '.' && has_bmp_extension(name);
}

std::string list_first(TextureListing& listing, const std::string& folder)
{
    listing = TextureListing{};
    std::optional<std::vector<std::string>> files = list_regular_files(folder);
    listing.folder_read = files.has_value();
    if (files)
        for (std::string& name : *files)
            if (is_texture_name(name))
                listing.names.push_back(std::move(name));
    return list_next(listing);
}

std::string list_next(TextureListing& listing)
{
    if (listing.next >= listing.names.size())
        return "";
    return listing.names[listing.next++];
}
