// The GTK shell's tray icon as a tray host on the session bus sees it. The test binary is
// the host: it holds the StatusNotifierWatcher's name on a bus of its own and talks to the
// icon from a thread of its own while the shell runs.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/gtk/gtk_shell.h"
#include "shell/test_page.h"
#include "shell/test_support.h"

namespace shell {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItem = "org.kde.StatusNotifierItem";

// What GLib, GTK and GDK log at warning level or above while the test runs.
std::mutex gLogMu;
std::vector<std::string> gLogged;  // guarded by gLogMu

// GLib calls this on whichever thread logs, hence the lock around gLogged. Each record is still
// passed on to the default writer, so the normal output stays as it was, and the test can end by
// requiring gLogged to be empty.
GLogWriterOutput recordLog(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    std::string domain = "?", message;
    for (gsize i = 0; i < n; i++) {
      // A negative length marks a null-terminated string. A field with an explicit length is left
      // out, because reading it as a C string could run past its end.
      if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) domain = static_cast<const char*>(fields[i].value);
      if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) message = static_cast<const char*>(fields[i].value);
    }
    std::lock_guard lk(gLogMu);
    gLogged.push_back(domain + ": " + message);
  }
  return g_log_writer_default(level, fields, n, nullptr);
}

// The tray host's watcher: notes each item that registers, on a thread of its own.
class Watcher {
 public:
  // The context is made the thread default while the connection and the object are set up, because
  // GDBus delivers an object's method calls in the context that was the default at registration.
  // That is how onCall comes to run on thread_. If the connection fails, bus_ stays null and the
  // thread still starts, so the destructor needs no special case for joining.
  explicit Watcher(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (bus_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.kde.StatusNotifierWatcher'>"
          "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
          "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
          "</interface></node>",
          nullptr);
      static const GDBusInterfaceVTable table = {&Watcher::onCall, nullptr, nullptr, {}};
      // The object goes up before the name is requested, so a client that reacts to the name
      // appearing finds something there to call.
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &table, this, nullptr,
                                        nullptr);
      // The registration holds its own reference to the interface description, so the node can be
      // released here.
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kWatcher, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    if (err) g_error_free(err);
    // Pushing a context also acquires it for the pushing thread. It is popped here, on that same
    // thread, so that thread_ can take it over.
    g_main_context_pop_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  // Stops the loop, joins the thread and only then closes the connection, so onCall can no longer
  // be using the members that go away.
  ~Watcher() {
    // The quit is queued as a source instead of being called directly. If the new thread had not
    // yet entered g_main_loop_run, a direct quit would be lost and the join would wait forever; a
    // queued one runs once the loop does.
    GSource* s = g_idle_source_new();
    g_source_set_callback(
        s, [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(s, context_);
    // The context keeps its own reference to an attached source, so this drops only the local one.
    g_source_unref(s);
    thread_.join();
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GDBusConnection* bus() const { return bus_; }

  struct Item {
    std::string service, path;
  };
  // The items registered so far; waits up to 20 s for `n` of them.
  std::vector<Item> items(size_t n) {
    std::unique_lock lk(mu_);
    // On a timeout the list is returned as it is, so it can be shorter than `n`, even empty. With
    // `n` = 0 the condition holds at once and the call is a plain snapshot.
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return items_.size() >= n; });
    return items_;
  }

 private:
  // Runs on thread_, while items() waits on another. Both methods get the same empty reply, but
  // only an item's registration is recorded.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* invocation, gpointer data) {
    auto* w = static_cast<Watcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      // As hosts read it: a bus name, a name followed by the item's path, or a path alone
      // (on the caller's connection).
      const gchar* given = nullptr;
      g_variant_get(params, "(&s)", &given);
      std::string service = given, path = "/StatusNotifierItem";
      // "a.b/c" gives service "a.b" and path "/c"; "/c" alone gives the sender's own bus name and
      // "/c"; "a.b" keeps the default path.
      if (size_t slash = service.find('/'); slash != std::string::npos) {
        path = service.substr(slash);
        service = slash == 0 ? std::string(g_dbus_method_invocation_get_sender(invocation)) : service.substr(0, slash);
      }
      std::lock_guard lk(w->mu_);
      w->items_.push_back({service, path});
      w->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;  // guarded by mu_
};

// A call on the icon's objects from the host's side; null (and the reason in *why) on failure.
GVariant* call(GDBusConnection* bus, const std::string& service, const char* path, const char* iface,
               const char* method, GVariant* args, std::string* why) {
  GError* err = nullptr;
  // A floating `args` is consumed by the call, and a non-null reply belongs to the caller, who
  // must unref it. The call blocks for up to 10 s, so it has to come from a thread other than the
  // UI thread, which is the one that answers it.
  GVariant* r = g_dbus_connection_call_sync(bus, service.c_str(), path, iface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!r && why) *why = err ? err->message : "?";
  if (err) g_error_free(err);
  return r;
}

// The test's own thread runs the shell while hostSide plays the desktop. `seen` needs no lock,
// because hostSide alone writes it and it is read only after the join.
TEST(StatusTray, TheHostSeesOneIconWhoseClickShowsTheWindowAndWhoseMenuWorks) {
  shell::testing::SessionBus bus;
  if (!bus.problem().empty()) GTEST_SKIP() << bus.problem();
  // Before anything in this process reaches for the session bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  std::string why = testing::Display::ensure();
  if (!why.empty()) GTEST_SKIP() << "no X server for the GTK shell: " << why;
  if (!GtkShell::displayAvailable()) GTEST_SKIP() << "GTK cannot open the X display";
  // Whatever was logged before this point, such as while the display was opened, is not recorded.
  g_log_set_writer_func(&recordLog, nullptr, nullptr);

  Watcher host(bus.address());
  ASSERT_NE(host.bus(), nullptr);

  AppSettings app;
  app.iconPng = embeddedIcon();
  app.assets = testing::testAssets();
  WindowSettings hidden;
  // The window starts hidden, so that its becoming visible can be put down to the click.
  hidden.hidden = true;
  auto created = GtkShell::create(app, hidden);
  ASSERT_TRUE(created) << created.error().text();
  GtkShell& s = **created;

  std::atomic<int> iconClicks{0}, opens{0};
  s.onTrayClick([&] {
    iconClicks++;
    s.show();
  });
  // The underscore is deliberate input: dbusmenu reads a single one as an access-key mark, so a
  // literal one must reach the host doubled, as the expected "Open__Brackenlow" shows.
  s.setTrayMenu({MenuItem::entry("Open_Brackenlow", [&] { opens++; }), MenuItem::line(),
                 MenuItem::entry("Quit", [&] { s.quit(); })});

  struct Seen {
    std::vector<Watcher::Item> items;
    std::string problem;
    bool itemIsMenu = true;
    std::string id, menuPath;
    size_t pixmaps = 0;
    bool shownByClick = false;
    std::vector<std::string> labels;
    bool quitByMenu = false;
  } seen;
  bool timedOut = false;
  // A watchdog on the UI thread: after 120 s it notes the timeout and ends the GTK main loop, so a
  // Quit that does nothing fails the test instead of hanging it.
  guint dog = g_timeout_add_seconds(120, [](gpointer p) -> gboolean {
    *static_cast<bool*>(p) = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, &timedOut);

  std::thread hostSide([&] {
    GDBusConnection* b = host.bus();
    seen.items = host.items(1);
    if (seen.items.empty()) {
      seen.problem = "no icon registered";
      // Without this the main thread would stay in run() and never reach the join.
      s.quit();
      return;
    }
    const std::string service = seen.items[0].service;
    const char* item = seen.items[0].path.c_str();
    GVariant* all = call(b, service, item, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", kItem), &seen.problem);
    if (all) {
      // The reply is a tuple around one dictionary, so the properties are its child 0.
      GVariant* props = g_variant_get_child_value(all, 0);
      g_variant_lookup(props, "ItemIsMenu", "b", &seen.itemIsMenu);
      // The "&s" and "&o" formats lend pointers into `props`, so the text is copied into `seen`
      // before `props` is released.
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "Id", "&s", &text)) seen.id = text;
      if (g_variant_lookup(props, "Menu", "&o", &text)) seen.menuPath = text;
      GVariant* pix = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
      if (pix) {
        seen.pixmaps = g_variant_n_children(pix);
        g_variant_unref(pix);
      }
      g_variant_unref(props);
      g_variant_unref(all);
    }
    // A left click on the icon.
    GVariant* r = call(b, service, item, kItem, "Activate", g_variant_new("(ii)", 10, 10), &seen.problem);
    if (r) g_variant_unref(r);
    // The reply to Activate does not by itself prove that the window is up, so visibility is
    // polled for up to 200 x 100 ms = 20 s.
    for (int i = 0; i < 200 && !s.visible(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen.shownByClick = s.visible();
    // The host opens the menu: it asks whether to refresh, then reads the layout.
    if (!seen.menuPath.empty()) {
      r = call(b, service, seen.menuPath.c_str(), "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0),
               &seen.problem);
      if (r) g_variant_unref(r);
      // The "^as" format takes a null-terminated array of strings, so this one stands for an empty
      // list.
      const gchar* none[] = {nullptr};
      GVariant* layout = call(b, service, seen.menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii^as)", 0, -1, none), &seen.problem);
      if (layout) {
        // The reply holds a revision and then the root node, and a node holds its id, its
        // properties and its children. Hence child 1 here and child 2 of the root below.
        GVariant* root = g_variant_get_child_value(layout, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); i++) {
          GVariant* boxed = g_variant_get_child_value(children, i);
          // The children come as an array of variants, so each one has to be unwrapped before its
          // fields can be read.
          GVariant* child = g_variant_get_variant(boxed);
          GVariant* props = g_variant_get_child_value(child, 1);
          const gchar* text = nullptr;
          // An entry without a label is recorded by its type in brackets, which is how the
          // dividing line ends up as "[separator]" in the expected list.
          if (g_variant_lookup(props, "label", "&s", &text)) seen.labels.emplace_back(text);
          else if (g_variant_lookup(props, "type", "&s", &text)) seen.labels.emplace_back(std::string("[") + text + "]");
          g_variant_unref(props);
          g_variant_unref(child);
          g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
      }
      // The host's click on "Quit" (the third entry).
      r = call(b, service, seen.menuPath.c_str(), "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", 3, "clicked", g_variant_new_int32(0), 0u), &seen.problem);
      if (r) g_variant_unref(r);
      // This tells only that the host's event was answered. That the run really ended because of
      // it is shown by timedOut staying false.
      seen.quitByMenu = r != nullptr;
    }
    // Covers a missing menu and a failed event, where nothing else would end the run before the
    // watchdog.
    if (!seen.quitByMenu) s.quit();
  });

  auto st = s.run();
  hostSide.join();
  // A watchdog that has fired removed itself by its return value, and its id must not be removed a
  // second time.
  if (!timedOut) g_source_remove(dog);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(timedOut) << "the menu's Quit did not end the run";
  EXPECT_EQ(seen.problem, "");
  EXPECT_EQ(seen.items.size(), 1u) << "one registration";
  EXPECT_FALSE(seen.itemIsMenu) << "a left click is the icon's own, not the menu's";
  EXPECT_EQ(seen.id, "brackenlow-client");
  EXPECT_GE(seen.pixmaps, 1u) << "the picture travels with the icon";
  EXPECT_TRUE(seen.shownByClick);
  EXPECT_EQ(iconClicks.load(), 1);
  EXPECT_EQ(seen.labels, (std::vector<std::string>{"Open__Brackenlow", "[separator]", "Quit"}));
  EXPECT_EQ(opens.load(), 0);
  EXPECT_TRUE(seen.quitByMenu);
  // Asking for 0 items returns without waiting, so this looks at what had arrived by the end of
  // the run.
  EXPECT_EQ(host.items(0).size(), 1u) << "no second registration came later";
  // The shell is destroyed before the log is checked, so warnings from its teardown count too. It
  // also has to come before the lock, since recordLog takes the same mutex and would deadlock.
  created->reset();
  std::lock_guard lk(gLogMu);
  EXPECT_TRUE(gLogged.empty()) << ::testing::PrintToString(gLogged);
}

}  // namespace
}  // namespace shell
