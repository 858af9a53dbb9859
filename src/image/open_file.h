// How the image readers open their files. Private to the image module.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "image/image.h"

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Opens a regular file for reading, with status its state at opening, without blocking on
// special files (a FIFO would wait for a writer): anything that is not a regular file cannot be
// opened as an image. On failure nothing, and why says which: cannot_open (no such file, no
// permission, a name holding a NUL, which would name another file), not_a_regular_file, or
// out_of_memory.
FilePtr open_regular_file(const std::string& file_name, struct stat& status, ImageResult& why);

// Whether the open file is no longer what it was when it was opened (opened, its state then):
// cut short, grown, or written to (a program re-saving it). Bytes read from such a file may be
// of neither version.
bool changed_since(FILE* file, const struct stat& opened);
