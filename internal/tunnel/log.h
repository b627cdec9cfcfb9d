// The tunnel client's process-wide log: "brackenlow-tunnel.log" in the "logs" folder of the
// user's state folder (made with mode 0700), level info and above, rotated at local midnight into
// "brackenlow-tunnel.YYYYMMDD-HHMMSS.log" (local time of the rotation), rotated files older
// than the keep period deleted. The tunnel client's code logs through spdlog's default
// logger: configureLog makes it once per process and afterwards only swaps its file.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tunnel {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A file sink with the midnight rotation rule. The file is opened for appending (created
// readable and writable by the user only), never through a symbolic link, and only when it
// is a plain file owned by the user; otherwise nothing is written. Thread-safe (spdlog's sink lock guards the file).
class MidnightFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  MidnightFileSink(std::string path, std::chrono::hours keep, WallClock now);
  ~MidnightFileSink() override;

  // The rotation task's hourly wake-up: rotates when the local hour is midnight.
  void tick();
  // Renames the file to its dated name, starts a new one and deletes rotated files whose
  // name time lies before now - keep + 5 ms.
  void rotate();

  const std::string& path() const { return path_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void openLocked();
  void removeOldLocked(std::chrono::system_clock::time_point now);

  const std::string path_;
  const std::chrono::hours keep_;
  const WallClock now_;
  std::FILE* f_ = nullptr;  // guarded by mutex_
};

// The dated name of a file rotated at `t` (local time): base + "." + YYYYMMDD-HHMMSS + ext.
std::string rotatedName(const std::string& path, std::chrono::system_clock::time_point t);

// Wakes at every full local hour and ticks the sink. Stops (and joins) when destroyed.
class RotationTask {
 public:
  explicit RotationTask(std::shared_ptr<MidnightFileSink> sink);
  ~RotationTask();
  RotationTask(const RotationTask&) = delete;
  RotationTask& operator=(const RotationTask&) = delete;

 private:
  std::shared_ptr<MidnightFileSink> sink_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

struct LogOptions {
  std::string path;                          // empty: LogPath()
  spdlog::level::level_enum level = spdlog::level::info;
  std::chrono::hours keep{72};
  WallClock now = [] { return std::chrono::system_clock::now(); };
  bool rotationTask = true;  // false in tests that tick by hand
};

// (Re)configures the process-wide log: the first call makes spdlog's default logger, each
// call gives it a new file sink (replacing the previous one and its rotation task) and
// sets its level. Safe while other tasks log. Returns the sink so tests can drive rotation.
// Fails silently (the log is for support only): when the file cannot be opened, log lines
// are dropped.
std::shared_ptr<MidnightFileSink> configureLog(const LogOptions& opt = {});

// The log file's path: "<state folder>/logs/brackenlow-tunnel.log", the folder made private
// to the user; "" (no log) when there is no state folder or "logs" is not the user's own.
std::string LogPath();

}  // namespace tunnel
