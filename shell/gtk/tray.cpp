/*
 * Puts an icon with a menu into the desktop's tray by serving two D-Bus objects, one for the
 * StatusNotifierItem protocol and one for dbusmenu. Start-up is a chain of callbacks: connect to
 * the session bus, export both objects, own a bus name, watch for the tray host's watcher and
 * register with it each time it appears. After that the host drives everything, reading properties
 * and the menu layout and sending clicks back. State is shared without locks, so the tray has to
 * be created, changed and destroyed on the thread whose main loop delivers the callbacks.
 */
#include "shell/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>

namespace shell {

namespace {

// Registration sends only a bus name, so the item has to sit at the path the protocol fixes.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so both uses of the constant must stay the
// same.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Must stay in step with onItemProperty: each property listed here needs a branch there that
// returns exactly the type given here.
constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

// GDBus checks a call's arguments against these signatures before onMenuCall sees it, so the
// g_variant_get formats there rely on them. Change a signature and its format string together.
constexpr const char* kMenuXml =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg type='i' name='parentId' direction='in'/>"
    "<arg type='i' name='recursionDepth' direction='in'/><arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='u' name='revision' direction='out'/><arg type='(ia{sv}av)' name='layout' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='as' name='propertyNames' direction='in'/><arg type='a(ia{sv})' name='properties' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' name='id' direction='in'/><arg type='s' name='name' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<method name='Event'><arg type='i' name='id' direction='in'/><arg type='s' name='eventId' direction='in'/>"
    "<arg type='v' name='data' direction='in'/><arg type='u' name='timestamp' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' name='events' direction='in'/>"
    "<arg type='ai' name='idErrors' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' name='id' direction='in'/><arg type='b' name='needUpdate' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='ai' name='updatesNeeded' direction='out'/><arg type='ai' name='idErrors' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})' name='updatedProps'/>"
    "<arg type='a(ias)' name='removedProps'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u' name='revision'/><arg type='i' name='parent'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i' name='id'/><arg type='u' name='timestamp'/></signal>"
    "</interface></node>";

// Each item of this process gets a name of its own.
std::atomic<int> gItems{0};

// An icon as the protocol carries it: width, height, ARGB32 in network byte order.
struct Pixmap {
  int width = 0;
  int height = 0;
  // Rows from top to bottom without padding, width * height * 4 bytes in all; a 16 by 16 icon
  // takes 1024.
  std::string argb;
};

// Decodes the image once and scales it to several square sizes, so that the host can take the one
// nearest its panel. Empty or undecodable data gives an empty list, which leaves the host with the
// icon name.
std::vector<Pixmap> pixmapsFrom(std::string_view png) {
  std::vector<Pixmap> out;
  if (png.empty()) return out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The close finishes decoding, so the pixbuf is asked for only when both calls succeed. A failed
  // write has already closed the loader, which is why && may skip the close.
  bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr);
  // Borrowed from the loader, which therefore must live until the scaling is done.
  GdkPixbuf* source = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (source) {
    for (int size : {16, 22, 24, 32, 48, 64}) {
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR);
      if (!scaled) continue;
      // Takes an extra reference when there is alpha already, so that in both cases rgba and
      // scaled each own one and are released separately below.
      GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? g_object_ref(scaled) : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
      Pixmap p{size, size, {}};
      p.argb.resize(static_cast<size_t>(size) * size * 4);
      const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
      int stride = gdk_pixbuf_get_rowstride(rgba);
      for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
          // Source rows may be padded, so they are stepped by the stride, while the output is
          // packed: at size 22, the pixel at x 3, y 2 goes to byte (2 * 22 + 3) * 4 = 188.
          const guchar* px = pixels + y * stride + x * 4;
          char* to = p.argb.data() + (static_cast<size_t>(y) * size + x) * 4;
          // GdkPixbuf stores R, G, B, A; the protocol wants A first. The bytes 10, 20, 30, 255
          // become 255, 10, 20, 30, and writing them singly gives the same order on any CPU.
          to[0] = static_cast<char>(px[3]);
          to[1] = static_cast<char>(px[0]);
          to[2] = static_cast<char>(px[1]);
          to[3] = static_cast<char>(px[2]);
        }
      }
      out.push_back(std::move(p));
      g_object_unref(rgba);
      g_object_unref(scaled);
    }
  }
  g_object_unref(loader);
  return out;
}

