/*
 * Lets one program per session own a bus name and receive the command lines of later launches.
 * claimInstance connects, registers the object and asks for the name; it then either starts a
 * thread to serve calls or passes its arguments to the owner. On the owner, onMethod queues each
 * command line and drain hands the queue to the handler, both on that thread. The queue and the
 * handler are shared with onActivate under mu. Everything is dispatched on a private GMainContext,
 * so the program needs no main loop of its own for it.
 */
#include "app/instance.h"

#include <gio/gio.h>

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

namespace app {

namespace {

// GIO checks incoming calls against this description, so one with other argument types is refused
// before it reaches onMethod. The interface name must stay equal to kInstanceInterface, which the
// calling side uses.
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='com.brackenlow.Client'>"
    "    <method name='Activate'><arg type='as' name='args' direction='in'/></method>"
    "  </interface>"
    "</node>";

// The bus daemon's answers to RequestName with DBUS_NAME_FLAG_DO_NOT_QUEUE.
constexpr guint32 kDoNotQueue = 4;
// The two answers that mean this connection holds the name; any other sends the launch to the
// owner.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// Frees err, so a caller that uses the same pointer again must first set it to null, as GLib
// expects of an error argument.
std::string takeError(GError* err) {
  std::string why = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return why;
}

// Connects to the session bus on `context`, waiting at most `timeout`: a socket that
// accepts and never answers must not hold up the program's start.
GDBusConnection* connectBus(GMainContext* context, std::chrono::milliseconds timeout, std::string& why) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    why = takeError(err);
    return nullptr;
  }
  // The callback writes into this stack frame, so the function must not return before done is set,
  // even after the timeout.
  struct Pending {
    GDBusConnection* bus = nullptr;
    GError* err = nullptr;
    bool done = false;
  } pending;
  GCancellable* cancel = g_cancellable_new();
  // The result is delivered on the caller's thread-default context, so `context` must have been
  // pushed as that beforehand; otherwise the loop below would never see done.
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* res, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->bus = g_dbus_connection_new_for_address_finish(res, &p->err);
        p->done = true;
      },
      &pending);
  g_free(address);
  // The clock counts microseconds and the timer milliseconds: 10 s is 10,000,000 here and 10,000
  // below.
  gint64 deadline = g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  // The timer does no work of its own. It wakes the blocking iteration below so that the deadline
  // gets tested.
  g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(timer, context);
  while (!pending.done) {
    // Cancelling makes the connect finish with an error through the same callback, so the loop
    // still ends on done.
    if (g_get_monotonic_time() >= deadline && !g_cancellable_is_cancelled(cancel)) g_cancellable_cancel(cancel);
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  if (!pending.bus) why = takeError(pending.err);
  return pending.bus;
}

// Queues fn on `context`, to run where that context is iterated. (g_main_context_invoke
// would run it at once on the caller's thread whenever no thread owns the context.)
void post(GMainContext* context, GSourceFunc fn, gpointer data) {
  GSource* s = g_idle_source_new();
  g_source_set_callback(s, fn, data, nullptr);
  g_source_attach(s, context);
  // The attached source is kept by the context until its callback returns G_SOURCE_REMOVE.
  g_source_unref(s);
}

}  // namespace

// GIO and the queued callbacks hold plain pointers to this object, so it must stay at one address;
// moving the unique_ptr that owns it is fine. loop is set only once the name is won, and a null
// loop means no thread was started.
struct Instance::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  std::thread thread;

  // Launches that reached this program, delivered in order on `thread`.
  core::Mutex mu;
  Activation handler GUARDED_BY(mu);
  std::deque<std::vector<std::string>> waiting GUARDED_BY(mu);

  // Joins the thread first, so no drain is running when the connection and the queue go. The join
  // waits for a running handler, so the handler itself must not destroy the Instance.
  ~Impl() {
    if (loop) {
      // Quit from inside the loop: a quit before the thread had entered it would be lost.
      post(
          context,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
      if (thread.joinable()) thread.join();
    }
    if (bus && registration) g_dbus_connection_unregister_object(bus, registration);
    if (bus) {
      // Closing gives the name back at once, before the bus notices the process is gone.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }

  // On `thread`: runs the launches that wait, once there is someone to take them.
  void drain() EXCLUDES(mu) {
    for (;;) {
      Activation fn;
      std::vector<std::string> args;
      {
        core::MutexLock lk(mu);
        // Without a handler the launches stay queued, and the drain posted by onActivate picks
        // them up.
        if (!handler || waiting.empty()) return;
        // The handler is copied and the launch taken out under the lock, but run without it, so
        // onActivate can replace the handler meanwhile; the new one counts from the next launch.
        fn = handler;
        args = std::move(waiting.front());
        waiting.pop_front();
      }
      // An exception must not travel up into GLib's C code, and the launches behind this one still
      // need their turn.
      try {
        fn(args);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "brackenlow-client: a later launch could not be shown: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "brackenlow-client: a later launch could not be shown\n");
      }
    }
  }

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    if (g_strcmp0(method, "Activate") != 0) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
      return;
    }
    std::vector<std::string> args;
    GVariantIter* it = nullptr;
    g_variant_get(params, "(as)", &it);
    gchar* arg = nullptr;
    // Each "s" read this way is a fresh copy that the loop has to free.
    while (g_variant_iter_next(it, "s", &arg)) {
      args.emplace_back(arg);
      g_free(arg);
    }
    g_variant_iter_free(it);
    // Answers before the handler runs, so the later launch can end as soon as its arguments are
    // read, however long the handler takes. The null value is an empty reply, matching a method
    // with no out arguments, and the call also gives up our hold on invocation.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    {
      core::MutexLock lk(d->mu);
      d->waiting.push_back(std::move(args));
    }
    d->drain();
  }
};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() = default;

