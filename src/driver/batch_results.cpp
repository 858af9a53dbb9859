#include "driver/batch_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "coded/coded_texture.h"
#include "image/atomic_file.h"
#include "platform/files.h"

namespace {

bool write_result(Batch& batch, const std::string& path, const Image& image)
{
    // A PNG keeps the coding's transparency, so a cut-out goes back into an engine as one. A
    // name of --ext that does not end in .bmp is still a BMP picture, not write_bmp's dump.
    const WriteResult written = batch.settings.png_results
        ? write_png(path, image, PngAlpha::black_transparent)
        : batch.settings.result_suffix.empty() ? write_bmp(path, image)
                                               : write_bmp_picture(path, image);
    if (written == ImageResult::ok)
        return true;
    report_failure(batch, "write", path, write_result_text(written));
    return false;
}

// A name as a field of a result line: as it is in a NUL-ended record, else with a backslash,
// a tab, a newline and every other control byte escaped as `ls -b` does (\\, \t, \n, \ooo),
// so that neither a line nor its fields split at a byte of a name.
std::string result_field(const Batch& batch, const std::string& name)
{
    if (batch.settings.null_records)
        return name;
    std::string field;
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        const char named = c == '\\' ? '\\'
            : c == '\t'              ? 't'
            : c == '\n'              ? 'n'
            : c == '\r'              ? 'r'
                                     : 0;
        if (named != 0) {
            field.push_back('\\');
            field.push_back(named);
        } else if (byte < 0x20 || byte == 0x7F) {
            field.push_back('\\');
            field.push_back(char('0' + (byte >> 6)));
            field.push_back(char('0' + ((byte >> 3) & 7)));
            field.push_back(char('0' + (byte & 7)));
        } else {
            field.push_back(c);
        }
    }
    return field;
}

bool newer_than(const struct stat& a, const struct stat& b)
{
    // Nanoseconds decide only within the same second: 10 s 5 ns is newer than 10 s 3 ns, and equal
    // times give false.
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// The index of the last listed texture, still waiting to be read, whose file writing the result
// would change: the result's own name in a listed folder, or any listed texture that resolves
// to the file now at the result's path. npos when there is none. By folder and file identity,
// not by path, so that the bytes read never depend on how the jobs were scheduled.
size_t waiting_index(const Batch& batch, const std::string& result_folder,
                     const std::string& result_name)
{
    size_t waiting = std::string::npos;
    auto keep_last = [&](size_t index) {
        // With names_read at 3 and matches at 1, 4 and 6, index 1 has been read already and 6 is
        // kept, since waiting for 6 covers 4 as well.
        if (index >= batch.names_read && (waiting == std::string::npos || index > waiting))
            waiting = index;
    };
    if (const std::optional<FolderKey> key = folder_key(result_folder)) {
        const size_t place = find_listed(batch.listing, *key, result_name);
        if (place != std::string::npos)
            keep_last(place);
    }
    struct stat info;
    if (stat((result_folder + result_name).c_str(), &info) == 0) {
        const auto& identities = batch.listed_identities;
        // The key carries index 0, the lowest there is, so that the search lands on the first
        // entry of this file. The scan after it needs the entries of one file side by side, hence
        // the sorted list.
        auto first = std::lower_bound(identities.begin(), identities.end(),
                                      ListedIdentity{info.st_dev, info.st_ino, 0});
        for (auto it = first;
             it != identities.end() && it->device == info.st_dev && it->inode == info.st_ino; ++it)
            keep_last(it->listing_index);
    }
    return waiting;
}

}  // namespace

void write_held(Batch& batch, bool all)
{
    for (size_t k = 0; k < batch.held.size();) {
        HeldResult& held = batch.held[k];
        if (all || held.listing_index < batch.names_read) {
            const bool result_written = write_result(batch, held.path, *held.image);
            count_texture(batch, result_written && held.coded_written, held.line, held.shown);
            batch.held.erase(batch.held.begin() + std::ptrdiff_t(k));
        } else {
            ++k;
        }
    }
}

