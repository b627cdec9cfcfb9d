// The application record: the one App of the process, its screen snapshot and every
// operation the page calls by name.
//
// Locking: mu_ (reader-writer) guards every field marked below. It is always taken before
// a tunnel's or a mount manager's own lock and never held across network, mount or process
// work, except that State() holds the read lock while it asks the tunnel for its route,
// the manager for its drives and reads the session file. quitting_ is atomic.
// Every public operation is safe to call from any task at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/world.h"
#include "internal/core/json.h"

namespace app {

struct DriveState {
  std::string MountPoint, Label, Share, State, Detail;
};

struct UI {
  std::string NasID;
  bool Online = false;
  std::string NasNote, User;
  bool SignedIn = false, Configured = false;
  std::string Mode, ModeLabel, Step, Warning, Update;
  bool Autostart = false;
  std::string Version, InstallID, Notice, NoticeLevel;
  bool Blocked = false;
  std::string Support, Platform;
  std::vector<DriveState> Drives;
};
core::OJson toJson(const UI& ui);

// The address opened for a support contact: "https:" and "mailto:" addresses as they are,
// a bare mail address with "mailto:", a bare host name (with a path) as an HTTPS address.
// "" for anything else (another scheme, a file or network path): that is never opened.
std::string supportURL(const std::string& contact);

struct driveHealth {
  std::string state, detail;
};

// One entry of the tray menu; an empty label is a separator.
struct MenuItem {
  std::string label;
  std::function<void()> onClick;
};

// What the application needs of the desktop shell.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void ShowWindow() = 0;  // show and focus
  virtual void Quit() = 0;        // ends the shell's run (cancels the application context)
  virtual void SetTrayMenu(const std::vector<MenuItem>& menu) = 0;
};

// Timings and ports that tests change; the defaults are the product's.
struct AppOptions {
  int localPort = 0;  // first of the tunnel's two local ports; 0: chosen by the system
  core::Duration watchPause = core::seconds(8);
  core::Duration listLimit = core::seconds(6);
  core::Duration quitDelay = core::seconds(2);
  // A reconnect that fails is tried again after retryFirst, the pause doubling after each
  // failure up to retryMax, for as long as the user stays signed in.
  core::Duration retryFirst = core::seconds(3);
  core::Duration retryMax = core::seconds(60);
  // When set (Linux: "<home>/Brackenlow"), a drive's place must be a folder right inside it,
  // as the program chooses them; a place given by the page or a remembered one elsewhere
  // is refused.
  std::string drivesFolder;
};

class App {
 public:
  App(std::shared_ptr<World> world, std::string version, std::string platform, AppOptions t = {});
  ~App();

  // Shell wiring (process entry): set once before the shell runs.
  void setDesktop(Desktop* d) { desktop_ = d; }
  // Called after every change of the progress text or of a drive's health, on the task that
  // made it and with no lock of the App held, so that a caller sees each state the screen
  // could show (however briefly). Empty: nothing is called. May be set at any time; a call
  // already under way may still run the function it replaced.
  void setOnChange(std::function<void()> fn);

  // Lifecycle hooks the shell calls.
  void ServiceStartup(const Context& ctx);
  void ServiceShutdown();
  // Whether a window close should be turned into a hide.
  bool keepWindowOnClose() const { return !quitting_.load(); }
  // The tray's "Exit" (and the stop signals): the shutdown runs on a task of its own, so the
  // window stays responsive; the shell is told to quit when the drives are unmounted.
  void exitFromTray();
  void setupTray();
  void showWindow();

  // Page operations.
  UI State();
  Status CheckID(const std::string& typed);
  Result<std::vector<std::string>> SignIn(const std::string& user, const std::string& pass, bool remember);
  void SignOut();
  Result<std::vector<std::string>> Shares();
  std::vector<std::string> FreeDrives();
  Status AddDrive(const std::string& share, const std::string& mountPoint);
  Status MapDrive(const std::string& share, const std::string& mountPoint);
  Status RemoveDrive(const std::string& mountPoint);
  Status OpenDrive(const std::string& mountPoint);
  bool AutostartEnabled();
  Status SetAutostart(bool on);
  Status OpenDSM();
  Status OpenHomepage();
  Status OpenSupport();
  std::string UpdateAvailable();
  Result<std::string> CheckUpdate();
  Status InstallUpdate();

  // Background work (started by the entry and ServiceStartup; public for tests).
  void restoreSession();
  // Runs restoreSession as a background task of this App, so that joinBackground waits for
  // it: a quit in the middle of a mount never leaves the mount behind.
  void startRestore();
  // A network change or a resume: a reconnect waiting for its next try tries at once.
  void wakeReconnect();
  void loadServiceConfig(const Context& ctx);
  void checkForUpdate(const Context& ctx);
  void watchDrives(const Context& ctx);
  void checkDrives(const Context& ctx);
  Status readable(const std::string& mountPoint);
  void reconnect(const Context& ctx);
  void shutdown();
  Context appContext() const;
  void setStep(const std::string& text);
  void setHealth(const std::string& mountPoint, const std::string& state, const std::string& detail,
                 std::optional<uint64_t> since = std::nullopt);
  void rebuildTrayMenu();
  void enableAutostartOnce();

  // Waits for the background tasks this App started (tests and process end).
  void joinBackground();

