// The all-or-nothing file writer: results, coded textures and every other file of ours go
// through it, so that a failure, or the process being killed, never leaves a partial file under
// the target's name nor destroys the file that was there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "image/image.h"

// Appends size bytes to the file being written; false when the write failed.
using FileAppend = std::function<bool(const uint8_t* bytes, size_t size)>;

// Gives a file's whole content, from its first byte, through append, and returns true; false
// when an append failed or the content cannot be made (the write then fails). It may be called
// a second time, for the in-place overwrite below after a place refused the finished file, and
// must then give the same bytes again. It runs on the writing thread.
using FileContent = std::function<bool(const FileAppend& append)>;

// Writes the named file (any string, used whole) with the content, all or nothing: the file is
// made whole before it gets its name, so a failure (even the process being killed) never leaves
// a partial file nor touches an existing one: on Linux it is created unnamed in the target's
// folder, flushed to disk and linked into place (over an existing file through a temporary name
// and a rename); where the file system refuses unnamed files, through a named temporary
// ".palettise-<pid>-<n>.tmp" in the same folder, renamed over the target. Only when the folder
// allows neither (no write permission, or a sticky folder that forbids replacing the file) but
// the existing target is a plain file of this user with no other name (never a symbolic link,
// never a file with a second hard link), it is overwritten in place, which a failure can leave
// partial. A new file gets mode 0666 less the umask; a replaced one keeps its permission bits.
// Returns ok, or with the system's error number:
//   cannot_create: no file can be made under the name: a folder of that name, an existing file
//     we may not write, a name ending in "/" or holding a NUL, a missing folder or one without
//     write permission (and no existing file there to overwrite);
//   not_overwritable: the folder allows no new file and the existing file is not one that may
//     be overwritten in place (as above); no system error;
//   write_failed: a write, the content, the flush or putting the file into place failed; no
//     temporary is left behind.
// A process killed between naming the temporary and renaming it can leave the temporary,
// whole; remove_stale_temporaries clears those.
WriteResult write_file_atomically(const std::string& file_name, const FileContent& content);

// The same for content already in memory: size bytes from bytes (readable for the call).
WriteResult write_file_atomically(const std::string& file_name, const uint8_t* bytes, size_t size);

// Removes from the folder ("" for the working directory; with or without a trailing "/") the
// temporaries ".palettise-<pid>-<n>.tmp" left by writers that were killed before renaming them
// into place: regular files of this user whose process no longer runs and that were last
// written a minute or more ago. A process id names a process of this machine only, and on a
// folder shared with other machines a live writer's temporary stands for the moments of its
// write, so a fresh one is never taken for a dead writer's. Temporaries of running processes
// (this one included) and of other users, and every other file, are left alone.
// Returns how many were removed.
int remove_stale_temporaries(const std::string& folder);
