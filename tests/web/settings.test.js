"use strict";
// The settings sheet and the texts that depend on the operating system.

const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

let env;
test.before(async () => { env = await h.launch(); });
test.after(async () => { await env.close(); });

const SHEET = ["set-nas", "set-route", "set-drives", "set-version", "set-install", "update-line"];
const drive = (mountPoint) => ({ mountPoint, label: "x on smith-family", share: "x", state: "ok", detail: "" });

async function openSheet(page, fake) {
  const before = fake.callsOf("State").length;
  await page.click("#settings-open");
  await h.calls(fake, "State", before + 1);
  await h.settle(page, fake);
  return page.evaluate((ids) => ({
    texts: ids.map((id) => document.getElementById(id).textContent),
    autostart: document.getElementById("opt-autostart").checked,
    support: !document.getElementById("support-row").hidden,
    updateLineShown: getComputedStyle(document.getElementById("update-line")).display !== "none",
  }), SHEET);
}

test("the sheet is filled from the snapshot when it opens", async () => {
  const cases = [
    { name: "nothing set up", s: {},
      texts: ["not set up yet", "not connected", "none yet", "1.3.2", "\u2014", ""], autostart: false, support: false },
    { name: "connecting", s: { nasId: "smith-family", online: true, signedIn: true, modeText: "connecting", drives: [drive("Z:")], autostart: true, installId: "0123456789abcdef0123456789abcdef", support: "help@example.com" },
      texts: ["smith-family \u00b7 online", "connecting", "1 drive", "1.3.2", "01234567", ""], autostart: true, support: true },
    { name: "no phrase yet", s: { nasId: "smith-family", signedIn: true, drives: [drive("Z:"), drive("Y:")], version: "", update: "1.4.0" },
      texts: ["smith-family \u00b7 offline", "connecting\u2026", "2 drives", "\u2014", "\u2014", "Version 1.4.0 is available"], autostart: false, support: false },
    { name: "relay", s: { nasId: "smith-family", online: true, signedIn: true, modeText: "via relay server", drives: [drive("Z:"), drive("Y:"), drive("X:")] },
      texts: ["smith-family \u00b7 online", "via relay server", "3 drives", "1.3.2", "\u2014", ""], autostart: false, support: false },
  ];
  for (const c of cases) {
    const page = await h.open(env, c.s);
    assert.equal(await h.hidden(page, "settings"), true);
    const got = await openSheet(page, env.fake);
    assert.deepEqual(got, { texts: c.texts, autostart: c.autostart, support: c.support, updateLineShown: c.texts[5] !== "" }, c.name);
    assert.equal(await h.hidden(page, "settings"), false);
    await page.close();
  }
});

test("the open sheet does not follow later snapshots, and Done hides it", async () => {
  const page = await h.open(env, { nasId: "smith-family", online: true });
  await openSheet(page, env.fake);
  Object.assign(env.fake.state, { online: false, drives: [drive("Z:")] });
  await h.settle(page, env.fake);
  assert.equal(await h.text(page, "set-nas"), "smith-family \u00b7 online");
  assert.equal(await h.text(page, "set-drives"), "none yet");
  await page.click("#settings-close");
  assert.equal(await h.hidden(page, "settings"), true);

  // A sheet that cannot get a snapshot keeps what it showed before.
  env.fake.handlers.State = () => { throw new Error("busy"); };
  const asked = env.fake.callsOf("State").length;
  await page.click("#settings-open");
  await h.calls(env.fake, "State", asked + 1);
  await h.settle(page, env.fake);
  assert.equal(await h.hidden(page, "settings"), false);
  assert.equal(await h.text(page, "set-nas"), "smith-family \u00b7 online");
  await page.close();
});

