#include "internal/platform/drive_icon.h"

namespace platform {

// The mount folder is named after the drive's label; there is no icon entry to keep.
void setDriveIcon(std::string_view) {}
void clearDriveIcon(std::string_view) {}

}  // namespace platform
