#include "shell/browser/browser_shell.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <mutex>
#include <thread>

#include "shell/test_page.h"
#include "shell/test_support.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

// A browser shell running on its own thread, stopped at the end of the test.
struct Running {
  std::unique_ptr<BrowserShell> shell;
  std::thread thread;
  std::promise<core::Status> result;
  std::vector<std::string> announced;  // guarded by mu
  std::mutex mu;

  explicit Running(bool hidden = false, std::function<void(BrowserShell&)> setup = nullptr,
                   std::chrono::milliseconds secretLifetime = std::chrono::minutes(2)) {
    AppSettings app;
    app.assets = testing::testAssets();
    WindowSettings win;
    win.hidden = hidden;
    BrowserOptions opts;
    opts.announce = [this](const std::string& url) {
      std::lock_guard lk(mu);
      announced.push_back(url);
    };
    opts.secretLifetime = secretLifetime;
    auto s = BrowserShell::create(app, win, opts);
    EXPECT_TRUE(s.has_value());
    shell = std::move(*s);
    if (setup) setup(*shell);
    thread = std::thread([this] { result.set_value(shell->run()); });
  }
  ~Running() {
    shell->quit();
    thread.join();
  }
  std::vector<std::string> announcements() {
    std::lock_guard lk(mu);
    return announced;
  }
  static std::string secretOf(const std::string& url) { return url.substr(url.find("secret=") + 7); }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", shell->port());
    c.set_connection_timeout(5s);
    c.set_read_timeout(20s);
    return c;
  }
  // Trades a new secret for the cookie and the token, as the user's browser does.
  httplib::Headers auth() {
    auto c = client();
    auto res = c.Get("/?secret=" + secretOf(shell->url()));
    EXPECT_TRUE(res);
    if (!res) return {};
    std::string set = res->get_header_value("Set-Cookie");
    return {{"Cookie", set.substr(0, set.find(';'))}, {"X-Brackenlow-Token", tokenIn(res->body)}};
  }
  // The token a trade's page stores in the tab.
  static std::string tokenIn(const std::string& body) {
    std::string key = "sessionStorage.setItem(\"brackenlow.token\", \"";
    size_t at = body.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return body.substr(at, body.find('"', at) - at);
  }
};

