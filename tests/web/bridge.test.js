"use strict";
// The bridge script and the page's starting state.

const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

let env;
test.before(async () => { env = await h.launch(); });
test.after(async () => { await env.close(); });

test("every operation is a named call on the application record, with its arguments in order", async () => {
  const page = await h.open(env);
  env.fake.calls = [];
  const cases = [
    ["State", [], []],
    ["CheckID", ["smith-family"], ["smith-family"]],
    ["OpenDSM", [], []],
    ["SignIn", ["anna", " pw ", true], ["anna", " pw ", true]],
    ["SignOut", [], []],
    ["Shares", [], []],
    ["FreeDrives", [], []],
    ["AddDrive", ["photo", "Z:"], ["photo", "Z:"]],
    ["MapDrive", ["photo", ""], ["photo", ""]],
    ["RemoveDrive", ["Z:"], ["Z:"]],
    ["OpenDrive", ["Z:"], ["Z:"]],
    ["InstallUpdate", [], []],
    ["CheckUpdate", [], []],
    ["SetAutostart", [false], [false]],
    ["OpenHomepage", [], []],
    ["OpenSupport", [], []],
  ];
  const names = await page.evaluate(() => Object.keys(api()).sort());
  assert.deepEqual(names, cases.map((c) => c[0]).sort());
  for (const [method, args] of cases) {
    await page.evaluate(([m, a]) => api()[m](...a).catch(() => {}), [method, args]);
  }
  assert.deepEqual(env.fake.calls.map((c) => [c.method, c.params]),
    cases.map(([m, , params]) => [m, params]));
  assert.equal(env.fake.runtimeLoads, 1, "the run-time script is loaded once and kept");
  await page.close();
});

test("a call resolves with the result and fails with the operation's own text", async () => {
  const page = await h.open(env, {}, (fake) => {
    fake.handlers.Shares = () => ["photo", "music"];
    fake.handlers.CheckID = () => { throw new Error("no NAS answers under that ID"); };
    fake.handlers.OpenHomepage = () => undefined;
  });
  const out = await page.evaluate(async () => {
    const shares = await api().Shares();
    const home = await api().OpenHomepage();
    let failure;
    try { await api().CheckID("x"); } catch (e) { failure = [e instanceof Error, e.message]; }
    return { shares, home, failure, found: $("nas-check").id };
  });
  assert.deepEqual(out, {
    shares: ["photo", "music"], home: null,
    failure: [true, "no NAS answers under that ID"], found: "nas-check",
  });
  await page.close();
});

test("without the shell's run-time the page keeps its starting state, and a later call loads it", async () => {
  const page = await h.open(env, {}, (fake) => { fake.runtimeBroken = true; });
  const start = await page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const t = (id) => el(id).textContent.trim();
    return {
      title: document.title, lang: document.documentElement.lang,
      scripts: [...document.scripts].map((s) => s.getAttribute("src")).filter(Boolean),
      banner: el("banner").getAttribute("src"),
      // The gear is an icon: its title is its name for screen readers.
      gearName: el("settings-open").title,
      // Before the first snapshot nothing is claimed: no texts, the conditional controls
      // hidden, the account and drive blocks locked and out of reach.
      texts: ["warning", "nas-state", "drives", "step"].filter((id) => t(id) !== ""),
      shown: ["blocked", "dsm-open", "nas-edit", "acct-edit", "drives-refresh", "add-none", "update-note", "settings",
        "support-row"].filter((id) => !el(id).hidden),
      blocks: ["block-nas", "block-account", "block-drives"].map((id) => [el(id).className, el(id).inert]),
      // What browsers and password managers go by.
      fields: [el("nas-id").spellcheck, el("nas-id").autocomplete, el("user").autocomplete, el("pass").type,
        el("pass").autocomplete],
      choices: [el("remember").checked, el("opt-autostart").checked],
    };
  });
  assert.deepEqual(start, {
    title: "Brackenlow Client", lang: "en",
    scripts: ["api.js", "ui.js", "add-drive.js", "settings.js"],
    banner: "banner.png",
    gearName: "Settings",
    texts: [],
    shown: [],
    blocks: [["block", false], ["block locked", true], ["block locked", true]],
    fields: [false, "off", "username", "password", "current-password"],
    choices: [true, false],
  });
  const failure = await page.evaluate(() => api().State().then(() => "", (e) => e.message));
  assert.equal(failure, "the program's bridge could not be loaded");
  assert.ok(await h.hidden(page, "warning"), "an empty warning strip takes no room");

  env.fake.runtimeBroken = false;
  await h.settle(page, env.fake);
  assert.equal(await h.hasClass(page, "block-drives", "locked"), true, "a fresh snapshot keeps block 3 locked");
  assert.equal(await h.text(page, "drives"), "No drives yet.");
  assert.ok(env.fake.runtimeLoads >= 2, "the failed load was tried again");
  await page.close();
});

test("a run-time that the shell put in place before the page's scripts is used as it is", async () => {
  env.fake.reset();
  const page = await env.context.newPage();
  await page.addInitScript(() => {
    window.injectedCalls = [];
    window.brackenlow = {
      call(method, params) {
        window.injectedCalls.push([method, params]);
        if (method === "app.App.State") return Promise.resolve({ drives: [], platform: "windows", nasId: "injected", online: true });
        return Promise.reject(new Error("refused by the host"));
      },
    };
  });
  await page.goto(env.fake.url);
  await page.waitForFunction(() => document.getElementById("nas-state").textContent === "injected \u00b7 online");
  const failure = await page.evaluate(() => api().SignOut().then(() => "", (e) => e.message));
  assert.equal(failure, "refused by the host");
  assert.deepEqual(await page.evaluate(() => window.injectedCalls.at(-1)), ["app.App.SignOut", []]);
  assert.equal(env.fake.runtimeLoads, 0);
  assert.deepEqual(env.fake.calls, []);
  await page.close();
});

test("the page names its icon, and the icon is served as a PNG", async () => {
  const page = await h.open(env, {});
  const got = await page.evaluate(async () => {
    const link = document.querySelector('link[rel="icon"]');
    if (!link) return null;
    const res = await fetch(link.href);
    const bytes = new Uint8Array(await res.arrayBuffer());
    return { status: res.status, type: res.headers.get("content-type"), png: [...bytes.slice(1, 4)].map((b) => String.fromCharCode(b)).join("") };
  });
  assert.deepEqual(got, { status: 200, type: "image/png", png: "PNG" });
  await page.close();
});
