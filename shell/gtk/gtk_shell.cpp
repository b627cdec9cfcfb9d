/*
 * Shows a page in a WebKitGTK view inside a GTK window, serving its files through a custom URI
 * scheme. A page call arrives in onMessage as a JSON string, runs through handleCall on a task,
 * and its reply is dispatched to the GTK thread, where it is evaluated as script and matched to
 * its promise. The window methods take the same dispatch route, so other threads may call them.
 * create builds the window and tray, then run blocks in the main loop until quit and tears both
 * down; a shell runs once.
 */
#include "shell/gtk/gtk_shell.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <thread>

#include "shell/gtk/tray.h"
#include "shell/tasks.h"

namespace shell {

namespace {

constexpr const char* kScheme = "brackenlow";
constexpr const char* kHost = "app";
constexpr const char* kHandler = "brackenlow";
constexpr const char* kIconName = "brackenlow-client";

// The run-time script: calls go out through the script message handler, replies come back
// through window.brackenlow._reply and are matched by id.
constexpr std::string_view kRuntimeJS = R"JS("use strict";
// Brackenlow shell run-time (WebKitGTK).
(() => {
  if (window.brackenlow) return;
  const pending = new Map();
  let nextId = 1;
  function reply(answer) {
    const p = answer && pending.get(answer.id);
    if (!p) return;
    pending.delete(answer.id);
    if (Object.prototype.hasOwnProperty.call(answer, "error")) p.reject(new Error(answer.error));
    else p.resolve(answer.result === undefined ? null : answer.result);
  }
  function call(method, params) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      const handler = window.webkit && window.webkit.messageHandlers &&
        window.webkit.messageHandlers.brackenlow;
      if (!handler) {
        reject(new Error("the program cannot be reached"));
        return;
      }
      pending.set(id, { resolve, reject });
      try {
        handler.postMessage(JSON.stringify({ id, method, params: Array.isArray(params) ? params : [] }));
      } catch (e) {
        pending.delete(id);
        reject(new Error("the program cannot be reached: " + (e && e.message ? e.message : e)));
      }
    });
  }
  Object.defineProperty(window, "brackenlow", {
    value: Object.freeze({ call, _reply: reply }),
    enumerable: true,
  });
})();
)JS";

// Set once by initGtk, and only when GTK starts. Until then it equals no running thread's id.
std::thread::id gUiThread;

gboolean runQueued(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  // Makes the source one-shot; GLib then calls deleteQueued, which frees the function.
  return G_SOURCE_REMOVE;
}