TEST(BrowserShell, SecretCookieAndHostGuardTheWholeServer) {
  Running r;
  auto c = r.client();
  std::string host = "127.0.0.1:" + std::to_string(r.shell->port());

  // Nothing without the cookie, and a wrong secret gets no cookie.
  for (const char* path : {"/", "/index.html", "/runtime/bridge.js", "/_shell/tray", "/?secret=00"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << path;
    EXPECT_EQ(res->body.find("shell test"), std::string::npos) << path;
  }
  auto call = c.Post("/runtime/call", R"({"id":1,"method":"Echo","params":[]})", "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 403);

  // A secret in the address is traded for an HttpOnly, SameSite=Strict cookie of this port
  // and a page that keeps the token in the tab and leaves the address without the secret.
  std::string secret = Running::secretOf(r.shell->url());
  auto res = c.Get("/index.html?secret=" + secret);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("location.replace(\"/index.html\")"), std::string::npos) << res->body;
  std::string token = Running::tokenIn(res->body);
  EXPECT_EQ(token.size(), 64u) << res->body;
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'nonce-"), std::string::npos);
  std::string set = res->get_header_value("Set-Cookie");
  EXPECT_EQ(set.rfind("brackenlow_" + std::to_string(r.shell->port()) + "_", 0), 0u) << set;
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos) << set;
  EXPECT_EQ(set.find(secret), std::string::npos) << "the cookie must not be the secret";
  EXPECT_EQ(set.find(token), std::string::npos) << "the cookie must not be the token";
  std::string cookie = set.substr(0, set.find(';'));
  // Only plain paths of ours are sent back; anything else goes to the start page.
  for (const char* odd : {"//evil.example/x", "/a%0d%0aSet-Cookie:%20x=1", "/a%20b"}) {
    res = c.Get(std::string(odd) + "?secret=" + Running::secretOf(r.shell->url()));
    ASSERT_TRUE(res) << odd;
    EXPECT_EQ(res->status, 200) << odd;
    EXPECT_NE(res->body.find("location.replace(\"/\")"), std::string::npos) << odd << res->body;
  }

  httplib::Headers withCookie{{"Cookie", "other=1; " + cookie}};
  res = c.Get("/", withCookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("shell test"), std::string::npos);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  res = c.Get("/runtime/bridge.js", withCookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->get_header_value("Content-Type").find("javascript"), std::string::npos);
  EXPECT_NE(res->body.find("window.brackenlow"), std::string::npos);
  res = c.Get("/missing.png", withCookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  // A forged or tampered cookie is refused.
  res = c.Get("/", {{"Cookie", cookie.substr(0, cookie.size() - 1) + "x"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  // Any other Host (DNS rebinding, another port, a name for loopback) is refused, with the
  // cookie or with the secret.
  for (std::string badHost : {std::string("evil.example:") + std::to_string(r.shell->port()),
                              std::string("localhost:") + std::to_string(r.shell->port()),
                              std::string("127.0.0.1:1"), std::string("127.0.0.1")}) {
    httplib::Headers h{{"Host", badHost}, {"Cookie", cookie}};
    res = c.Get("/", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << badHost;
    res = c.Get("/?secret=" + Running::secretOf(r.shell->url()), {{"Host", badHost}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << badHost;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << badHost;
  }

  // A call from another origin is refused even with the cookie; our own origin is fine.
  httplib::Headers foreign{{"Cookie", cookie}, {"X-Brackenlow-Token", token}, {"Origin", "http://evil.example"}};
  call = c.Post("/runtime/call", foreign, R"({"id":1,"method":"Echo","params":[]})", "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 403);
  r.shell->bind("Echo", [](const core::Json& p) -> core::Result<core::Json> { return p; });
  httplib::Headers own{{"Cookie", cookie}, {"X-Brackenlow-Token", token}, {"Origin", "http://" + host}};
  call = c.Post("/runtime/call", own, R"({"id":1,"method":"Echo","params":[]})", "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);
}

TEST(BrowserShell, RequestsWithoutASessionGetAPageThatSaysHowToOpenItAgain) {
  Running r;
  auto c = r.client();
  const std::string secret = Running::secretOf(r.shell->url());  // a live one, not traded
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no cookie", "/", {}},
      {"an old tab's page", "/index.html", {}},
      {"a wrong secret", "/?secret=00", {}},
      {"a cookie of another run", "/", {{"Cookie", "brackenlow_session=0123456789abcdef"}}},
  };
  for (const auto& k : cases) {
    auto res = c.Get(k.path, k.headers);
    ASSERT_TRUE(res) << k.what;
    EXPECT_EQ(res->status, 403) << k.what;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << k.what;
    EXPECT_NE(res->body.find("<title>Brackenlow Client</title>"), std::string::npos) << k.what;
    EXPECT_NE(res->body.find("To open the page again"), std::string::npos) << k.what << "\n" << res->body;
    EXPECT_NE(res->body.find("start it again"), std::string::npos) << k.what;
    // Nothing of the run or of the page travels with it.
    EXPECT_EQ(res->body.find(secret), std::string::npos) << k.what;
    EXPECT_EQ(res->body.find("shell test"), std::string::npos) << k.what;
    EXPECT_EQ(res->body.find("<script"), std::string::npos) << k.what;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << k.what;
  }
}

TEST(BrowserShell, CallsSucceedFailAndMatchById) {
  std::atomic<int> arrived{0};
  std::mutex mu;
  std::condition_variable cv;
  Running r(false, [&](BrowserShell& s) {
    testing::bindTestMethods(s, [](const core::Json&) {});
    // Answers only once all four calls have arrived, so it passes only when calls run
    // side by side; gives its id argument back after a delay that reverses the order.
    s.bind("Gather", [&](const core::Json& p) -> core::Result<core::Json> {
      std::unique_lock lk(mu);
      arrived++;
      cv.notify_all();
      if (!cv.wait_for(lk, 10s, [&] { return arrived.load() >= 4; })) return core::fail("alone");
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * (5 - p[0].get<int>())));
      return p[0];
    });
  });
  auto c = r.client();
  auto h = r.auth();
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {R"({"id":7,"method":"Echo","params":["x",2,null,{"k":[true]}]})",
       R"({"id":7,"result":["x",2,null,{"k":[true]}]})"},
      {R"({"id":"s1","method":"Echo"})", R"({"id":"s1","result":[]})"},
      {R"({"id":8,"method":"Fail","params":[]})", R"({"id":8,"error":"enter your NAS ID first"})"},
      {R"({"id":9,"method":"Double","params":["no"]})", R"({"id":9,"error":"want one number"})"},
      {R"({"id":10,"method":"Nope","params":[]})", R"({"id":10,"error":"unknown method Nope"})"},
      {R"({"id":11,"method":"Echo","params":{"a":1}})", R"({"id":11,"error":"bad call: params must be an array"})"},
      {R"({"method":"Echo","params":[]})", R"({"id":null,"error":"bad call: no id"})"},
      {R"({"id":12,"params":[]})", R"({"id":12,"error":"bad call: no method name"})"},
      {R"([1,2])", R"({"id":null,"error":"bad call: not an object"})"},
  };
  for (auto& tc : cases) {
    auto res = c.Post("/runtime/call", h, tc.body, "application/json");
    ASSERT_TRUE(res) << tc.body;
    EXPECT_EQ(res->status, 200) << tc.body;
    EXPECT_EQ(res->body, tc.reply) << tc.body;
  }
  auto bad = c.Post("/runtime/call", h, "{not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body.rfind(R"({"id":null,"error":"bad call: )", 0), 0u) << bad->body;

  std::vector<std::thread> callers;
  std::string replies[4];
  for (int i = 0; i < 4; i++) {
    callers.emplace_back([&, i] {
      auto cc = r.client();
      auto res = cc.Post("/runtime/call", h,
                         "{\"id\":" + std::to_string(100 + i) + ",\"method\":\"Gather\",\"params\":[" +
                             std::to_string(i) + "]}",
                         "application/json");
      if (res) replies[i] = res->body;
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(replies[i], "{\"id\":" + std::to_string(100 + i) + ",\"result\":" + std::to_string(i) + "}");
  }
}

TEST(BrowserShell, LifecycleTrayAndWindow) {
  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu
  auto note = [&](std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  };
  core::Context started = core::Context::background();
  std::atomic<bool> ctxCancelledAtShutdown{false};
  Running r(true, [&](BrowserShell& s) {
    s.onStartup([&](const core::Context& ctx) {
      started = ctx;
      note(ctx.done() ? "startup cancelled" : "startup");
    });
    s.onShutdown([&] {
      ctxCancelledAtShutdown = started.done();
      note("shutdown");
    });
    s.onClose([&] {
      note("close");
      return CloseAction::Hide;
    });
    s.onTrayClick([&] {
      note("icon");
      s.show();
    });
  });
  BrowserShell& s = *r.shell;
  // Hidden at start: nothing announced until the window is shown.
  EXPECT_FALSE(s.visible());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(r.announcements().empty());

  s.setTrayMenu({MenuItem::entry("Open Brackenlow", [&] { note("open"); s.show(); }),
                 MenuItem::line(), MenuItem::entry("Exit", [&] { note("exit"); s.quit(); })});
  auto view = s.tray();
  EXPECT_EQ(view.tooltip, "Brackenlow Client");
  EXPECT_EQ(view.labels, (std::vector<std::string>{"Open Brackenlow", "", "Exit"}));
  EXPECT_FALSE(s.clickTray(1, view.version)) << "a separator does nothing";
  EXPECT_FALSE(s.clickTray(3, view.version));
  ASSERT_TRUE(s.clickTray(0, view.version));
  EXPECT_TRUE(s.visible());
  ASSERT_EQ(r.announcements().size(), 1u);
  EXPECT_EQ(r.announcements()[0].rfind("file:///", 0), 0u) << r.announcements()[0];

  // Close hides (the hook says so); the icon click shows it again.
  s.close();
  EXPECT_FALSE(s.visible());
  s.clickTrayIcon();
  EXPECT_TRUE(s.visible());
  EXPECT_EQ(r.announcements().size(), 2u);
  // Showing a shown page announces nothing; raising it (what a later launch of the program
  // asks for) announces a fresh launch page, since a browser's tab cannot be raised from here.
  s.show();
  EXPECT_EQ(r.announcements().size(), 2u);
  s.focus();
  EXPECT_TRUE(s.visible());
  ASSERT_EQ(r.announcements().size(), 3u);
  EXPECT_NE(r.announcements()[2], r.announcements()[1]) << "each launch page is a fresh one";

  // A rebuilt menu makes clicks on the old one fail; the page sees the same model.
  s.setTrayMenu({MenuItem::entry("Open Brackenlow", [&] { note("open2"); }), MenuItem::line(),
                 MenuItem::entry("Exit", [&] { note("exit"); s.quit(); })});
  EXPECT_FALSE(s.clickTray(0, view.version));
  auto c = r.client();
  auto h = r.auth();
  auto res = c.Get("/_shell/tray", h);
  ASSERT_TRUE(res);
  auto tray = core::Json::parse(res->body);
  EXPECT_EQ(tray["items"][0]["label"], "Open Brackenlow");
  EXPECT_EQ(tray["items"][1]["separator"], true);
  EXPECT_EQ(tray["version"], view.version + 1);
  res = c.Post("/_shell/tray", h, R"({"index":0,"version":)" + std::to_string(view.version) + "}",
               "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  res = c.Post("/_shell/tray", h, R"({"index":2,"version":)" + std::to_string(view.version + 1) + "}",
               "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // Exit quits: run() returns, the context is cancelled before the shut-down hook runs.
  auto fut = r.result.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fut.get().has_value());
  EXPECT_TRUE(started.done());
  EXPECT_TRUE(ctxCancelledAtShutdown);
  std::lock_guard lk(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"startup", "open", "close", "icon", "exit", "shutdown"}));
}

TEST(BrowserShell, CloseWithoutHookQuits) {
  Running r(false);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(r.shell->visible());
  r.shell->close();
  auto fut = r.result.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fut.get().has_value());
  EXPECT_EQ(r.announcements().size(), 1u) << "a shown window announces its address once at start";
}

// A request made by curl, a process of its own as another local user's would be: the
// status and the headers of the reply.
struct Curl {
  int status = 0;
  std::string headers;
};
Curl curl(int port, const std::string& path, const std::vector<std::string>& headers = {},
          const std::string& post = "") {
  std::string cmd = "curl -sS -i --max-time 10 -o - ";
  for (auto& h : headers) cmd += "-H '" + h + "' ";
  if (!post.empty()) cmd += "-H 'Content-Type: application/json' --data-raw '" + post + "' ";
  cmd += "'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1";
  Curl out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  ::pclose(f);
  if (all.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(all.c_str() + 9);
  out.headers = all.substr(0, all.find("\r\n\r\n"));
  return out;
}

// The attack steps another local user ran against the page, each from a process of its own.
TEST(BrowserShell, AnotherLocalUserCannotTakeThePageOver) {
  std::atomic<int> calls{0};
  auto bindState = [&](BrowserShell& s) {
    s.bind("State", [&](const core::Json&) -> core::Result<core::Json> {
      calls++;
      return core::Json("mode");
    });
  };
  Running r(false, bindState);
  Running other(false, bindState);  // another page on another port, as a planted server is
  const int port = r.shell->port();
  const std::string call = R"({"id":1,"method":"State","params":[]})";

  // What `ps` shows: the announced address carries no secret; it names a launch page only
  // this user can read, in a folder only this user can enter.
  for (int i = 0; i < 50 && r.announcements().empty(); i++) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(r.announcements().size(), 1u);
  std::string announced = r.announcements()[0];
  EXPECT_EQ(announced.find("secret"), std::string::npos) << announced;
  ASSERT_EQ(announced.rfind("file:///", 0), 0u) << announced;
  std::filesystem::path page = announced.substr(7);
  struct stat st{};
  ASSERT_EQ(::stat(page.c_str(), &st), 0) << page;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat(page.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::stringstream launch;
  launch << std::ifstream(page).rdbuf();
  size_t at = launch.str().find("/?secret=");
  ASSERT_NE(at, std::string::npos) << launch.str();
  std::string secret = launch.str().substr(at + 9, 64);

  // The user's browser trades the secret: the launch page is gone with it.
  auto first = curl(port, "/?secret=" + secret);
  EXPECT_EQ(first.status, 200) << first.headers;
  EXPECT_FALSE(std::filesystem::exists(page));
  auto user = r.auth();
  std::string cookie = user.find("Cookie")->second;
  std::string token = user.find("X-Brackenlow-Token")->second;
  ASSERT_FALSE(token.empty());

  // The secret seen earlier, traded a second time.
  auto again = curl(port, "/?secret=" + secret);
  EXPECT_EQ(again.status, 403) << again.headers;
  EXPECT_EQ(again.headers.find("Set-Cookie"), std::string::npos) << again.headers;

  // The user's cookie, as the browser sends it to a server on another port, replayed here
  // (with that server's origin, and without one); and the other page's own cookie and token.
  auto theirs = other.auth();
  std::string otherOrigin = "Origin: http://127.0.0.1:" + std::to_string(other.shell->port());
  struct Step {
    const char* what;
    std::vector<std::string> headers;
  } steps[] = {
      {"replayed cookie", {"Cookie: " + cookie}},
      {"replayed cookie, other origin", {"Cookie: " + cookie, otherOrigin}},
      {"other port's cookie and token",
       {"Cookie: " + theirs.find("Cookie")->second, "X-Brackenlow-Token: " + theirs.find("X-Brackenlow-Token")->second}},
      {"cross-origin call with cookie and token",
       {"Cookie: " + cookie, "X-Brackenlow-Token: " + token, otherOrigin}},
      {"cookie and a wrong token", {"Cookie: " + cookie, "X-Brackenlow-Token: " + std::string(64, '0')}},
  };
  for (auto& step : steps) {
    auto res = curl(port, "/runtime/call", step.headers, call);
    EXPECT_EQ(res.status, 403) << step.what << "\n" << res.headers;
    res = curl(port, "/_shell/tray", step.headers);
    EXPECT_EQ(res.status, 403) << step.what << " (tray)\n" << res.headers;
  }
  EXPECT_EQ(calls.load(), 0) << "a refused request reached the program";

  // The user's own tab: cookie and token, its own origin.
  auto own = curl(port, "/runtime/call",
                  {"Cookie: " + cookie, "X-Brackenlow-Token: " + token,
                   "Origin: http://127.0.0.1:" + std::to_string(port)},
                  call);
  EXPECT_EQ(own.status, 200) << own.headers;
  EXPECT_EQ(calls.load(), 1);
}

TEST(BrowserShell, ASecretExpiresUnused) {
  Running r(true, nullptr, 1s);
  std::string late = Running::secretOf(r.shell->url());
  std::string page = r.shell->launchPage();
  ASSERT_EQ(page.rfind("file:///", 0), 0u);
  std::this_thread::sleep_for(1500ms);
  auto res = curl(r.shell->port(), "/?secret=" + late);
  EXPECT_EQ(res.status, 403) << res.headers;
  EXPECT_EQ(res.headers.find("Set-Cookie"), std::string::npos) << res.headers;
  EXPECT_FALSE(std::filesystem::exists(page.substr(7))) << "an expired launch page is removed";
  // A new one is traded at once.
  auto c = r.client();
  auto fresh = c.Get("/?secret=" + Running::secretOf(r.shell->url()));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
}

// The page in a real browser: the run-time script, calls and replies, errors.
TEST(BrowserShell, PageInHeadlessChromium) {
  if (!testing::Chromium::path()) GTEST_SKIP() << "chromium is not installed";
  std::promise<core::Json> reported;
  std::atomic<bool> once{false};
  Running r(false, [&](BrowserShell& s) {
    testing::bindTestMethods(s, [&](const core::Json& j) {
      if (!once.exchange(true)) reported.set_value(j);
    });
  });
  testing::Chromium browser(r.shell->url());
  ASSERT_TRUE(browser.started());
  auto fut = reported.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready) << "the page did not report back";
  EXPECT_EQ(fut.get(), testing::expectedReport());
}

}  // namespace
}  // namespace shell
