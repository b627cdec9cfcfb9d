// The tray icon of the GTK shell: a StatusNotifierItem on the session bus, its menu exported
// through the dbusmenu protocol, registered with the desktop's StatusNotifierWatcher (the
// tray host) whenever one is on the bus.
//
// A left click on the icon (the item's Activate, and a middle click's SecondaryActivate)
// runs the activate callback; the menu opens on a right click, drawn by the host. With no
// watcher on the bus there is no icon, and nothing else is shown in its place: the program
// stays reachable through a second launch.
//
// Lives on the UI thread: made, used and destroyed there, and its callbacks run there (GLib's
// default main context). Connecting to the bus never blocks that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace shell {

class StatusTray {
 public:
  struct Options {
    std::string id;               // the item's Id
    std::string title;            // its Title and tooltip
    std::string iconName;         // a name in the icon theme
    std::string iconThemePath;    // an extra folder the host searches for iconName ("" for none)
    std::string_view iconPng;     // the picture itself, for hosts that do not find the name
    std::function<void()> activate;
  };
  explicit StatusTray(Options options);
  ~StatusTray();
  StatusTray(const StatusTray&) = delete;
  StatusTray& operator=(const StatusTray&) = delete;

  // Replaces the menu; hosts that show it are told to read it again.
  void setMenu(const Menu& items);
  // The well-known name the item holds on the bus ("" until it holds one).
  std::string busName() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