void deleteQueued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool initGtk() {
  static std::once_flag once;
  static bool ok = false;
  // The first outcome sticks: a failed start is not tried again, and later calls just return it.
  std::call_once(once, [] {
    // The accessibility bridge only adds warnings when no session bus runs.
    g_setenv("NO_AT_BRIDGE", "1", FALSE);
    // The window's class, by which desktops match it to the program's desktop entry.
    if (!g_get_prgname()) g_set_prgname(kIconName);
    // Unlike gtk_init, this returns FALSE instead of ending the process when no display opens.
    ok = gtk_init_check(nullptr, nullptr);
    // Whichever thread gets here first becomes the GTK thread, even if it only asked
    // displayAvailable.
    if (ok) gUiThread = std::this_thread::get_id();
  });
  return ok;
}

}  // namespace

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  AppSettings app;
  WindowSettings settings;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* webContext = nullptr;
  std::unique_ptr<StatusTray> tray;
  // Stays empty unless the tray icon file was written, so teardown knows whether there is
  // something to delete.
  std::string iconDir;
  // Written by the show and hide signals on the GTK thread and read by visible() from other
  // threads, hence atomic.
  std::atomic<bool> visible{false};
  // Remembers a quit that comes before the main loop runs, when gtk_main_quit would have nothing
  // to stop.
  std::atomic<bool> quitRequested{false};
  bool ran = false;
  Tasks tasks;

  // Scheme handler: serves the run-time script and the page's files.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
    std::string_view data_, mime;
    bool found = false;
    // Another host under the same scheme gets the not-found error, even for a path that exists.
    if (host && std::string_view(host) == kHost) {
      if (path == kRuntimePath) {
        data_ = kRuntimeJS;
        mime = "text/javascript";
        found = true;
      } else if (d->app.assets) {
        // Asset names carry no leading slash: "/" gives "index.html", "/a.js" gives "a.js" and
        // "/docs/" gives "docs/index.html".
        std::string rel = path.size() > 1 ? path.substr(1) : "index.html";
        if (rel.ends_with("/")) rel += "index.html";
        if (auto a = d->app.assets(rel)) {
          data_ = a->data;
          mime = a->mimeType;
          found = true;
        }
      }
    }
    if (!found) {
      g_autoptr(GError) err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
      webkit_uri_scheme_request_finish_error(request, err);
      return;
    }
    // The bytes are embedded in the program and outlive the stream.
    g_autoptr(GInputStream) stream =
        g_memory_input_stream_new_from_data(data_.data(), static_cast<gssize>(data_.size()), nullptr);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(data_.size()));
    // A string_view need not end in a null byte, so the C call gets a copy that does.
    std::string contentType(mime);
    webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
  }

  // A page call: run it on a task of its own and post the reply back.
  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The run-time script posts the output of JSON.stringify, so a message of another type is
    // dropped without a reply.
    if (!jsc_value_is_string(value)) return;
    g_autofree char* text = jsc_value_to_string(value);
    std::string message(text);
    // The task owns its copy of the message, as text is freed on return. Running handleCall here
    // instead would freeze the window for as long as the call takes.
    d->tasks.spawn([d, message = std::move(message)] {
      std::string reply = d->self->handleCall(message);
      d->self->dispatch([d, reply = std::move(reply)] {
        // Teardown may have come between the call and its reply; it clears view, and the late
        // reply is dropped.
        if (!d->view) return;
        // The reply is spliced in as a JavaScript expression, so {"id":3,"result":true} becomes
        // the argument of _reply. The check in front covers a page that has not loaded the
        // run-time script.
        std::string script = "window.brackenlow && window.brackenlow._reply(" + reply + ");";
        webkit_web_view_evaluate_javascript(d->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
      });
    });
  }

  // Keeps the web view on the program's own page.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves responses to WebKit's default handling. The cast below is valid only for the
    // two navigation types.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    std::string prefix = std::string(kScheme) + "://" + kHost + "/";
    // New-window requests fail the type test and are ignored even when they point to the program's
    // own page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
        std::string_view(uri).starts_with(prefix)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // A crashed page process would leave a blank window: load the page again.
  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer) {
    // A termination asked for through the API is deliberate, and a reload would undo it.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    auto hook = d->self->closeHook();
    // With no hook set, closing the window quits the program.
    if (hook && hook() == CloseAction::Hide) {
      gtk_widget_hide(d->window);
    } else {
      d->self->quit();
    }
    return TRUE;  // the window is destroyed by run() on the way out, never by a close
  }

  static void onShow(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->visible = true; }
  static void onHide(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->visible = false; }

  void buildWindow() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    GdkGeometry hints{};
    hints.min_width = settings.minWidth;
    hints.min_height = settings.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    if (!app.iconPng.empty()) {
      // The loader must be closed before the picture is complete, and it owns the pixbuf it
      // returns, so source is not released separately.
      g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(app.iconPng.data()),
                                  app.iconPng.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        // The sizes desktops draw. The source picture itself is too big to travel: X drops an
        // icon list larger than one request, and the window would show none.
        GdkPixbuf* source = gdk_pixbuf_loader_get_pixbuf(loader);
        GList* icons = nullptr;
        for (int size : {16, 24, 32, 48, 64, 128}) {
          if (GdkPixbuf* p = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR)) {
            icons = g_list_append(icons, p);
          }
        }
        gtk_window_set_icon_list(GTK_WINDOW(window), icons);
        // The window holds its own references to the icons, so the list and the ones taken here
        // are released.
        g_list_free_full(icons, g_object_unref);
      }
    }

    webContext = webkit_web_context_new();
    // The scheme has to be registered before the view loads its first address below. The handler
    // gets this as a raw pointer.
    webkit_web_context_register_uri_scheme(webContext, kScheme, &Impl::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The signal's detail must equal the handler name registered next, which is also the name the
    // run-time script posts to. Connecting first means no message can arrive unheard.
    g_signal_connect(content, (std::string("script-message-received::") + kHandler).c_str(),
                     G_CALLBACK(&Impl::onMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, kHandler);

    // Both properties can be set only at construction, so they are passed to g_object_new.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext,
                                        "user-content-manager", content, nullptr));
    // The view keeps its own reference to the manager.
    g_object_unref(content);
    // Scales components from 0-255 to the 0-1 range GDK expects: 51 becomes 0.2.
    GdkRGBA bg{settings.background[0] / 255.0, settings.background[1] / 255.0,
               settings.background[2] / 255.0, settings.background[3] / 255.0};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::onDecidePolicy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessTerminated),
                     this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::onDelete), this);
    g_signal_connect(window, "show", G_CALLBACK(&Impl::onShow), this);
    g_signal_connect(window, "hide", G_CALLBACK(&Impl::onHide), this);
    // Showing a window does not show its children, so the view is marked visible here and a hidden
    // window later needs only its own show.
    gtk_widget_show(GTK_WIDGET(view));
    std::string start = std::string(kScheme) + "://" + kHost + "/index.html";
    webkit_web_view_load_uri(view, start.c_str());
    // A window that starts hidden has still begun loading its page.
    if (!settings.hidden) gtk_widget_show(window);
  }

  // Writes the icon to a temporary directory so that the tray can find it by name through a theme
  // path. If that fails, iconDir stays empty and the tray is still built, with the PNG bytes in
  // its options.
  void buildTray() {
    if (!app.iconPng.empty()) {
      g_autoptr(GError) err = nullptr;
      g_autofree char* dir = g_dir_make_tmp("brackenlow-tray-XXXXXX", &err);
      if (dir) {
        std::string file = std::string(dir) + "/" + kIconName + ".png";
        if (g_file_set_contents(file.c_str(), app.iconPng.data(), static_cast<gssize>(app.iconPng.size()), nullptr)) {
          iconDir = dir;
        } else {
          g_rmdir(dir);
        }
      }
    }
    StatusTray::Options o;
    o.id = kIconName;
    o.title = app.name;
    o.iconName = kIconName;
    o.iconThemePath = iconDir;
    o.iconPng = app.iconPng;
    // A click on the icon: what the program asks for, else the window comes up.
    o.activate = [this] {
      // The hook is fetched at each click, so one set after the tray was built still takes effect.
      if (auto hook = self->trayClickHook()) {
        hook();
      } else if (window) {
        gtk_window_present(GTK_WINDOW(window));
      }
    };
    tray = std::make_unique<StatusTray>(std::move(o));
  }

  void setMenu(const Menu& items) {
    if (tray) tray->setMenu(items);
  }

  // Called at the end of run() and again by the destructor. Each part clears its member, so the
  // second call finds nothing to do.
  void teardown() {
    tray.reset();
    if (window) {
      // The view is a child of the window and goes with it; clearing the pointer makes queued
      // replies skip it.
      view = nullptr;
      gtk_widget_destroy(window);
      window = nullptr;
    }
    if (webContext) {
      g_object_unref(webContext);
      webContext = nullptr;
    }
    if (!iconDir.empty()) {
      std::string file = iconDir + "/" + kIconName + ".png";
      // The file goes first, because g_rmdir removes only an empty directory.
      g_remove(file.c_str());
      g_rmdir(iconDir.c_str());
      iconDir.clear();
    }
  }
};

GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

GtkShell::~GtkShell() {
  // Tasks hold raw pointers to Impl, so they must end before it does. For a shell that never ran,
  // this is where the window and tray are released. The limit of 1000 rounds below keeps a source
  // that is always ready from blocking destruction.
  impl_->tasks.wait();
  impl_->teardown();
  // Let queued callbacks that point at this shell run (they find no window) before it goes.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); i++) {
    g_main_context_iteration(nullptr, FALSE);
  }
}

bool GtkShell::displayAvailable() { return initGtk(); }

core::Result<std::unique_ptr<GtkShell>> GtkShell::create(const AppSettings& app,
                                                         const WindowSettings& window) {
  // Must come before the thread check, since it is what sets gUiThread.
  if (!initGtk()) return core::fail("cannot open a display for the window");
  if (std::this_thread::get_id() != gUiThread) {
    return core::fail("the window must be created on the thread that started GTK");
  }
  // GLib falls back to the program name when no application name is set, and initGtk may have set
  // that to kIconName. Equality therefore means no other name was chosen, and one set by the host
  // program is kept.
  if (!g_get_application_name() || std::string_view(g_get_application_name()) == kIconName) {
    g_set_application_name(app.name.c_str());
  }
  std::unique_ptr<GtkShell> s(new GtkShell());
  // Both settings must be in place before the build steps, which read them from Impl.
  s->impl_->app = app;
  s->impl_->settings = window;
  s->impl_->buildWindow();
  s->impl_->buildTray();
  return s;
}

