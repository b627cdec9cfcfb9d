#include "internal/tunnel/log.h"

#include "internal/platform/paths.h"

#include <spdlog/sinks/dist_sink.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

namespace tunnel {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

std::tm localTm(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Splits ".../name.ext" into ".../name" and ".ext" (ext may be empty).
std::pair<std::string, std::string> splitExt(const std::string& path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
    return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

// Parses "YYYYMMDD-HHMMSS" as local time.
std::optional<system_clock::time_point> parseStamp(const std::string& s) {
  if (s.size() != 15 || s[8] != '-') return std::nullopt;
  for (size_t i = 0; i < s.size(); i++)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  auto num = [&](size_t at, size_t n) { return std::atoi(s.substr(at, n).c_str()); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  if (tt == -1) return std::nullopt;
  return system_clock::from_time_t(tt);
}

}  // namespace

std::string rotatedName(const std::string& path, system_clock::time_point t) {
  auto [stem, ext] = splitExt(path);
  std::tm tm = localTm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return stem + "." + buf + ext;
}

MidnightFileSink::MidnightFileSink(std::string path, std::chrono::hours keep, WallClock now)
    : path_(std::move(path)), keep_(keep), now_(std::move(now)) {
  std::lock_guard lk(mutex_);
  openLocked();
}

MidnightFileSink::~MidnightFileSink() {
  if (f_) std::fclose(f_);
}

void MidnightFileSink::openLocked() {
  if (f_) {
    std::fclose(f_);
    f_ = nullptr;
  }
  // Never through a link, and only a plain file of this user's: a file planted by another
  // user (or a link to one) is not written.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  f_ = ::fdopen(fd, "a");
  if (!f_) ::close(fd);
}

void MidnightFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!f_) return;
  spdlog::memory_buf_t out;
  formatter_->format(msg, out);
  std::fwrite(out.data(), 1, out.size(), f_);
  // Support reads this file after a failure; keep it current.
  std::fflush(f_);
}

void MidnightFileSink::flush_() {
  if (f_) std::fflush(f_);
}

void MidnightFileSink::tick() {
  if (localTm(now_()).tm_hour == 0) rotate();
}

void MidnightFileSink::rotate() {
  std::lock_guard lk(mutex_);
  auto now = now_();
  if (f_) {
    std::fclose(f_);
    f_ = nullptr;
  }
  std::error_code ec;
  fs::rename(path_, rotatedName(path_, now), ec);
  openLocked();
  removeOldLocked(now);
}

void MidnightFileSink::removeOldLocked(system_clock::time_point now) {
  auto [stem, ext] = splitExt(path_);
  fs::path dir = fs::path(path_).parent_path();
  std::string prefix = fs::path(stem).filename().string() + ".";
  auto cutoff = now - keep_ + std::chrono::milliseconds(5);
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 15 + ext.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    auto t = parseStamp(name.substr(prefix.size(), 15));
    if (!t || *t >= cutoff) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
  }
}

RotationTask::RotationTask(std::shared_ptr<MidnightFileSink> sink) : sink_(std::move(sink)) {
  thread_ = std::jthread([this](std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      // The next full hour of local time (local offsets are whole hours or halves; the
      // next full local hour is found by rounding local time, not UTC).
      auto now = system_clock::now();
      std::tm tm = localTm(now);
      tm.tm_min = 0;
      tm.tm_sec = 0;
      tm.tm_hour += 1;
      tm.tm_isdst = -1;
      auto next = system_clock::from_time_t(std::mktime(&tm));
      if (cv_.wait_until(lk, st, next, [] { return false; })) break;
      if (st.stop_requested()) break;
      if (system_clock::now() >= next) {
        lk.unlock();
        sink_->tick();
        lk.lock();
      }
    }
  });
}

RotationTask::~RotationTask() {
  thread_.request_stop();
  thread_.join();
}

namespace {
// The process's one tunnel logger, made at the first configureLog and kept: spdlog's default
// logger must not be replaced while other tasks log through it (and a new tunnel starts
// while the previous one may still be logging). Later calls swap only the file sink inside
// the distributing sink, under that sink's own lock, which every line also takes.
std::mutex gLogMu;
std::shared_ptr<spdlog::sinks::dist_sink_mt> gSinks;  // guarded by gLogMu (set once)
std::shared_ptr<spdlog::logger> gLogger;              // guarded by gLogMu (set once)
std::unique_ptr<RotationTask> gRotation;              // guarded by gLogMu
}  // namespace

std::shared_ptr<MidnightFileSink> configureLog(const LogOptions& opt) {
  std::lock_guard lk(gLogMu);
  gRotation.reset();
  auto sink = std::make_shared<MidnightFileSink>(opt.path.empty() ? LogPath() : opt.path, opt.keep, opt.now);
  sink->set_pattern("%Y-%m-%d %H:%M:%S.%e [%L] %v");
  if (!gLogger) {
    gSinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    gLogger = std::make_shared<spdlog::logger>("tunnel", gSinks);
    gLogger->set_level(opt.level);
    spdlog::set_default_logger(gLogger);
  }
  gLogger->set_level(opt.level);  // an atomic store in spdlog
  gSinks->set_sinks({sink});       // lines already being written finish on the previous file
  if (opt.rotationTask) gRotation = std::make_unique<RotationTask>(sink);
  return sink;
}

std::string LogPath() {
  auto state = platform::stateDir();
  if (!state) return {};
  // The folder and its parents are made for this user only; an existing "logs" must be a
  // folder of this user's (not a link), and is made private.
  std::error_code ec;
  fs::path dir = fs::path(*state) / "logs";
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return {};
  return (dir / "brackenlow-tunnel.log").string();
}

}  // namespace tunnel
