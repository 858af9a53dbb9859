// A chain of folders under the system's temporary folder whose real path is longer than any
// call accepts (PATH_MAX), made, filled and removed one level at a time through open folders.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class DeepFolder {
public:
    // Levels of 200-byte names until the real path of the bottom is at least length bytes.
    explicit DeepFolder(size_t length)
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "palettise-deep-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return;
        top_path_ = pattern;
        real_path_ = pattern;
        levels_.push_back(open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        while (levels_.back() >= 0 && real_path_.size() < length) {
            const std::string name = std::string(200, char('a' + names_.size() % 26));
            int next = -1;
            if (mkdirat(levels_.back(), name.c_str(), 0755) == 0)
                next = openat(levels_.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            names_.push_back(name);
            levels_.push_back(next);
            relative_ += (relative_.empty() ? "" : "/") + name;
            real_path_ += "/" + name;
        }
    }
    ~DeepFolder()
    {
        // Files and folders made at the bottom, then each level from the bottom up.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            unlinkat(bottom(), it->first.c_str(), it->second ? AT_REMOVEDIR : 0);
        for (size_t i = levels_.size() - 1; i > 0; --i) {
            if (levels_[i] >= 0)
                close(levels_[i]);
            if (levels_[i - 1] >= 0)
                unlinkat(levels_[i - 1], names_[i - 1].c_str(), AT_REMOVEDIR);
        }
        if (!levels_.empty() && levels_[0] >= 0) {
            close(levels_[0]);
            rmdir(top_path_.c_str());
        }
    }
    DeepFolder(const DeepFolder&) = delete;
    DeepFolder& operator=(const DeepFolder&) = delete;

    bool made() const { return !levels_.empty() && levels_.back() >= 0; }
    int top() const { return levels_.empty() ? -1 : levels_.front(); }    // open
    int bottom() const { return levels_.empty() ? -1 : levels_.back(); }  // open, or -1
    const std::string& real_path() const { return real_path_; }           // of the bottom
    const std::string& relative_path() const { return relative_; }        // of the bottom from top
    size_t depth() const { return names_.size(); }                        // levels below top
    int level(size_t i) const { return levels_[i]; }  // open; 0 is top, depth() the bottom
    // The path of the bottom relative to level i ("" for the bottom itself).
    std::string below(size_t i) const
    {
        std::string path;
        for (size_t k = i; k < names_.size(); ++k)
            path += (path.empty() ? "" : "/") + names_[k];
        return path;
    }

    // Copies the file at source to relative (a name, or a path made of folders made here) below
    // the bottom, with that mode; false when it could not.
    bool copy_in(const std::string& source, const std::string& relative, mode_t mode)
    {
        int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        int to = openat(bottom(), relative.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (to >= 0)
            made_.push_back({relative, false});
        bool copied = from >= 0 && to >= 0;
        char buffer[1 << 16];
        ssize_t got;
        while (copied && (got = read(from, buffer, sizeof buffer)) > 0)
            copied = write(to, buffer, size_t(got)) == got;
        if (from >= 0)
            close(from);
        if (to >= 0)
            close(to);
        return copied;
    }
    // Makes a folder below the bottom; false when it could not.
    bool make_folder(const std::string& relative)
    {
        if (mkdirat(bottom(), relative.c_str(), 0755) != 0)
            return false;
        made_.push_back({relative, true});
        return true;
    }
    // Notes a file the code under test made below the bottom, so that it is removed too.
    void will_remove(const std::string& relative) { made_.push_back({relative, false}); }

private:
    std::string top_path_;
    std::string real_path_;
    std::string relative_;
    std::vector<std::string> names_;
    std::vector<int> levels_;
    std::vector<std::pair<std::string, bool>> made_;  // relative path, is a folder
};