// Returns a floating reference that the receiving GVariant call or GDBus takes over. The builder
// has a full type, so an empty list also yields a valid empty array.
GVariant* pixmapVariant(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps) {
    // Copies the bytes, so the result does not depend on the Pixmap staying alive.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

// dbusmenu reads "_" as the mark of a mnemonic.
std::string menuLabel(const std::string& label) {
  std::string out;
  for (char c : label) {
    // Doubling keeps the underscore visible: "log_file" is sent as "log__file".
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

}  // namespace

// Its address is the user data of the bus callbacks, so it must stay in one place for the tray's
// whole life; StatusTray holds it by unique_ptr.
struct StatusTray::Impl {
  Options options;
  std::vector<Pixmap> pixmaps;
  Menu menu;              // item i has the id i + 1; 0 is the root
  // Raised by each setMenu() and sent with each layout, so that a host can tell an old layout from
  // the current one.
  guint32 revision = 1;

  // Covers the two asynchronous calls that can outlive the tray: getting the bus and registering
  // the item.
  GCancellable* cancel = g_cancellable_new();
  // Null until onBus has run, and for good when there is no session bus; the tray then stays
  // without an icon.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* itemInfo = nullptr;
  GDBusNodeInfo* menuInfo = nullptr;
  // As with the ids below, 0 means not set up, which the destructor and setMenu() test for.
  guint itemObject = 0;
  guint menuObject = 0;
  guint owner = 0;
  guint watch = 0;
  std::string name;

  // Cancels first, so that a pending onBus ends with an error and leaves the dead Impl alone. The
  // watch, the name and the objects all carry this as user data and are dropped next, while the
  // connection they belong to is still referenced.
  ~Impl() {
    g_cancellable_cancel(cancel);
    if (watch) g_bus_unwatch_name(watch);
    if (owner) g_bus_unown_name(owner);
    if (bus && itemObject) g_dbus_connection_unregister_object(bus, itemObject);
    if (bus && menuObject) g_dbus_connection_unregister_object(bus, menuObject);
    if (itemInfo) g_dbus_node_info_unref(itemInfo);
    if (menuInfo) g_dbus_node_info_unref(menuInfo);
    if (bus) g_object_unref(bus);
    g_object_unref(cancel);
  }

  // Callbacks are entered from GLib's C code, which an exception must not unwind through, so it
  // ends here as a line on stderr. An empty function is skipped.
  void run(const std::function<void()>& fn, const char* what) {
    if (!fn) return;
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tray: %s failed: %s\n", what, e.what());
    } catch (...) {
      std::fprintf(stderr, "tray: %s failed\n", what);
    }
  }

  // ---- the bus ----

  static void onBus(GObject*, GAsyncResult* res, gpointer data) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_finish(res, &err);
    if (!bus) {
      // Cancelled (the tray is gone: data must not be touched) or no session bus.
      g_error_free(err);
      return;
    }
    auto* d = static_cast<Impl*>(data);
    // The bus ending must not end the program (whose drives are still to be unmounted).
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Keeps the reference that g_bus_get_finish returned; the destructor releases it.
    d->bus = bus;
    d->exportObjects();
  }

  // Both objects are exported before the name is requested, so whoever finds the name also finds
  // them answering. A failed export stops the chain: owner stays 0, no name is taken and no icon
  // is registered.
  void exportObjects() {
    itemInfo = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    menuInfo = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    static const GDBusInterfaceVTable itemTable = {&Impl::onItemCall, &Impl::onItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuTable = {&Impl::onMenuCall, &Impl::onMenuProperty, nullptr, {}};
    auto exportOne = [this](const char* path, GDBusNodeInfo* info, const GDBusInterfaceVTable* table) -> guint {
      GError* err = nullptr;
      guint id = g_dbus_connection_register_object(bus, path, info->interfaces[0], table, this, nullptr, &err);
      if (!id) {
        std::fprintf(stderr, "tray: %s\n", err->message);
        g_error_free(err);
      }
      return id;
    };
    if (!(itemObject = exportOne(kItemPath, itemInfo, &itemTable))) return;
    if (!(menuObject = exportOne(kMenuPath, menuInfo, &menuTable))) return;
    // With process id 4711 the first tray is "org.kde.StatusNotifierItem-4711-1" and a second one
    // in the same process ends in "-2".
    name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++gItems);
    // Without queueing, a name that is already taken is refused at once; onNameAcquired then does
    // not run and the item is not registered.
    owner = g_bus_own_name_on_connection(bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &Impl::onNameAcquired,
                                         nullptr, this, nullptr);
  }

  // The watch starts only now, because the registration passes our name to the watcher and that
  // name must already lead to this connection.
  static void onNameAcquired(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    // The host's watcher may come, go and come back (a panel restarts): each time it comes,
    // the item registers once.
    if (!d->watch) {
      // Also reports a watcher that is already running, so no separate first registration is
      // needed.
      d->watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &Impl::onWatcherAppeared, nullptr, d, nullptr);
    }
  }

  static void onWatcherAppeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    // Passes no user data: the reply can arrive after the tray is gone, so onRegistered must not
    // need it. The call gives up after 10 seconds.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", d->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, d->cancel,
                           &Impl::onRegistered, nullptr);
  }

  static void onRegistered(GObject* source, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (reply) {
      g_variant_unref(reply);
    } else {
      // A cancelled call is the normal end when the tray is destroyed while registering, so it is
      // not reported.
      if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        std::fprintf(stderr, "tray: the tray host refused the icon: %s\n", err->message);
      }
      g_error_free(err);
    }
  }

  // ---- the item ----

  static void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                         GDBusMethodInvocation* invocation, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    // The reply goes out before the handler runs, so the host does not wait for whatever a click
    // sets off.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(method, "Activate") == 0 || g_strcmp0(method, "SecondaryActivate") == 0) {
      d->run(d->options.activate, "the click on the icon");
    }
    // ContextMenu: hosts that call it instead of reading the menu get nothing; Scroll: nothing.
  }

  // Answers from the current options and pixmaps on each read. It must return either a value or
  // null with the error set, and GDBus takes over the returned reference.
  static GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError** error, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    const Options& o = d->options;
    std::string_view p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(o.id.c_str());
    if (p == "Title") return g_variant_new_string(o.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(o.iconName.c_str());
    if (p == "IconThemePath") return g_variant_new_string(o.iconThemePath.c_str());
    if (p == "IconPixmap") return pixmapVariant(d->pixmaps);
    if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName") return g_variant_new_string("");
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmapVariant({});
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", o.iconName.c_str(), pixmapVariant({}), o.title.c_str(), "");
    }
    // Tells the host that a plain click should call Activate and not just open the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // ---- the menu ----

  GVariant* itemProperties(int id) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // The root only announces that it has children. An id outside the menu falls through both
    // branches and gives an empty dictionary, which GetProperty relies on.
    if (id == 0) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (id > 0 && static_cast<size_t>(id) <= menu.size()) {
      // Ids start at 1 because 0 is the root, so id 3 reads menu[2].
      const MenuItem& item = menu[static_cast<size_t>(id) - 1];
      if (item.separator) {
        g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
      } else {
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menuLabel(item.label).c_str()));
        g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      }
      g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  // Builds the nested (id, properties, children) form. Depth 0 means no children and a negative
  // depth means no limit, so -1 is passed on unchanged while 1 becomes 0. The menu is flat: only
  // id 0 has children, so the recursion ends one level down.
  GVariant* layout(int id, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (size_t i = 0; i < menu.size(); i++) {
        g_variant_builder_add(&children, "v", layout(static_cast<int>(i) + 1, depth > 0 ? depth - 1 : depth));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, itemProperties(id), &children);
  }

  // Accepts the root too: with three entries, ids 0 to 3 are known.
  bool knows(int id) const { return id >= 0 && static_cast<size_t>(id) <= menu.size(); }

  void click(int id) {
    // Stricter than knows(), as the root cannot be clicked. Stale ids from an earlier, longer menu
    // also end here.
    if (id <= 0 || static_cast<size_t>(id) > menu.size()) return;
    // A copy: the click may replace the menu.
    std::function<void()> fn = menu[static_cast<size_t>(id) - 1].onClick;
    run(fn, "a menu entry");
  }

  // Each branch must answer the invocation exactly once, by value or by error, because answering
  // gives it up.
  static void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    std::string_view m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      // The list of wanted property names is skipped, so the host gets all properties whatever it
      // asked for.
      g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
      if (!d->knows(parent)) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", parent);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", d->revision, d->layout(parent, depth)));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai@as)", &ids, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        // Unknown ids are left out of the reply instead of failing the whole call, so one stale id
        // does not cost the host the others.
        if (d->knows(id)) g_variant_builder_add(&b, "(i@a{sv})", id, d->itemProperties(id));
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* props = d->itemProperties(id);
      // The value found carries a reference of its own, so it outlives props. That dictionary is
      // still floating and has to be sunk before it can be released.
      GVariant* value = d->knows(id) ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      g_variant_unref(g_variant_ref_sink(props));
      if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
      bool clicked = g_strcmp0(event, "clicked") == 0;
      // Answered before the click runs, so a slow handler does not hold up the host. An unknown id
      // gets the same empty reply and is dropped in click().
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (clicked) d->click(id);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      // Clicks are gathered first and run after the reply, since a handler may replace the menu
      // and so change what knows() accepts halfway through. On a menu of three entries, clicks on
      // 1 and 9 return 9 as an error and run entry 1.
      std::vector<gint32> clicks;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!d->knows(id)) g_variant_builder_add(&errors, "i", id);
        else if (g_strcmp0(event, "clicked") == 0) clicks.push_back(id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (gint32 c : clicks) d->click(c);
    } else if (m == "AboutToShow") {
      // No update is needed before showing, because setMenu() already announces each change with
      // LayoutUpdated.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
    }
  }

  static GVariant* onMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError** error, gpointer) {
    std::string_view p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }
};

