// A fresh folder under the system's temporary folder for one test, removed with everything in it.
#pragma once

#include <string>
#include <vector>

class TempFolder {
public:
    // Ends the test process when no folder can be made: no test can do without it.
    TempFolder();
    // Also removes what a test left read-only or without search permission.
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The real path (links resolved, as a program that asks for its own path sees it), without a
    // trailing separator.
    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string file(const std::string& name) const;
    // The names of the entries in the folder, sorted.
    std::vector<std::string> listing() const;

private:
    std::string path_;
};