test("the autostart switch calls SetAutostart and turns back when refused", async () => {
  const page = await h.open(env, { autostart: false });
  await openSheet(page, env.fake);
  const track = () => page.$eval("#opt-autostart + .track", (t) => getComputedStyle(t).backgroundColor);
  assert.equal(await track(), "rgb(213, 217, 223)");

  await page.click(".switch");
  await h.calls(env.fake, "SetAutostart");
  assert.equal(await page.isChecked("#opt-autostart"), true);
  await h.settle(page, env.fake);
  assert.equal(await page.isChecked("#opt-autostart"), true);
  await h.until(page, () => getComputedStyle(document.querySelector("#opt-autostart + .track")).backgroundColor === "rgb(22, 163, 74)");

  env.fake.handlers.SetAutostart = () => { throw new Error("autostart: write registry value: access denied"); };
  await page.click(".switch");
  await h.calls(env.fake, "SetAutostart", 2);
  await h.until(page, () => document.getElementById("opt-autostart").checked === true);
  assert.deepEqual(env.fake.callsOf("SetAutostart"), [[true], [false]]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("Check asks for an update and says what it found", async () => {
  const cases = [
    [() => "", "You're on the latest version"],
    [() => "1.4.0", "Version 1.4.0 is available"],
    [() => { throw new Error("checking for updates: the service did not answer"); }, "checking for updates: the service did not answer"],
  ];
  for (const [handler, shown] of cases) {
    const gate = h.deferred();
    const page = await h.open(env, {}, (fake) => { fake.handlers.CheckUpdate = () => gate.promise.then(handler); });
    await openSheet(page, env.fake);
    await page.click("#check-update");
    await h.until(page, () => document.getElementById("update-line").textContent === "Checking\u2026");
    gate.resolve();
    await h.until(page, (t) => document.getElementById("update-line").textContent === t, shown);
    await page.close();
  }
});

test("Get help and the maker's link open through the application, failures ignored", async () => {
  const page = await h.open(env, { support: "help@example.com" }, (fake) => {
    fake.handlers.OpenSupport = () => { throw new Error("no support contact is set"); };
  });
  await openSheet(page, env.fake);
  assert.equal(await h.text(page, "open-site"), "brackenlow.com");
  await page.click("#open-support");
  await page.click("#open-site");
  await h.calls(env.fake, "OpenHomepage");
  await h.calls(env.fake, "OpenSupport");
  await h.settle(page, env.fake);
  assert.equal(await h.text(page, "update-line"), "");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("platform wording is applied once, from the first snapshot that names a platform", async () => {
  const cases = [
    { platform: "windows", mac: false, banner: "banner.png", letters: true,
      hint: "Saves your password on this computer so your drives come back automatically when you start Windows.",
      label: "Start with Windows", desc: "Your drives come back on their own after a restart." },
    { platform: "plan9", mac: false, banner: "banner.png", letters: true,
      hint: "Saves your password on this computer so your drives come back automatically when you start Windows.",
      label: "Start with Windows", desc: "Your drives come back on their own after a restart." },
    { platform: "darwin", mac: true, banner: "banner-mac.png", letters: false,
      hint: "Saves your password on this Mac so your drives come back automatically when you log in.",
      label: "Start when I log in", desc: "Your drives come back on their own after you log in." },
    { platform: "linux", mac: false, banner: "banner.png", letters: false,
      hint: "Saves your password on this computer so your drives come back automatically when you log in.",
      label: "Start when I log in", desc: "Your drives come back on their own after you log in." },
  ];
  const read = (page) => page.evaluate(() => ({
    mac: document.documentElement.classList.contains("mac"),
    banner: document.getElementById("banner").getAttribute("src"),
    letters: !document.getElementById("add-letter").hidden,
    hint: document.getElementById("remember-hint").textContent,
    label: document.getElementById("autostart-label").textContent,
    desc: document.getElementById("autostart-desc").textContent,
  }));
  for (const c of cases) {
    const page = await h.open(env, { platform: "" });
    assert.equal(await h.text(page, "remember-hint"), "", "no platform, no wording yet");
    env.fake.state.platform = c.platform;
    await h.settle(page, env.fake);
    const { platform, ...want } = c;
    assert.deepEqual(await read(page), want, platform);
    env.fake.state.platform = c.platform === "darwin" ? "windows" : "darwin";
    await h.settle(page, env.fake);
    assert.deepEqual(await read(page), want, platform + " stays");
    if (c.mac) {
      await page.click("#settings-open");
      const head = await page.$eval(".sheet-head", (el) => getComputedStyle(el).paddingTop);
      assert.equal(head, "50px", "the sheet's head clears the window's buttons");
      await page.waitForFunction(() => document.getElementById("banner").complete);
      assert.deepEqual(await page.$eval("#banner", (b) => [b.naturalWidth, b.naturalHeight]), [1040, 256]);
    }
    await page.close();
  }
});