// Returns before the bus is connected; the rest follows once the main loop runs. The options and
// pixmaps are filled in first, because the host may read them as soon as the objects are exported.
StatusTray::StatusTray(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->pixmaps = pixmapsFrom(impl_->options.iconPng);
  // The callback runs on this (the UI) thread; a cancelled one does not touch the tray.
  g_bus_get(G_BUS_TYPE_SESSION, impl_->cancel, &Impl::onBus, impl_.get());
}

// Defined here because Impl has to be complete where the unique_ptr deletes it.
StatusTray::~StatusTray() = default;

// Menu and revision change before the signal, as the host answers it by fetching the layout.
// Before the export only the copy is stored, and the first GetLayout then serves it. Ids are
// positions, so they are given out anew with each menu.
void StatusTray::setMenu(const Menu& items) {
  Impl& d = *impl_;
  d.menu = items;
  d.revision++;
  if (d.bus && d.menuObject) {
    // Parent 0 is the root: the host is told to read the whole menu again.
    g_dbus_connection_emit_signal(d.bus, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                  g_variant_new("(ui)", d.revision, 0), nullptr);
  }
}

// The owner id is set when the name is requested, so the name shows from then on, even before the
// bus has granted it.
std::string StatusTray::busName() const { return impl_->owner ? impl_->name : std::string(); }

}  // namespace shell
