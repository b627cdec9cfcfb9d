// The program's icon on a mapped drive in the file manager. Windows: the default value of
// HKEY_CURRENT_USER\Software\Classes\Applications\Explorer.exe\Drives\<letter>\DefaultIcon
// holds the full path of the running program followed by ",0". Other systems have nothing
// to do (the mount folder carries the drive's label). Failures are ignored: the drive works
// without its icon. Thread-safe.
#pragma once

#include <string_view>

namespace platform {

// mountPoint is a letter with its colon ("Z:"); one trailing ":" is dropped, and nothing
// happens when nothing is left.
void setDriveIcon(std::string_view mountPoint);

// Deletes the letter's DefaultIcon key, then the letter's own key (which stays when
// something else still holds subkeys under it).
void clearDriveIcon(std::string_view mountPoint);

}  // namespace platform
