// The install identifier: 32 lower-case hexadecimal digits made once per installation and
// kept as "install-id" in the state folder, or an empty text when none could be had. Get is
// safe from any thread; the first call reads (or makes) the identifier exactly once and every
// caller of the run gets that same value, even when it is empty.
#pragma once

#include <string>
#include <string_view>

namespace installid {

std::string Get();

// The identifier in the file, or a new one written to it (content: the digits and a line
// feed, octal 600); empty when the state folder, the random source or the write fails.
std::string read();

// The trimmed text in lower case when it is exactly 32 hexadecimal digits, else empty.
std::string clean(std::string_view content);

}  // namespace installid
