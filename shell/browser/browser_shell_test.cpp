#include "shell/browser/browser_shell.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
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

  explicit Running(bool hidden = false, std::function<void(BrowserShell&)> setup = nullptr) {
    AppSettings app;
    app.assets = testing::testAssets();
    WindowSettings win;
    win.hidden = hidden;
    BrowserOptions opts;
    opts.announce = [this](const std::string& url) {
      std::lock_guard lk(mu);
      announced.push_back(url);
    };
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
  std::string secret() const { return shell->url().substr(shell->url().find("secret=") + 7); }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", shell->port());
    c.set_connection_timeout(5s);
    c.set_read_timeout(20s);
    return c;
  }
  // Trades the secret for the session cookie, as the user's browser does.
  std::string cookie() {
    auto c = client();
    auto res = c.Get("/?secret=" + secret());
    EXPECT_TRUE(res);
    if (!res) return {};
    std::string set = res->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
  httplib::Headers auth() { return {{"Cookie", cookie()}}; }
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

  // The secret in the address is traded for an HttpOnly, SameSite=Strict cookie, and the
  // redirect takes the secret out of the address.
  auto res = c.Get("/index.html?secret=" + r.secret());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/index.html");
  std::string set = res->get_header_value("Set-Cookie");
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos) << set;
  EXPECT_EQ(set.find(r.secret()), std::string::npos) << "the cookie must not be the secret";
  std::string cookie = set.substr(0, set.find(';'));
  // Only plain paths of ours are sent back; anything else goes to the start page.
  for (const char* odd : {"//evil.example/x", "/a%0d%0aSet-Cookie:%20x=1", "/a%20b"}) {
    res = c.Get(std::string(odd) + "?secret=" + r.secret());
    ASSERT_TRUE(res) << odd;
    EXPECT_EQ(res->status, 303) << odd;
    EXPECT_EQ(res->get_header_value("Location"), "/") << odd;
  }

  httplib::Headers withCookie{{"Cookie", "other=1; " + cookie}};
  res = c.Get("/", withCookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("shell test"), std::string::npos);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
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
    res = c.Get("/?secret=" + r.secret(), {{"Host", badHost}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << badHost;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << badHost;
  }

  // A call from another origin is refused even with the cookie; our own origin is fine.
  httplib::Headers foreign{{"Cookie", cookie}, {"Origin", "http://evil.example"}};
  call = c.Post("/runtime/call", foreign, R"({"id":1,"method":"Echo","params":[]})", "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 403);
  r.shell->bind("Echo", [](const core::Json& p) -> core::Result<core::Json> { return p; });
  httplib::Headers own{{"Cookie", cookie}, {"Origin", "http://" + host}};
  call = c.Post("/runtime/call", own, R"({"id":1,"method":"Echo","params":[]})", "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);
}

TEST(BrowserShell, RequestsWithoutASessionGetAPageThatSaysHowToOpenItAgain) {
  Running r;
  auto c = r.client();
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
    EXPECT_EQ(res->body.find(r.secret()), std::string::npos) << k.what;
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
  EXPECT_EQ(r.announcements()[0], s.url());

  // Close hides (the hook says so); the icon click shows it again.
  s.close();
  EXPECT_FALSE(s.visible());
  s.clickTrayIcon();
  EXPECT_TRUE(s.visible());
  EXPECT_EQ(r.announcements().size(), 2u);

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
