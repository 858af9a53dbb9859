// The SHA-256 of a file, as sha256sum prints it: the form of the digests in tests/data.
#pragma once

#include <cstdio>
#include <string>

// Empty when sha256sum cannot be run.
inline std::string sha256_of(const std::string& path)
{
    std::string command = "sha256sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    char digest[65] = {};
    const size_t got = fread(digest, 1, 64, pipe);
    pclose(pipe);
    return std::string(digest, got);
}
