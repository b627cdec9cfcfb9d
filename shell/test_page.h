// A small page for the shell tests: it loads the run-time script as the real page does, makes a few calls and
// reports what came back through the "Report" method.
#pragma once

#include <map>
#include <string>

#include "shell/shell.h"

namespace shell::testing {

inline constexpr std::string_view kTestPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>shell test</title></head>
<body><p id="status">loading</p>
<script src="test.js"></script></body></html>
)HTML";

// The test page's script, a file of its own as the browser shell's policy wants it.
inline constexpr std::string_view kTestScript = R"JS(async function main() {
  await new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = "runtime/bridge.js";
    script.onload = resolve;
    script.onerror = () => reject(new Error("no run-time script"));
    document.head.appendChild(script);
  });
  const call = window.brackenlow.call;
  const out = {};
  try { out.echo = await call("Echo", ["a\u2028<b>", 1, { b: true }]); } catch (e) { out.echoErr = e.message; }
  try { await call("Fail", []); out.fail = "resolved"; } catch (e) { out.fail = e.message; }
  try { await call("NoSuchMethod", []); out.unknown = "resolved"; } catch (e) { out.unknown = e.message; }
  out.many = await Promise.all([1, 2, 3, 4, 5].map((i) => call("Double", [i])));
  await call("Report", [out]);
}
main().then(() => { document.getElementById("status").textContent = "done"; },
            (e) => { document.getElementById("status").textContent = "failed: " + e.message; });
)JS";

// An asset lookup over the test page.
inline AssetLookup testAssets() {
  return [](std::string_view path) -> std::optional<Asset> {
    if (path == "index.html") return Asset{kTestPage, "text/html; charset=utf-8"};
    if (path == "test.js") return Asset{kTestScript, "text/javascript; charset=utf-8"};
    if (path == "style.css") return Asset{"body{margin:0}", "text/css"};
    return std::nullopt;
  };
}

// Binds Echo (gives its arguments back), Fail, Double and Report (hands its first argument
// to `report`).
inline void bindTestMethods(Shell& s, std::function<void(const core::Json&)> report) {
  s.bind("Echo", [](const core::Json& params) -> core::Result<core::Json> { return params; });
  s.bind("Fail", [](const core::Json&) -> core::Result<core::Json> {
    return core::fail("enter your NAS ID first");
  });
  s.bind("Double", [](const core::Json& params) -> core::Result<core::Json> {
    if (params.size() != 1 || !params[0].is_number_integer()) return core::fail("want one number");
    return core::Json(params[0].get<int64_t>() * 2);
  });
  s.bind("Report", [report = std::move(report)](const core::Json& params) -> core::Result<core::Json> {
    report(params.empty() ? core::Json() : params[0]);
    return core::Json();
  });
}

// What the page must report when every call went through as it should.
inline core::Json expectedReport() {
  return core::Json::parse(R"({
    "echo": ["a\u2028<b>", 1, {"b": true}],
    "fail": "enter your NAS ID first",
    "unknown": "unknown method NoSuchMethod",
    "many": [2, 4, 6, 8, 10]
  })");
}

}  // namespace shell::testing
