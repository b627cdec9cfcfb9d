#include "shell/browser/browser_shell.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace shell {

namespace {

constexpr const char* kTokenHeader = "X-Brackenlow-Token";
constexpr const char* kCallPath = "/runtime/call";
constexpr const char* kTrayPath = "/_shell/tray";

// The run-time script: one POST per call, the reply matched by id.
constexpr std::string_view kRuntimeJS = R"JS("use strict";
// Brackenlow shell run-time (browser).
(() => {
  let nextId = 1;
  // Handed to this tab when the one-time address was opened; pages of other ports cannot
  // read it (storage is per origin), and the program refuses calls without it.
  const token = sessionStorage.getItem("brackenlow.token") || "";
  async function call(method, params) {
    const id = nextId++;
    let res;
    try {
      res = await fetch("/runtime/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Brackenlow-Token": token },
        credentials: "same-origin",
        body: JSON.stringify({ id, method, params: Array.isArray(params) ? params : [] }),
      });
    } catch (e) {
      throw new Error("the program cannot be reached: " + (e && e.message ? e.message : e));
    }
    if (!res.ok) {
      const text = await res.text().catch(() => "");
      throw new Error(text || "the program refused the call (" + res.status + ")");
    }
    const reply = await res.json();
    if (reply.id !== id) throw new Error("the program answered another call");
    if (Object.prototype.hasOwnProperty.call(reply, "error")) throw new Error(reply.error);
    return reply.result === undefined ? null : reply.result;
  }
  window.brackenlow = Object.freeze({ call });
})();
)JS";

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return {};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool sameSecret(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of cookie `name` in a Cookie header, or "".
std::string cookieValue(const std::string& header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part(header.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return {};
}

// The path to send the browser back to once the secret is traded: the asked path when it is
// plainly a path of ours, else the start page.
std::string safeRedirect(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return "/";
  for (char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '.' || c == '-' || c == '_';
    if (!plain) return "/";
  }
  return path;
}

// What a browser shows for a request that is not allowed: mostly an old tab or a bookmark
// of the page from an earlier run, so it says how to get the page back. No styles or
// scripts: it must read well under any content policy.
constexpr std::string_view kNotOpenPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Brackenlow Client</title>
</head>
<body>
<h1>Brackenlow Client</h1>
<p>This address does not open the program's page by itself. The page belongs to the person who
started Brackenlow Client on this computer, and it opens only through the one-time link that the
program hands to the browser when it starts. That link works once and for a short while, so that
no one else on this computer can use it.</p>
<p>To open the page again, quit Brackenlow Client and start it again: it opens the page in your
browser.</p>
</body>
</html>
)";
// The page's policy: its own scripts, styles and pictures only, calls only to its own
// origin, never framed.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  if (status == 403) {
    res.set_content(kNotOpenPage.data(), kNotOpenPage.size(), "text/html; charset=utf-8");
    return;
  }
  res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

struct BrowserShell::Impl {
  httplib::Server server;
  AppSettings app;
  WindowSettings window;
  BrowserOptions options;
  std::string session;     // the cookie's value, one per run
  std::string cookieName;  // "brackenlow_<port>_<run>": a cookie of this port and run only
  std::string token;       // kept by the tab, sent beside the cookie with every call
  std::string host;        // "127.0.0.1:<port>"
  std::string launchDir;   // private folder of the launch pages
  bool ownLaunchDir = false;

  // A one-time secret not yet traded, and the launch page that hands it over.
  struct Launch {
    std::string secret;
    std::chrono::steady_clock::time_point made;
    std::string file;  // "" when none was written
  };

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Launch> launches;  // guarded by mu
  bool visible = false;       // guarded by mu
  bool quitting = false;      // guarded by mu
  bool running = false;       // guarded by mu
  Menu menu;                  // guarded by mu
  uint64_t menuVersion = 0;   // guarded by mu
  std::mutex menuRunMu;       // one menu callback at a time

  // Drops secrets older than their lifetime, with their launch pages. Holds mu.
  void dropExpired() {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(launches, [&](const Launch& l) {
      if (now - l.made < options.secretLifetime) return false;
      if (!l.file.empty()) ::unlink(l.file.c_str());
      return true;
    });
  }

