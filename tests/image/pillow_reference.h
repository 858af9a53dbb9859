// Pillow as an independent decoder of the files our readers read (pil_reference.py), for the
// tests that compare pixels with it.
#pragma once

#include "image/bmp_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pillow {

using fixture::Bytes;

inline const char* const reference_script = PALETTISE_TEST_DATA "/../image/pil_reference.py";

inline std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A python3 that can import Pillow. Debian's python3-pil belongs to the system interpreter,
// which a python3 installed for the user may come before on PATH.
inline std::string find_python()
{
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
        const std::string command =
            std::string(candidate) + " " + quoted(reference_script) + " --check >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0)
            return candidate;
    }
    return "";
}

struct Reference {
    int width = 0;
    int height = 0;
    std::string mode;
    Bytes rgba;
};

inline bool decode_with_pillow(const std::string& python, const std::string& path, Reference& out)
{
    const std::string command = python + " " + quoted(reference_script) + " " + quoted(path);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    char line[256] = {};
    char mode[32] = {};
    bool ok = std::fgets(line, sizeof line, pipe) &&
        std::sscanf(line, "%d %d %31s", &out.width, &out.height, mode) == 3;
    if (ok) {
        out.mode = mode;
        out.rgba.resize(size_t(out.width) * size_t(out.height) * 4);
        ok = std::fread(out.rgba.data(), 1, out.rgba.size(), pipe) == out.rgba.size();
    }
    return pclose(pipe) == 0 && ok;
}

}  // namespace pillow
