#pragma once
// Whole-file reads and writes that never leave a half-written file behind.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "core/util/result.h"

namespace kl::platform {

// The file's bytes; nothing when it does not exist; an error when it exists but cannot be read.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// Writes a sibling temporary file (`path` + kAtomicWriteMarker + a unique suffix), flushes
// it to disk and renames it over `path`: readers see the old text or the new one, never a
// mix. The temporary file is removed on failure; one left by a crash has that name.
inline constexpr const char* kAtomicWriteMarker = ".tmp-";
Status write_file_atomically(const std::filesystem::path& path, const std::string& text);

// Appends `line` and a line feed in one write (the file is created when missing).
Status append_line(const std::filesystem::path& path, const std::string& line);

// A new script file `<dir>/<prefix>XXXXXX` (random suffix, only the owner may read, write
// and run it) holding `body`; removed again when it cannot be written.
Result<std::filesystem::path> make_temp_script(const std::filesystem::path& dir, const std::string& prefix,
                                               const std::string& body);

// True when no user but us (or the administrator) can change the file at `path`: the file,
// each folder above it, and the same for the file a link leads to, belong to one of us and
// are not writable by others (a sticky folder such as /tmp keeps others from replacing
// what is ours). False when any of them cannot be read.
bool only_we_can_change(const std::filesystem::path& path);

// std::fopen for a path that may hold any character (Windows takes it as UTF-16).
std::FILE* open_c_file(const std::filesystem::path& path, const char* mode);

// A log file only its owner may read, emptied or appended to; a link at `path` is not
// followed (nullptr then, as for any failure).
std::FILE* open_private_log(const std::filesystem::path& path, bool append);

// A new file only its owner may read, holding `text`; an error when anything (a link
// included) already has that name.
Status create_private_file(const std::filesystem::path& path, const std::string& text);

// `bytes` bytes from the system's random source, as lower-case hex.
Result<std::string> random_hex(std::size_t bytes);

// Takes the rights of other users off `dir`, and off the files and folders in it that
// belong to us (links are left alone). Windows keeps a profile folder private already.
void make_private(const std::filesystem::path& dir);

}  // namespace kl::platform