  // A new one-time secret.
  std::string mint(std::string file = {}) {
    std::string secret = randomHex(32);
    if (secret.empty()) return {};
    std::lock_guard lk(mu);
    dropExpired();
    launches.push_back({secret, std::chrono::steady_clock::now(), std::move(file)});
    return secret;
  }

  // True once for a secret that is outstanding and young enough; it is used up.
  bool take(const std::string& secret) {
    std::lock_guard lk(mu);
    dropExpired();
    for (auto it = launches.begin(); it != launches.end(); ++it) {
      if (!sameSecret(secret, it->secret)) continue;
      if (!it->file.empty()) ::unlink(it->file.c_str());
      launches.erase(it);
      return true;
    }
    return false;
  }

  std::string address(const std::string& secret) const { return "http://" + host + "/?secret=" + secret; }

  // Writes a launch page (0600, in the private folder) that opens the one-time address;
  // its file:// address, or "" when it cannot be written.
  std::string writeLaunchPage() {
    std::string name = randomHex(8);
    if (name.empty() || launchDir.empty()) return {};
    std::string file = launchDir + "/open-" + name + ".html";
    std::string secret = mint(file);
    if (secret.empty()) return {};
    std::string url = address(secret);
    std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
                       "<meta name=\"referrer\" content=\"no-referrer\">"
                       "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"
                       "<title>Brackenlow Client</title></head>"
                       "<body><a href=\"" + url + "\">Open Brackenlow Client</a></body></html>\n";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      take(secret);
      return {};
    }
    bool ok = ::write(fd, html.data(), html.size()) == static_cast<ssize_t>(html.size());
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
      take(secret);
      return {};
    }
    return "file://" + file;
  }
};

namespace {

// A folder only this user can enter: `dir` made (or found) with mode 0700 and owned by us.
bool privateFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

BrowserShell::BrowserShell() : impl_(std::make_unique<Impl>()) {}

BrowserShell::~BrowserShell() {
  quit();
  impl_->server.stop();
  std::lock_guard lk(impl_->mu);
  for (auto& l : impl_->launches) {
    if (!l.file.empty()) ::unlink(l.file.c_str());
  }
  impl_->launches.clear();
  if (impl_->ownLaunchDir) ::rmdir(impl_->launchDir.c_str());
}

core::Result<std::unique_ptr<BrowserShell>> BrowserShell::create(const AppSettings& app,
                                                                 const WindowSettings& window,
                                                                 BrowserOptions options) {
  std::unique_ptr<BrowserShell> s(new BrowserShell());
  Impl& d = *s->impl_;
  d.app = app;
  d.window = window;
  d.options = std::move(options);
  d.visible = !window.hidden;
  d.session = randomHex(32);
  d.token = randomHex(32);
  std::string run = randomHex(4);
  if (d.session.empty() || d.token.empty() || run.empty()) {
    return core::fail("browser shell: no random source");
  }
  if (!d.options.launchDir.empty()) {
    if (!privateFolder(d.options.launchDir)) {
      return core::fail("browser shell: cannot use " + d.options.launchDir + " as a private folder");
    }
    d.launchDir = d.options.launchDir;
    // Launch pages a run that ended without tidying left behind: their secrets are dead.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(d.launchDir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with("open-") && name.ends_with(".html")) std::filesystem::remove(it->path(), ec);
    }
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/brackenlow-open-XXXXXX";
    if (!::mkdtemp(templ.data())) return core::fail("browser shell: cannot make a private folder");
    d.launchDir = templ;
    d.ownLaunchDir = true;
  }
  if (!d.options.announce) {
    d.options.announce = [](const std::string& url) {
      std::printf("Brackenlow Client is running at %s\n", url.c_str());
      std::fflush(stdout);
    };
  }