// Stores the handler, then posts a drain instead of calling it, so fn does not run on the caller's
// thread. An empty fn makes launches wait again.
void Instance::onActivate(Activation fn) {
  {
    core::MutexLock lk(impl_->mu);
    impl_->handler = std::move(fn);
  }
  post(
      impl_->context,
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->drain();
        return G_SOURCE_REMOVE;
      },
      impl_.get());
}

Claim claimInstance(const std::string& name, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) {
  Claim out;
  auto impl = std::make_unique<Instance::Impl>();
  impl->context = g_main_context_new();
  // Method calls are dispatched on the context that is the thread's default when the
  // object is registered: ours, run by the instance's own thread.
  g_main_context_push_thread_default(impl->context);
  // Undoes the push on every way out. It is declared after impl, so on an early return it runs
  // while Impl still holds the context.
  struct Pop {
    GMainContext* c;
    bool popped = false;
    void pop() {
      if (!popped) g_main_context_pop_thread_default(c);
      popped = true;
    }
    ~Pop() { pop(); }
  } pop{impl->context};

  impl->bus = connectBus(impl->context, timeout, out.why);
  if (!impl->bus) {
    out.outcome = Claim::Outcome::NoBus;
    return out;
  }
  const int callTimeout = static_cast<int>(timeout.count());

  GError* err = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &err);
  if (!node) {
    out.outcome = Claim::Outcome::NoBus;
    out.why = takeError(err);
    return out;
  }
  static const GDBusInterfaceVTable vtable = {&Instance::Impl::onMethod, nullptr, nullptr, {}};
  // Registered before the name is requested, because a later launch may call Activate the moment
  // the name is owned.
  impl->registration = g_dbus_connection_register_object(impl->bus, kInstancePath, node->interfaces[0], &vtable,
                                                         impl.get(), nullptr, &err);
  g_dbus_node_info_unref(node);
  if (!impl->registration) {
    out.outcome = Claim::Outcome::NoBus;
    out.why = takeError(err);
    return out;
  }

  GVariantBuilder launch;
  g_variant_builder_init(&launch, G_VARIANT_TYPE("as"));
  for (const auto& a : args) g_variant_builder_add(&launch, "s", a.c_str());
  // The builder's result is floating, and the first message would consume it. Our own reference
  // keeps it usable for further attempts.
  GVariant* launchArgs = g_variant_ref_sink(g_variant_builder_end(&launch));

  // The holder may end between our request and our call; then the name is free again.
  out.outcome = Claim::Outcome::NoAnswer;
  out.why = "the name stayed taken";
  // For example, the first attempt finds the name taken but its owner gone by the time of
  // Activate; the second is answered 1 and ends as First.
  for (int attempt = 0; attempt < 3; attempt++) {
    GVariant* reply = g_dbus_connection_call_sync(
        impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, callTimeout,
        nullptr, &err);
    if (!reply) {
      out.outcome = Claim::Outcome::NoBus;
      out.why = takeError(err);
      err = nullptr;
      break;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
      out.outcome = Claim::Outcome::First;
      out.why.clear();
      break;
    }
    // Without NO_AUTO_START the bus could try to start a service for the name instead of reporting
    // that the owner is gone.
    reply = g_dbus_connection_call_sync(impl->bus, name.c_str(), kInstancePath, kInstanceInterface, "Activate",
                                        g_variant_new("(@as)", launchArgs), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                        callTimeout, nullptr, &err);
    if (reply) {
      g_variant_unref(reply);
      out.outcome = Claim::Outcome::Forwarded;
      out.why.clear();
      break;
    }
    // Only these errors mean the name may be free again. After any other, such as a timeout, an
    // attempt would meet the same owner, so the outcome stays NoAnswer.
    bool gone = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    out.why = takeError(err);
    err = nullptr;
    if (!gone) break;
  }
  g_variant_unref(launchArgs);
  if (out.outcome != Claim::Outcome::First) return out;

  // The context has to be released by this thread before the new one can make it its own default.
  // Calls that arrive in between wait in the context until the loop runs.
  pop.pop();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // Taken before impl is moved into the Instance below; the object itself does not move.
  Instance::Impl* d = impl.get();
  impl->thread = std::thread([d] {
    g_main_context_push_thread_default(d->context);
    g_main_loop_run(d->loop);
    g_main_context_pop_thread_default(d->context);
  });
  out.instance.reset(new Instance(std::move(impl)));
  return out;
}

}  // namespace app
