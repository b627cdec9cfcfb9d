"use strict";
// The style sheet's drawing rules, read back from the laid-out page, and screenshots of the
// main states for a person to look at (written to test-results/).

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./harness");

let env;
test.before(async () => { env = await h.launch(); });
test.after(async () => { await env.close(); });

const SHOTS = path.join(__dirname, "test-results");
const WORKING = {
  nasId: "smith-family", online: true, signedIn: true, user: "anna", configured: true,
  platform: "linux", mode: "direct", modeText: "direct connection", autostart: true, update: "1.4.0",
  installId: "3f9a2c7be0d14e6f8a5b2c9d0e1f2a3b", support: "help@brackenlow.com",
  step: "Checking your drives\u2026",
  drives: [
    { mountPoint: "/home/anna/Brackenlow/photo on smith-family", label: "photo on smith-family", share: "photo", state: "ok", detail: "" },
    { mountPoint: "/home/anna/Brackenlow/music on smith-family", label: "music on smith-family", share: "music", state: "reconnecting", detail: "" },
    { mountPoint: "/home/anna/Brackenlow/backup on smith-family", label: "backup on smith-family", share: "backup", state: "error", detail: "the NAS does not answer; check that it is switched on" },
  ],
};

function nas(fake) {
  fake.handlers.Shares = () => ["photo", "music", "backup", "documents", "video"];
  fake.handlers.FreeDrives = () => ["Z:", "Y:", "X:"];
}

// The WCAG contrast ratio of two computed colours (the text's alpha laid over the background).
function contrastInPage() {
  const rgb = (c) => c.match(/[\d.]+/g).map(Number);
  const lum = ([r, g, b]) => {
    const ch = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
  };
  window.contrast = (fg, bg) => {
    const [b, f] = [rgb(bg), rgb(fg)];
    const a = f.length > 3 ? f[3] : 1;
    const over = f.slice(0, 3).map((v, i) => v * a + b[i] * (1 - a));
    const [x, y] = [lum(over), lum(b)];
    return Math.round(((Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)) * 10) / 10;
  };
}

test("the main screen's layout: fits the window, aligned rows, drag regions, legible text", async () => {
  const page = await h.open(env, { ...WORKING, platform: "windows", drives: [{ ...WORKING.drives[0], mountPoint: "Z:" }] }, nas);
  await h.settle(page, env.fake);
  await page.evaluate(contrastInPage);
  const got = await page.evaluate(() => {
    const cs = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo);
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const header = box("#header"), gear = box("#settings-open"), footer = box("#footer"), num = box("#block-nas .num");
    const bg = cs("body").backgroundColor;
    return {
      // Page text is not selected by a stray drag; what the user types is.
      selectable: [cs("body").userSelect, cs("#nas-id").userSelect],
      gearInHeader: gear.top >= header.top && gear.bottom <= header.bottom && gear.right <= header.right && gear.width >= 24,
      // The names the window shell reads to tell the title area from its buttons.
      drag: [cs("#header").getPropertyValue("--brackenlow-drag").trim(), cs("#settings-open").getPropertyValue("--brackenlow-drag").trim(),
        cs(".sheet-head").getPropertyValue("--brackenlow-drag").trim(), cs("#settings-close").getPropertyValue("--brackenlow-drag").trim()],
      addRowAligned: new Set(["#add-share", "#add-letter", "#add-go"].map((s) => Math.round(box(s).height))).size === 1,
      shareFills: box("#add-share").width > box("#add-letter").width * 3,
      footerAtBottom: footer.height >= 38 && Math.round(footer.bottom) === window.innerHeight,
      drivesFill: Math.round(box("#block-drives").bottom) === Math.round(footer.top),
      overflow: document.documentElement.scrollWidth <= document.documentElement.clientWidth,
      bannerFits: box("#banner").width <= document.documentElement.clientWidth,
      numRound: Math.round(num.width) === Math.round(num.height),
      legible: [
        contrast(cs("body").color, bg) >= 4.5,
        contrast(cs("#nas-edit").color, bg) >= 4.5,
        contrast(cs("#update-note").color, bg) >= 4.5,
        // The coloured state words are bold-ish status labels: the large-text ratio.
        contrast(cs("#nas-state").color, bg) >= 3,
        contrast(cs("#acct-state").color, bg) >= 3,
      ],
    };
  });
  assert.deepEqual(got, {
    selectable: ["none", "text"],
    gearInHeader: true,
    drag: ["drag", "no-drag", "drag", "no-drag"],
    addRowAligned: true,
    shareFills: true,
    footerAtBottom: true,
    drivesFill: true,
    overflow: true,
    bannerFits: true,
    numRound: true,
    legible: [true, true, true, true, true],
  });

  // Elements laid out as rows or columns still take no room when hidden.
  const gone = await page.evaluate(() => ["add-box", "blocked", "drives-refresh", "support-row", "settings"].map((id) => {
    const el = document.getElementById(id);
    el.hidden = true;
    return [id, getComputedStyle(el).display];
  }));
  assert.deepEqual(gone, ["add-box", "blocked", "drives-refresh", "support-row", "settings"].map((id) => [id, "none"]));
  await page.close();
});

