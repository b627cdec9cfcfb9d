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

test("colours, font, sizes and layout of the main screen", async () => {
  const page = await h.open(env, { ...WORKING, platform: "windows", drives: [{ ...WORKING.drives[0], mountPoint: "Z:" }] }, nas);
  await h.settle(page, env.fake);
  const got = await page.evaluate(() => {
    const cs = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo);
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const header = box("#header"), gear = box("#settings-open"), footer = box("#footer");
    return {
      body: [cs("body").backgroundColor, cs("body").color, cs("body").fontSize, cs("body").lineHeight, cs("body").userSelect],
      inputSelect: cs("#nas-id").userSelect,
      gear: [gear.width, gear.height, gear.top - header.top, header.right - gear.right, cs("#settings-open").borderRadius, cs("#settings-open").backgroundColor, cs("#settings-open").color],
      banner: [box("#banner").width, Math.round(box("#banner").height)],
      drag: [cs("#header").getPropertyValue("--brackenlow-drag").trim(), cs("#settings-open").getPropertyValue("--brackenlow-drag").trim(),
        cs(".sheet-head").getPropertyValue("--brackenlow-drag").trim(), cs("#settings-close").getPropertyValue("--brackenlow-drag").trim()],
      addRow: ["#add-share", "#add-letter", "#add-go"].map((s) => Math.round(box(s).height)),
      letterWidth: Math.round(box("#add-letter").width),
      shareFills: box("#add-share").width > box("#add-letter").width * 3,
      footer: [footer.height >= 38, Math.round(footer.bottom), cs("#update-note").color],
      drivesFill: Math.round(box("#block-drives").bottom) === Math.round(footer.top),
      overflow: document.documentElement.scrollWidth <= document.documentElement.clientWidth,
      link: cs("#nas-edit").color,
      state: [cs("#nas-state").fontSize, cs("#nas-state").color, cs("#acct-state").color],
      num: [box("#block-nas .num").width, box("#block-nas .num").height],
      row: [cs("#drives li.drive").borderTopLeftRadius, cs("#drives .dot").width, cs("#drives .mp").fontWeight, parseFloat(cs("#drives .mp").minWidth)],
    };
  });
  assert.deepEqual(got, {
    body: ["rgb(255, 255, 255)", "rgb(28, 30, 33)", "14px", "21px", "none"],
    inputSelect: "text",
    gear: [30, 30, 10, 10, "8px", "rgba(255, 255, 255, 0.16)", "rgb(255, 255, 255)"],
    banner: [580, 123],
    drag: ["drag", "no-drag", "drag", "no-drag"],
    addRow: [34, 34, 34],
    letterWidth: 76,
    shareFills: true,
    footer: [true, 640, "rgb(26, 115, 232)"],
    drivesFill: true,
    overflow: true,
    link: "rgb(26, 115, 232)",
    state: ["12.5px", "rgb(22, 163, 74)", "rgb(22, 163, 74)"],
    num: [19, 19],
    row: ["8px", "8px", "700", 26],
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

test("the blocked strip, the offline state and the switch are drawn as designed", async () => {
  const long = "This version of Brackenlow is no longer accepted by the service. ".repeat(3);
  const page = await h.open(env, { nasId: "smith-family", nasNote: "no NAS answers under that ID", configured: true, blocked: true, notice: long }, nas);
  const got = await page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const b = document.getElementById("blocked-update").getBoundingClientRect();
    return {
      strip: [cs("#blocked").backgroundColor, cs("#blocked").borderBottomColor, cs("#blocked").color, cs("#blocked").display],
      button: [cs("#blocked-update").whiteSpace, cs("#blocked-update").flexShrink, Math.round(b.height)],
      offline: cs("#nas-state").color,
      track: [cs(".switch").width, cs(".switch").height, cs(".track").transitionDuration],
      knob: [getComputedStyle(document.querySelector(".track"), "::after").width, getComputedStyle(document.querySelector(".track"), "::after").transitionDuration],
      sheetBody: cs(".sheet-body").backgroundColor,
      card: cs(".card").borderTopLeftRadius,
      title: [cs(".group-title").fontSize, cs(".group-title").textTransform, cs(".group-title").fontWeight],
    };
  });
  assert.deepEqual(got, {
    strip: ["rgb(253, 236, 234)", "rgb(243, 184, 178)", "rgb(138, 28, 18)", "flex"],
    button: ["nowrap", "0", 34],
    offline: "rgb(217, 48, 37)",
    track: ["40px", "24px", "0.15s"],
    knob: ["20px", "0.15s"],
    sheetBody: "rgb(246, 247, 249)",
    card: "10px",
    title: ["11.5px", "uppercase", "600"],
  });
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