  auto& svr = d.server;
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_keep_alive_timeout(5);
  svr.set_payload_max_length(1 << 20);
  svr.set_pre_routing_handler([&d](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    if (req.get_header_value("Host") != d.host) {
      refuse(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_param("secret")) {
      // The one-time secret of a launch: traded once, while young, for the cookie of this
      // port and run and for the token the tab keeps; a page then takes the tab on.
      if (req.method != "GET" || !d.take(req.get_param_value("secret"))) {
        refuse(res, 403, "forbidden");
        return httplib::Server::HandlerResponse::Handled;
      }
      std::string nonce = randomHex(16);
      res.set_header("Set-Cookie", d.cookieName + "=" + d.session + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_header("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + nonce +
                                                    "'; base-uri 'none'; form-action 'none'; "
                                                    "frame-ancestors 'none'");
      res.set_content("<!doctype html>\n<meta charset=\"utf-8\"><title>Brackenlow Client</title>"
                      "<script nonce=\"" + nonce + "\">sessionStorage.setItem(\"brackenlow.token\", \"" +
                          d.token + "\");\nlocation.replace(\"" + safeRedirect(req.path) + "\");</script>\n",
                      "text/html; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Content-Security-Policy", kPagePolicy);
    if (!sameSecret(cookieValue(req.get_header_value("Cookie"), d.cookieName), d.session)) {
      refuse(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + d.host) {
      refuse(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The cookie reaches every port of 127.0.0.1, so it only opens the page's files; the
    // program's calls need the token as well, which never leaves the tab.
    bool pageFile = (req.method == "GET" || req.method == "HEAD") && req.path != kTrayPath;
    if (!pageFile && !sameSecret(req.get_header_value(kTokenHeader), d.token)) {
      refuse(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  BrowserShell* self = s.get();
  svr.Post(kCallPath, [self](const httplib::Request& req, httplib::Response& res) {
    res.set_content(self->handleCall(req.body), "application/json");
  });
  svr.Get(kTrayPath, [self](const httplib::Request&, httplib::Response& res) {
    TrayView v = self->tray();
    core::OJson items = core::OJson::array();
    for (auto& l : v.labels) {
      core::OJson item;
      if (l.empty()) {
        item["separator"] = true;
      } else {
        item["label"] = l;
      }
      items.push_back(item);
    }
    core::OJson out;
    out["tooltip"] = v.tooltip;
    out["version"] = v.version;
    out["items"] = items;
    res.set_content(core::marshal(out), "application/json");
  });
  svr.Post(kTrayPath, [self](const httplib::Request& req, httplib::Response& res) {
    auto body = core::parseWhole(req.body);
    if (!body || !body->is_object()) return refuse(res, 400, "bad tray click");
    if (body->value("icon", false)) {
      self->clickTrayIcon();
      res.set_content("{}", "application/json");
      return;
    }
    auto index = body->find("index");
    auto version = body->find("version");
    if (index == body->end() || !index->is_number_unsigned() || version == body->end() ||
        !version->is_number_unsigned()) {
      return refuse(res, 400, "bad tray click");
    }
    auto st = self->clickTray(index->get<size_t>(), version->get<uint64_t>());
    if (!st) return refuse(res, 409, st.error().text());
    res.set_content("{}", "application/json");
  });
  svr.Get(R"(/.*)", [&d](const httplib::Request& req, httplib::Response& res) {
    if (req.path == kRuntimePath) {
      res.set_content(kRuntimeJS.data(), kRuntimeJS.size(), "text/javascript; charset=utf-8");
      return;
    }
    std::string path = req.path.size() > 1 ? req.path.substr(1) : "index.html";
    if (path.ends_with("/")) path += "index.html";
    std::optional<Asset> a;
    if (d.app.assets) a = d.app.assets(path);
    if (!a) return refuse(res, 404, "not found");
    res.set_content(a->data.data(), a->data.size(), std::string(a->mimeType).c_str());
  });

  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return core::fail("browser shell: cannot listen on 127.0.0.1");
  s->port_ = port;
  d.host = "127.0.0.1:" + std::to_string(port);
  d.cookieName = "brackenlow_" + std::to_string(port) + "_" + run;
  return s;
}

std::string BrowserShell::url() {
  std::string secret = impl_->mint();
  return secret.empty() ? std::string() : impl_->address(secret);
}

std::string BrowserShell::launchPage() { return impl_->writeLaunchPage(); }

void BrowserShell::announce() {
  std::string page = impl_->writeLaunchPage();
  if (page.empty()) {
    std::fprintf(stderr, "browser shell: cannot write the page that opens the window in %s\n",
                 impl_->launchDir.c_str());
    return;
  }
  impl_->options.announce(page);
}

core::Status BrowserShell::run() {
  Impl& d = *impl_;
  {
    std::lock_guard lk(d.mu);
    if (d.running) return core::fail("browser shell: already running");
    d.running = true;
  }
  bool listenFailed = false;
  std::atomic<bool> listenEnded{false};
  std::thread server([&] {
    if (!d.server.listen_after_bind()) listenFailed = true;
    listenEnded = true;
    std::lock_guard lk(d.mu);
    d.cv.notify_all();
  });
  if (auto hook = startupHook()) hook(ctx_);
  bool announce;
  {
    std::lock_guard lk(d.mu);
    announce = d.visible && !d.quitting;
  }
  if (announce) this->announce();
  {
    std::unique_lock lk(d.mu);
    d.cv.wait(lk, [&] { return d.quitting || listenEnded.load(); });
  }
  // stop() only takes effect once the server runs; wait for that (bounded) first.
  for (int i = 0; i < 5000 && !listenEnded && !d.server.is_running(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ctx_.cancel();
  d.server.stop();
  server.join();
  if (auto hook = shutdownHook()) hook();
  {
    std::lock_guard lk(d.mu);
    d.menu.clear();
    d.menuVersion++;
    d.visible = false;
  }
  if (listenFailed) return core::fail("browser shell: the page server stopped unexpectedly");
  return core::ok();
}

void BrowserShell::quit() {
  std::lock_guard lk(impl_->mu);
  impl_->quitting = true;
  impl_->cv.notify_all();
}

void BrowserShell::show() {
  bool announce;
  {
    std::lock_guard lk(impl_->mu);
    announce = !impl_->visible && impl_->running && !impl_->quitting;
    impl_->visible = true;
  }
  if (announce) this->announce();
}

void BrowserShell::hide() {
  std::lock_guard lk(impl_->mu);
  impl_->visible = false;
}

void BrowserShell::focus() {
  // A page in the user's browser cannot be raised from here: a fresh launch page is
  // announced instead.
  bool announce;
  {
    std::lock_guard lk(impl_->mu);
    announce = impl_->running && !impl_->quitting;
    impl_->visible = true;
  }
  if (announce) this->announce();
}

bool BrowserShell::visible() const {
  std::lock_guard lk(impl_->mu);
  return impl_->visible;
}

void BrowserShell::setTrayMenu(Menu menu) {
  std::lock_guard lk(impl_->mu);
  impl_->menu = std::move(menu);
  impl_->menuVersion++;
}

BrowserShell::TrayView BrowserShell::tray() const {
  std::lock_guard lk(impl_->mu);
  TrayView v;
  v.tooltip = impl_->app.name;
  v.version = impl_->menuVersion;
  for (auto& item : impl_->menu) v.labels.push_back(item.separator ? "" : item.label);
  return v;
}

core::Status BrowserShell::clickTray(size_t index, uint64_t version) {
  std::function<void()> fn;
  {
    std::lock_guard lk(impl_->mu);
    if (version != impl_->menuVersion) return core::fail("the tray menu has changed");
    if (index >= impl_->menu.size() || impl_->menu[index].separator) {
      return core::fail("no such tray menu entry");
    }
    fn = impl_->menu[index].onClick;
  }
  std::lock_guard run(impl_->menuRunMu);
  if (fn) fn();
  return core::ok();
}

void BrowserShell::clickTrayIcon() {
  if (auto hook = trayClickHook()) {
    std::lock_guard run(impl_->menuRunMu);
    hook();
  }
}

void BrowserShell::close() {
  auto hook = closeHook();
  CloseAction action = hook ? hook() : CloseAction::Allow;
  if (action == CloseAction::Hide) {
    hide();
  } else {
    quit();
  }
}

}  // namespace shell
