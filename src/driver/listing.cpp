#include "driver/listing.h"

#include <optional>
#include <utility>

#include "image/image.h"
#include "image/picture.h"
#include "platform/files.h"

namespace {

bool has_tga_extension(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot != 4)
        return false;
    return (name[dot + 1] | 0x20) == 't' && (name[dot + 2] | 0x20) == 'g' &&
        (name[dot + 3] | 0x20) == 'a';
}

}  // namespace

bool is_texture_name(const std::string& name, bool any_format)
{
    if (name.empty() || name[0] == '.')
        return false;
    return has_bmp_extension(name) ||
        (any_format && (has_png_extension(name) || has_tga_extension(name)));
}

std::string list_first(TextureListing& listing, const std::string& folder, bool any_format)
{
    listing = TextureListing{};
    std::optional<std::vector<std::string>> files = list_regular_files(folder);
    listing.folder_read = files.has_value();
    if (files)
        for (std::string& name : *files)
            if (is_texture_name(name, any_format))
                listing.names.push_back(std::move(name));
    return list_next(listing);
}

std::string list_next(TextureListing& listing)
{
    if (listing.next >= listing.names.size())
        return "";
    return listing.names[listing.next++];
}
