// Drive presentation: shows a FileLayer to the desktop as a drive. One implementation per
// system, chosen at build time: FUSE 3 on Linux (fuse_linux.cpp), WinFsp on Windows
// (winfsp_windows.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/files.h"
#include "internal/core/error.h"

namespace engine {

struct PresentOptions {
  std::string mountPoint;   // Linux: an absolute folder path; Windows: "X:"
  std::string volumeLabel;  // already cleaned (cleanLabel)
  std::chrono::nanoseconds attrTimeout = std::chrono::seconds(30);
};

class Presentation {
 public:
  virtual ~Presentation() = default;
  // Removes the drive. Requests still in the system fail; never waits for the NAS beyond
  // the SMB layer's time limit of a request already running.
  virtual void stop() = 0;
};

// The mount point to use when the caller gives none, and a check of one the caller gives.
// `inUse` tells whether a candidate is already taken by this engine.
core::Result<std::string> chooseMountPoint(const std::string& requested, const std::string& label,
                                           const std::function<bool(const std::string&)>& inUse);

core::Result<std::unique_ptr<Presentation>> present(std::shared_ptr<FileLayer> layer,
                                                    const PresentOptions& opts);

// The label shown for the volume: every ':' and '/' becomes a blank, white space is trimmed
// and the text is cut to 32 bytes (never inside a UTF-8 sequence).
std::string cleanLabel(std::string_view label);

}  // namespace engine