test("the blocked strip keeps its button whole, and offline reads apart from online", async () => {
  const long = "This version of Brackenlow is no longer accepted by the service. ".repeat(3);
  const page = await h.open(env, { nasId: "smith-family", nasNote: "no NAS answers under that ID", configured: true, blocked: true, notice: long }, nas);
  await page.evaluate(contrastInPage);
  const got = await page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const strip = document.getElementById("blocked").getBoundingClientRect();
    const btn = document.getElementById("blocked-update"), b = btn.getBoundingClientRect();
    const lines = document.createRange();
    lines.selectNodeContents(btn);
    const knob = getComputedStyle(document.querySelector(".track"), "::after");
    return {
      shown: cs("#blocked").display !== "none" && strip.height > 0,
      // A long notice wraps beside the button; the button stays on one line inside the strip.
      button: [b.left >= strip.left && b.right <= strip.right, lines.getClientRects().length, btn.scrollWidth <= btn.clientWidth],
      stripLegible: contrast(cs("#blocked").color, cs("#blocked").backgroundColor) >= 4.5,
      offlineColour: cs("#nas-state").color,
      offlineLegible: contrast(cs("#nas-state").color, cs("body").backgroundColor) >= 3,
      // (The switch sits on the closed settings sheet: its sizes are read from the style.)
      knobInTrack: parseFloat(knob.width) < parseFloat(cs(".switch").width) &&
        parseFloat(knob.height) < parseFloat(cs(".switch").height),
      overflow: document.documentElement.scrollWidth <= document.documentElement.clientWidth,
    };
  });
  const { offlineColour, ...checks } = got;
  assert.deepEqual(checks, {
    shown: true,
    button: [true, 1, true],
    stripLegible: true,
    offlineLegible: true,
    knobInTrack: true,
    overflow: true,
  });
  // The same NAS once it answers: its state word changes colour.
  Object.assign(env.fake.state, { online: true, nasNote: "" });
  await h.settle(page, env.fake);
  const onlineColour = await page.evaluate(() => getComputedStyle(document.getElementById("nas-state")).color);
  assert.notEqual(onlineColour, offlineColour);
  await page.close();
});

test("screenshots of the main states", async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  const shots = [
    ["start", { platform: "linux" }, null],
    ["working", WORKING, null],
    ["settings", WORKING, "#settings-open"],
    ["blocked-windows", { ...WORKING, platform: "windows", blocked: true, update: "", step: "", warning: "",
      drives: WORKING.drives.map((d, i) => ({ ...d, mountPoint: ["Z:", "Y:", "X:"][i] })) }, null],
  ];
  shots.push(["working-smallest", WORKING, null, { width: 520, height: 560 }]);
  for (const [name, state, click, size] of shots) {
    const page = await h.open(env, state, nas);
    if (size) await page.setViewportSize(size);
    await h.settle(page, env.fake);
    if (click) { await page.click(click); await h.settle(page, env.fake); }
    await page.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0));
    const file = path.join(SHOTS, name + ".png");
    await page.screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 10000, name);
    assert.equal(await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight), true, name + " fits the window");
    assert.deepEqual(page.errors, [], name);
    await page.close();
  }
});
