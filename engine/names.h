// Names on a drive: which names an SMB share can hold as one path component, and the names
// libfuse gives files that are deleted while still open.
#pragma once

#include <string_view>

namespace engine {

// The longest name, in bytes, that the drive takes (what its statfs reports).
inline constexpr size_t kNameMax = 255;

// 0 when `name` (one component) can be made on an SMB share, else the errno to give:
// ENAMETOOLONG for more than kNameMax bytes, EILSEQ for text that is not UTF-8, EINVAL for a
// character SMB forbids in a name (\ : * ? " < > | and control characters: a backslash is
// SMB's separator, a colon names a stream, * and ? are patterns) or a name that ends in a dot
// or space (servers drop those, so the name would address another file).
int nameError(std::string_view name);

// The first such errno of any component of a "/"-rooted path; 0 when all are fine.
int pathError(std::string_view path);

// Whether `name` is one that libfuse gives a file that was deleted (or replaced by a rename)
// while open: ".fuse_hidden" followed by hex digits. Such a file is gone for everyone but its
// open handles.
bool isDeletedOpenName(std::string_view name);

}  // namespace engine
