// One way to read and replace the files a user names: the parameter file,
// measurement files, exports.  Every error is a sentence fragment that
// starts with or names the user's path, never a temporary file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kdx {

// The folder part of a path: "." for a bare name, "/" for a file in the root.
std::string folder_of(const std::string &path);

// Reads the whole of `path`.  It must be a regular file (no symbolic link,
// FIFO or device: neither may hang or feed the program) that belongs to the
// user or to root (not one another user could have planted), of at most
// `limit` bytes.
bool read_regular_file(const std::string &path, std::size_t limit, std::string &out, std::string &error);

// Writes all `n` bytes to `fd`, resuming after short writes and EINTR.
// False with errno set when the descriptor refuses.
bool write_all(int fd, const void *data, std::size_t n);

// Replaces `path` with `data` whole or not at all: a temporary file in the
// same folder, written and synced, renamed over `path`, and the folder
// synced.  An existing file's mode and owner pass to the new one (the owner
// as far as the user may set it); a new file gets the mode a plain create
// gives.  With `keep_backup` the previous file's exact bytes are kept as
// PATH.bak, with its mode.  A directory or device at `path`, or anything but
// a regular file at PATH.bak, is refused; a symbolic link at `path` is
// replaced, never followed.
bool replace_file(const std::string &path, std::string_view data, bool keep_backup, std::string &error);

} // namespace kdx