// On the GTK thread fn runs before this returns; from elsewhere it is queued and this returns
// without waiting. The default priority, higher than the usual idle one, keeps replies from
// waiting behind redraws.
void GtkShell::dispatch(std::function<void()> fn) {
  if (std::this_thread::get_id() == gUiThread) {
    fn();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, &runQueued, new std::function<void()>(std::move(fn)),
                  &deleteQueued);
}

GtkWidget* GtkShell::nativeWindow() const { return impl_->window; }

core::Status GtkShell::run() {
  Impl& d = *impl_;
  if (std::this_thread::get_id() != gUiThread) {
    return core::fail("the window must run on the thread that started GTK");
  }
  if (d.ran) return core::fail("the shell has already run");
  d.ran = true;
  // Runs before the main loop, so functions queued from other threads wait until it returns.
  if (auto hook = startupHook()) hook(ctx_);
  // A quit from the startup hook finds no loop to stop; the flag keeps the loop from starting at
  // all.
  if (!d.quitRequested) gtk_main();
  // Cancelled before the shutdown hook and the wait below, so work that watches the context can
  // stop early.
  ctx_.cancel();
  if (auto hook = shutdownHook()) hook();
  d.teardown();
  // Tasks ending here may still queue replies; these find no view when the destructor lets them
  // run.
  d.tasks.wait();
  return core::ok();
}

void GtkShell::quit() {
  // Set before dispatching, so run() sees it even when the lambda finds no loop. The lambda
  // captures nothing and so does not depend on the shell's lifetime.
  impl_->quitRequested = true;
  dispatch([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkShell::show() {
  // A queued call may run after teardown, hence the check for a window.
  dispatch([d = impl_.get()] {
    if (d->window) gtk_widget_show(d->window);
  });
}

void GtkShell::hide() {
  dispatch([d = impl_.get()] {
    if (d->window) gtk_widget_hide(d->window);
  });
}

void GtkShell::focus() {
  dispatch([d = impl_.get()] {
    if (d->window) gtk_window_present(GTK_WINDOW(d->window));
  });
}

bool GtkShell::visible() const { return impl_->visible; }

void GtkShell::setTrayMenu(Menu menu) {
  // The menu moves into the queued function, so the caller need not keep it alive.
  dispatch([d = impl_.get(), menu = std::move(menu)] { d->setMenu(menu); });
}

}  // namespace shell