 private:
  Result<std::string> serviceDomain();
  void applyServiceConfig(const config::ServiceConfig& c);
  void applyRelease(const update::Release& r);
  void want(const std::string& share, const std::string& mountPoint);
  // Whether the user removed `mp` after the list was copied at count `since`; caller holds mu_.
  bool removedSinceLocked(const std::string& mp, uint64_t since) const;
  // AddDrive; with `since`, a mapping on the user's behalf (restore, watch, reconnect): a
  // drive removed after `since` is not mounted, or unmounted again when its removal came
  // during the mount.
  Status addDrive(const std::string& share, const std::string& mountPoint, std::optional<uint64_t> since);
  void forget(const std::string& mountPoint);
  // Drops the wanted list when it belongs to a NAS other than `nasID`; caller holds mu_.
  void keepListOfLocked(const std::string& nasID);
  // Writes the session file, unless the session `gen` has ended (sign-out, quit).
  void remember(uint64_t gen);
  void remember();
  // Sign-in with the account given, for the session generation `gen`: fails without
  // touching anything when the generation moved (a sign-out or quit came in between).
  Result<std::vector<std::string>> connect(const std::string& user, const std::string& pass, bool remember,
                                           uint64_t gen);
  // Maps the drives again (restore, reconnect); a failure is shown classified on its row.
  void mapAgain(const std::vector<state::Mount>& drives, uint64_t gen, uint64_t since);
  // The watch's next try of a restore's sign-in that failed (see restoreUser_), when due.
  void retryRestore();
  // After a sign-in failure: when another try cannot cure it, says so in the NAS's note
  // and returns true; otherwise shows the failure's plain note and returns false.
  bool noteSignInFailure(const core::Error& why, uint64_t gen);
  bool current(uint64_t gen);
  // Whether the signed-in session is still the live one (see liveGen_); caller holds mu_.
  bool liveLocked() const { return signedIn_ && liveGen_ == sessionGen_; }
  // The count of wakeReconnect calls so far.
  uint64_t wakes();
  // Waits `pause`, or not at all once wakeReconnect was called after wakes() gave `seen`;
  // false when ctx ends first.
  bool retryPause(const Context& ctx, core::Duration pause, uint64_t seen);
  // The reconnect for a watch cycle's verdict on the manager `judged`, made in session
  // generation `gen`: nothing is done when the connection or the session changed since.
  void reconnectJudged(const Context& ctx, const std::shared_ptr<MountManager>& judged, uint64_t gen);
  std::string pointOf(const std::string& share);
  // Whether `mp` is one of this program's drives: in its list or mounted by it.
  bool holds(const std::string& mp);
  void report(const config::Connection& c, const std::string& mode, core::Duration elapsed);
  void spawn(std::function<void()> fn);

  const std::shared_ptr<World> world_;
  const std::string version_, platform_;
  const AppOptions timings_;
  Desktop* desktop_ = nullptr;  // set before concurrent use

  mutable std::shared_mutex mu_;
  std::optional<Context> ctx_;                    // guarded by mu_
  std::shared_ptr<Tunnel> tun_;                   // guarded by mu_
  std::shared_ptr<MountManager> mgr_;             // guarded by mu_
  std::shared_ptr<MountClient> client_;           // guarded by mu_
  std::optional<config::Connection> conn_;        // guarded by mu_
  std::string nasID_, domain_, user_, pass_;      // guarded by mu_
  std::string support_, notice_, noticeLevel_;    // guarded by mu_
  std::string minVersion_;                        // guarded by mu_
  bool online_ = false;                           // guarded by mu_
  std::string nasNote_;                           // guarded by mu_
  bool signedIn_ = false, saveLogin_ = false;     // guarded by mu_
  std::string step_;                              // guarded by mu_
  std::vector<state::Mount> desired_;             // guarded by mu_
  std::map<std::string, driveHealth> health_;     // guarded by mu_
  bool autostartTouched_ = false;                 // guarded by mu_
  std::optional<update::Release> newer_;          // guarded by mu_
  uint64_t sessionGen_ = 0;                       // guarded by mu_
  // The generation the current sign-in was made under. The session is live while it equals
  // sessionGen_ and signedIn_ is set: once a sign-out, Quit or update moved the generation,
  // the watch and the reconnect neither sign in nor mount again.
  uint64_t liveGen_ = 0;                          // guarded by mu_
  // Removals: forgets_ counts every forget; forgotten_ holds, per mount point, the count at
  // its last forget. Background mapping (restore, watch, reconnect) works on a copy of the
  // list taken at count `since` and maps no drive forgotten after it.
  uint64_t forgets_ = 0;                          // guarded by mu_
  std::map<std::string, uint64_t> forgotten_;     // guarded by mu_
  // The NAS the wanted list belongs to; the list is not carried over to another NAS.
  std::string listNas_;                           // guarded by mu_
  // A restore whose sign-in failed for a reason that may pass (no network yet at logon, the
  // relay away a moment): the watch tries its sign-in again, the pause doubling from
  // retryFirst up to retryMax, while the session generation stays restoreGen_ and nobody
  // signed in. Empty user: none pending.
  std::string restoreUser_, restorePass_;         // guarded by mu_
  uint64_t restoreGen_ = 0;                       // guarded by mu_
  core::Duration restorePause_{};                 // guarded by mu_
  core::TimePoint restoreNext_{};                 // guarded by mu_

  void changed();
  std::atomic<std::shared_ptr<const std::function<void()>>> onChange_;

  std::atomic<bool> quitting_{false};
  std::mutex trayMu_;  // serialises menu rebuilds
  bool trayReady_ = false;  // guarded by trayMu_

  std::mutex fileMu_;  // serialises writing and clearing the session file

  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  uint64_t wakes_ = 0;  // guarded by wakeMu_

  std::mutex bgMu_;
  std::vector<std::jthread> background_;  // guarded by bgMu_
};

}  // namespace app
