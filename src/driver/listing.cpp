#include "driver/listing.h"

#include <optional>
#include <utility>

#include "platform/files.h"

bool is_texture_name(const std::string& name)
{
    static const char suffix[] = ".bmp";
    const size_t length = sizeof(suffix) - 1;
    if (name.empty() || name[0] == '.' || name.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[name.size() - length + i]);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(suffix[i]))
            return false;
    }
    return true;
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