std::optional<std::string> result_folder(Batch& batch, const ListedTexture& texture)
{
    if (batch.settings.output_folder.empty())
        return texture.folder;
    const std::string folder = batch.settings.output_folder + texture.below;
    if (!texture.below.empty() && !make_folders(folder)) {
        const std::string reason = "cannot make '" + folder + "': " + std::strerror(errno);
        tell_failure(batch,
                     "Failed to write '" + folder + result_name(batch.settings, texture.name) +
                         "': " + reason);
        note_failure(batch, texture.path(), "cannot write: " + reason);
        return std::nullopt;
    }
    return folder;
}

bool result_up_to_date(const Batch& batch, const ListedTexture& texture)
{
    const std::string& output = batch.settings.output_folder;
    const std::string folder = output.empty() ? texture.folder : output + texture.below;
    struct stat source, result;
    if (stat(texture.path().c_str(), &source) != 0)
        return false;
    auto newer = [&](const std::string& path) {
        return stat(path.c_str(), &result) == 0 && S_ISREG(result.st_mode) &&
            newer_than(result, source);
    };
    return newer(folder + result_name(batch.settings, texture.name)) &&
        (!batch.settings.export_coded || newer(folder + texture.name + ".coded"));
}

void remove_stale_temporaries_in_result_folders(const Batch& batch)
{
    std::set<std::string> folders;
    const std::string& output = batch.settings.output_folder;
    // Added by itself, because every texture may lie in a folder below it.
    if (!output.empty())
        folders.insert(output);
    for (const ListedTexture& texture : batch.listing.textures)
        folders.insert(output.empty() ? texture.folder : output + texture.below);
    for (const std::string& folder : folders)
        remove_stale_temporaries(folder);
}

std::vector<ListedIdentity> listed_identities(const TextureListing& listing)
{
    std::vector<ListedIdentity> identities;
    identities.reserve(listing.textures.size());
    for (size_t k = 0; k < listing.textures.size(); ++k) {
        struct stat info;
        // A file that cannot be looked up gets no entry, so the texture is known by the stored k,
        // not by its position in this list.
        if (stat(listing.textures[k].path().c_str(), &info) == 0)
            identities.push_back({info.st_dev, info.st_ino, k});
    }
    std::sort(identities.begin(), identities.end());
    return identities;
}

void write_results(Batch& batch, const std::string& folder, const ListedTexture& texture,
                   const TextureJob& job, std::optional<ReportTexture> shown)
{
    const std::string result_name = ::result_name(batch.settings, job.name);
    const std::string result_path = folder + result_name;
    if (shown)
        shown->result = result_path;
    // SOURCE, the result written and its final error, tab-separated; the coded file after them.
    std::string line = result_field(batch, texture.path());
    for (const std::string& field :
         {result_field(batch, result_path), std::to_string(job.best_error)}) {
        line.push_back('\t');
        line.append(field);
    }
    if (batch.settings.export_coded) {
        line.push_back('\t');
        line.append(result_field(batch, folder + job.name + ".coded"));
    }
    const size_t waiting = waiting_index(batch, folder, result_name);
    bool result_written = false;
    HeldResult* held = nullptr;
    if (waiting == std::string::npos) {
        result_written = write_result(batch, result_path, *job.result);
    } else {
        std::optional<Image> copy = create_image(texture_size, texture_size);
        if (copy) {
            copy_image(*copy, *job.result);
            batch.held.push_back(
                {result_path, waiting, std::move(copy), true, line, std::move(shown)});
            held = &batch.held.back();
        } else {
            report_failure(batch, "write", result_path,
                           image_result_text(ImageResult::out_of_memory));
        }
    }
    bool coded_written = true;
    // The coded file's name ends in ".coded", never a listed texture's, so it need not wait for
    // a read. It is coded again from the result itself: the block cache may be stale.
    if (batch.settings.export_coded) {
        const std::string coded_path = folder + job.name + ".coded";
        WriteResult written;
        const CodedResult exported =
            export_coded_texture(coded_path, job.palette, *job.result, &written);
        coded_written = exported == CodedResult::ok;
        if (!coded_written)
            report_failure(batch, "write", coded_path,
                           written != ImageResult::ok ? write_result_text(written)
                                                      : coded_result_text(exported));
    }
    if (held)
        held->coded_written = coded_written;
    else
        count_texture(batch, result_written && coded_written, line, shown);
}
