"use strict";
// The main screen: strips, blocks, drive rows, buttons and the redraw schedule.

const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

let env;
test.before(async () => { env = await h.launch(); });
test.after(async () => { await env.close(); });

const ADMIN = "Brackenlow is running as administrator, so your drives will not appear in This PC. Close it and open it normally.";
const FIXED_BLOCKED = "This version of Brackenlow is out of date and can no longer connect. Update now to keep your drives working.";
const drive = (mountPoint, share, state = "ok", detail = "") =>
  ({ mountPoint, label: share ? share + " on smith-family" : "smith-family", share, state, detail });

test("warning and blocked strips follow the snapshot", async () => {
  const cases = [
    { name: "nothing to say", s: {}, warning: "", tone: "info", shown: false, blocked: null },
    { name: "information notice", s: { notice: "New: faster relay" }, warning: "New: faster relay", tone: "info", shown: true, blocked: null },
    { name: "warning notice", s: { notice: "Maintenance tonight", noticeLevel: "warn" }, warning: "Maintenance tonight", tone: "trouble", shown: true, blocked: null },
    { name: "administrator and notice", s: { warning: ADMIN, notice: "New: faster relay" }, warning: ADMIN + " \u2014 New: faster relay", tone: "trouble", shown: true, blocked: null },
    { name: "blocked with notice", s: { blocked: true, notice: "Please update to 1.4" }, warning: "", tone: "info", shown: false, blocked: "Please update to 1.4" },
    { name: "blocked without notice", s: { blocked: true, warning: ADMIN }, warning: ADMIN, tone: "trouble", shown: true, blocked: FIXED_BLOCKED },
  ];
  for (const c of cases) {
    const page = await h.open(env, c.s);
    const got = await page.evaluate(() => {
      const w = document.getElementById("warning");
      const b = document.getElementById("blocked");
      return {
        warning: w.textContent,
        tone: w.classList.contains("trouble") ? "trouble" : "info",
        shown: getComputedStyle(w).display !== "none",
        blocked: b.hidden ? null : document.getElementById("blocked-text").textContent,
        colours: [getComputedStyle(w).backgroundColor, getComputedStyle(w).color],
      };
    });
    const colours = { trouble: ["rgb(255, 248, 225)", "rgb(107, 82, 0)"], info: ["rgb(234, 242, 253)", "rgb(20, 57, 107)"] };
    assert.deepEqual({ ...got, colours: undefined }, { warning: c.warning, tone: c.tone, shown: c.shown, blocked: c.blocked, colours: undefined }, c.name);
    if (c.shown) assert.deepEqual(got.colours, colours[c.tone], c.name);
    await page.close();
  }
});

test("blocks lock, unlock and fold from the snapshot", async () => {
  const signedIn = { nasId: "smith-family", online: true, signedIn: true, user: "anna", configured: true };
  const cases = [
    { name: "fresh", s: {},
      want: { nas: "", nasTone: "", nasDone: false, nasLocked: false, edit: false, dsm: false, acctLocked: true, acctDone: false, acct: "", signOut: false, drivesLocked: true, drivesDone: false } },
    { name: "NAS found", s: { nasId: "smith-family", online: true },
      want: { nas: "smith-family \u00b7 online", nasTone: "good", nasDone: true, nasLocked: false, edit: true, dsm: true, acctLocked: false, acctDone: false, acct: "", signOut: false, drivesLocked: true, drivesDone: false } },
    { name: "offline, no note", s: { nasId: "smith-family" },
      want: { nas: "smith-family \u00b7 offline", nasTone: "bad", nasDone: false, nasLocked: false, edit: false, dsm: true, acctLocked: true, acctDone: false, acct: "", signOut: false, drivesLocked: true, drivesDone: false } },
    { name: "offline with a session", s: { nasId: "smith-family", nasNote: "the NAS does not answer", configured: true },
      want: { nas: "smith-family \u00b7 the NAS does not answer", nasTone: "bad", nasDone: false, nasLocked: false, edit: false, dsm: true, acctLocked: false, acctDone: false, acct: "", signOut: false, drivesLocked: false, drivesDone: false } },
    { name: "signed in with a drive", s: { ...signedIn, drives: [drive("Z:", "photo")] },
      want: { nas: "smith-family \u00b7 online", nasTone: "good", nasDone: true, nasLocked: false, edit: true, dsm: true, acctLocked: false, acctDone: true, acct: "anna \u00b7 signed in", signOut: true, drivesLocked: false, drivesDone: true } },
    { name: "blocked", s: { ...signedIn, blocked: true, drives: [drive("Z:", "photo")] },
      want: { nas: "smith-family \u00b7 online", nasTone: "good", nasDone: true, nasLocked: true, edit: true, dsm: true, acctLocked: true, acctDone: true, acct: "anna \u00b7 signed in", signOut: true, drivesLocked: false, drivesDone: true } },
  ];
  for (const c of cases) {
    const page = await h.open(env, c.s);
    const got = await page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      const tone = (id) => (el(id).classList.contains("good") ? "good" : el(id).classList.contains("bad") ? "bad" : "");
      return {
        nas: el("nas-state").textContent, nasTone: tone("nas-state"),
        nasDone: el("block-nas").classList.contains("done"), nasLocked: el("block-nas").classList.contains("locked"),
        edit: !el("nas-edit").hidden, dsm: !el("dsm-open").hidden,
        acctLocked: el("block-account").classList.contains("locked"), acctDone: el("block-account").classList.contains("done"),
        acct: el("acct-state").textContent, signOut: !el("acct-edit").hidden,
        drivesLocked: el("block-drives").classList.contains("locked"), drivesDone: el("block-drives").classList.contains("done"),
      };
    });
    assert.deepEqual(got, c.want, c.name);
    // What a locked or finished block looks like, read back from the style sheet.
    const look = await page.evaluate(() => ["block-nas", "block-account", "block-drives"].map((id) => {
      const b = document.getElementById(id);
      const body = b.querySelector(".block-body");
      return { id, opacity: getComputedStyle(b).opacity, pointer: getComputedStyle(b).pointerEvents,
        inert: b.inert, bodyShown: getComputedStyle(body).display !== "none",
        num: getComputedStyle(b.querySelector(".num")).backgroundColor };
    }));
    for (const l of look) {
      const locked = got[{ "block-nas": "nasLocked", "block-account": "acctLocked", "block-drives": "drivesLocked" }[l.id]];
      const done = got[{ "block-nas": "nasDone", "block-account": "acctDone", "block-drives": "drivesDone" }[l.id]];
      assert.equal(l.opacity, locked ? "0.45" : "1", `${c.name}: ${l.id} opacity`);
      assert.equal(l.pointer, locked ? "none" : "auto", `${c.name}: ${l.id} pointer`);
      assert.equal(l.inert, locked, `${c.name}: ${l.id} inert`);
      assert.equal(l.bodyShown, !done || l.id === "block-drives", `${c.name}: ${l.id} folds when finished`);
      assert.equal(l.num, done ? "rgb(22, 163, 74)" : "rgb(238, 241, 245)", `${c.name}: ${l.id} number`);
    }
    await page.close();
  }
});

test("drive rows state their condition, and Open and Remove act on their mount point", async () => {
  const page = await h.open(env, {
    platform: "windows", nasId: "smith-family", online: true, signedIn: true, user: "anna", configured: true,
    drives: [
      drive("Z:", "photo"),
      drive("Y:", "music", "error"),
      drive("X:", "video", "reconnecting"),
      drive("/Volumes/backup", "backup", "error", "the NAS does not answer"),
      drive("W:", "", "", ""),
    ],
  }, (fake) => { fake.handlers.FreeDrives = () => ["V:", "U:"]; });
  const rows = await page.$$eval("#drives li", (lis) => lis.map((li) => ({
    kind: li.className,
    mp: li.querySelector(".mp").textContent,
    label: li.querySelector(".drive-label").textContent,
    detail: li.querySelector(".drive-detail").textContent,
    dot: getComputedStyle(li.querySelector(".dot")).backgroundColor,
    links: [...li.querySelectorAll("button")].map((b) => b.textContent),
  })));
  const GOOD = "rgb(22, 163, 74)", AMBER = "rgb(224, 168, 0)", MUTED = "rgb(107, 114, 128)";
  const links = ["Open", "Remove"];
  assert.deepEqual(rows, [
    { kind: "drive running", mp: "Z:", label: "photo on smith-family", detail: "running", dot: GOOD, links },
    { kind: "drive bad", mp: "Y:", label: "music on smith-family", detail: "not working", dot: AMBER, links },
    { kind: "drive busy", mp: "X:", label: "video on smith-family", detail: "reconnecting\u2026", dot: MUTED, links },
    { kind: "drive bad", mp: "backup", label: "backup on smith-family", detail: "the NAS does not answer", dot: AMBER, links },
    { kind: "drive running", mp: "W:", label: "smith-family", detail: "running", dot: GOOD, links },
  ]);
  const bad = await page.$eval("#drives li.bad", (li) => [getComputedStyle(li).borderTopColor,
    getComputedStyle(li).backgroundColor, getComputedStyle(li.querySelector(".drive-detail")).color]);
  assert.deepEqual(bad, ["rgb(240, 214, 138)", "rgb(255, 253, 246)", "rgb(180, 83, 9)"]);
  assert.equal(await page.$eval("#drives li.busy .drive-detail", (d) => getComputedStyle(d).fontStyle), "italic");

  await page.click("#drives li:nth-child(4) .drive-open");
  assert.deepEqual(await h.calls(env.fake, "OpenDrive"), [["/Volumes/backup"]]);

  // A refused removal is shown in block 3's line; the letters and the screen are read again.
  const gate = h.deferred();
  env.fake.handlers.RemoveDrive = () => gate.promise;
  const letterReads = env.fake.callsOf("FreeDrives").length;
  await page.click("#drives li:nth-child(2) .drive-remove");
  await h.calls(env.fake, "RemoveDrive");
  assert.equal(await page.$eval("#drives li:nth-child(2) .drive-remove", (b) => b.disabled), true);
  const states = env.fake.callsOf("State").length;
  gate.reject(new Error("the drive is busy: close the files on it first"));
  await h.until(page, () => document.getElementById("drives-error").textContent !== "");
  assert.equal(await h.text(page, "drives-error"), "the drive is busy: close the files on it first");
  assert.deepEqual(env.fake.callsOf("RemoveDrive"), [["Y:"]]);
  await h.calls(env.fake, "FreeDrives", letterReads + 1);
  await h.calls(env.fake, "State", states + 1);
  await page.close();
});

test("where drives are folders, a row names the drive once and says where its folder is", async () => {
  const evil = '<img src=x onerror="window.__pwned=1">&amp;';
  const cases = [
    { platform: "linux", mountPoint: "/home/anna/Brackenlow/photos on smith-family", label: "photos on smith-family",
      folder: "Folder ~/Brackenlow/photos on smith-family" },
    { platform: "linux", mountPoint: "/root/Brackenlow/music on smith-family", label: "music on smith-family",
      folder: "Folder ~/Brackenlow/music on smith-family" },
    { platform: "linux", mountPoint: "/srv/drives/documents on smith-family", label: "documents on smith-family",
      folder: "Folder /srv/drives/documents on smith-family" },
    { platform: "darwin", mountPoint: "/Users/anna/Brackenlow/photos on smith-family", label: "photos on smith-family",
      folder: "Folder ~/Brackenlow/photos on smith-family" },
    { platform: "linux", mountPoint: "/home/anna/Brackenlow/" + evil, label: evil, folder: "Folder ~/Brackenlow/" + evil, long: true },
    // Drive letters keep their own column and need no folder line.
    { platform: "windows", mountPoint: "Z:", label: "photos on smith-family", folder: null, mp: "Z:" },
  ];
  for (const c of cases) {
    const page = await h.open(env, {
      platform: c.platform, nasId: "smith-family", online: true, signedIn: true, user: "anna", configured: true,
      drives: [{ mountPoint: c.mountPoint, label: c.label, share: "photos", state: "ok", detail: "" }],
    });
    // The narrowest window the program opens.
    await page.setViewportSize({ width: 520, height: 560 });
    const got = await page.evaluate(() => {
      const row = document.querySelector("#drives li.drive");
      const folder = row.querySelector(".drive-folder");
      const whole = (el) => el.scrollWidth <= el.clientWidth;
      return {
        label: row.querySelector(".drive-label").textContent,
        folder: folder ? folder.textContent : null,
        folderTitle: folder ? folder.title : null,
        folderWhole: folder ? whole(folder) : null,
        labelWhole: whole(row.querySelector(".drive-label")),
        mp: row.querySelector(".mp") ? row.querySelector(".mp").textContent : null,
        text: row.textContent,
        pwned: window.__pwned,
      };
    });
    const name = c.platform + " " + c.mountPoint;
    assert.equal(got.label, c.label, name);
    assert.equal(got.folder, c.folder, name);
    assert.equal(got.mp, c.mp ?? null, name);
    assert.equal(got.pwned, undefined, name);
    if (c.folder) {
      assert.equal(got.folderTitle, c.mountPoint, name);
      if (!c.long) {
        assert.equal(got.folderWhole, true, name + ": the folder line is not cut off");
        assert.equal(got.labelWhole, true, name + ": the label is not cut off");
      }
      // The drive's name appears as its label and inside its folder's path, nowhere else.
      assert.equal(got.text.split(c.label).length - 1, 2, name + ": " + got.text);
    }
    assert.deepEqual(page.errors, [], name);
    await page.close();
  }
});

test("texts from the snapshot are shown as text, never read as markup", async () => {
  const evil = '<img src=x onerror="window.__pwned=1">&amp;"quoted"';
  const page = await h.open(env, {
    platform: "windows", nasId: evil, online: true, signedIn: true, user: evil, configured: true, step: evil,
    notice: evil, update: evil,
    drives: [{ mountPoint: evil, label: evil, share: evil, state: "error", detail: evil }],
  }, (fake) => {
    fake.handlers.Shares = () => [evil, "<b>bold</b>"];
    fake.handlers.FreeDrives = () => ['"><script>window.__pwned=2</script>'];
  });
  await h.settle(page, env.fake);
  const got = await page.evaluate(() => ({
    pwned: window.__pwned,
    injected: document.querySelectorAll("main img, main b, main script, footer img, #warning img").length,
    row: ["mp", "drive-label", "drive-detail"].map((c) => document.querySelector("#drives ." + c).textContent),
    mpTitle: document.querySelector("#drives .mp").title,
    shares: [...document.getElementById("add-share").options].map((o) => [o.value, o.text]),
    letters: [...document.getElementById("add-letter").options].map((o) => [o.value, o.text]),
    texts: ["nas-state", "acct-state", "warning", "step", "update-text"].map((id) => document.getElementById(id).textContent),
  }));
  assert.equal(got.pwned, undefined);
  assert.equal(got.injected, 0);
  assert.deepEqual(got.row, [evil, evil, evil]);
  assert.equal(got.mpTitle, evil);
  assert.deepEqual(got.shares, [["<b>bold</b>", "<b>bold</b>"]], "the mapped share is left out, the other kept as text");
  assert.deepEqual(got.letters, [['"><script>window.__pwned=2</script>', '"><script>window.__pwned=2</script>']]);
  assert.deepEqual(got.texts, [evil + " \u00b7 online", evil + " \u00b7 signed in", evil, evil, "Version " + evil + " available"]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("Check cleans the ID, calls CheckID and shows its failure", async () => {
  const page = await h.open(env);
  await page.fill("#nas-id", "   ");
  await page.click("#nas-check");
  assert.equal(await h.text(page, "nas-error"), "Enter your Brackenlow ID");
  assert.deepEqual(env.fake.callsOf("CheckID"), []);

  const failures = [
    [new Error("Error: no NAS answers under that ID"), "no NAS answers under that ID"],
    [new Error(""), "Something went wrong, please try again"],
  ];
  for (const [failure, shown] of failures) {
    const gate = h.deferred();
    env.fake.handlers.CheckID = () => gate.promise;
    await page.fill("#nas-id", "  Smith-Family ");
    await page.press("#nas-id", "Enter");
    await h.until(page, () => document.getElementById("nas-check").disabled);
    assert.equal(await h.text(page, "nas-error"), "", "pressing Check clears the old error");
    gate.reject(failure);
    await h.until(page, () => !document.getElementById("nas-check").disabled);
    assert.equal(await h.text(page, "nas-error"), shown);
  }
  assert.deepEqual(env.fake.callsOf("CheckID"), [["smith-family"], ["smith-family"]]);

  env.fake.handlers.CheckID = (id) => { Object.assign(env.fake.state, { nasId: id, online: true }); };
  await page.click("#nas-check");
  await h.until(page, () => document.getElementById("block-nas").classList.contains("done"));
  assert.equal(await page.evaluate(() => document.activeElement.id), "user");
  assert.equal(await h.text(page, "nas-error"), "");
  assert.equal(await h.text(page, "nas-state"), "smith-family \u00b7 online");

  // Change opens block 1 again; it stays open while the user types in it.
  await page.click("#nas-edit");
  assert.equal(await page.evaluate(() => document.activeElement.id), "nas-id");
  await h.settle(page, env.fake);
  assert.equal(await h.hasClass(page, "block-nas", "done"), false);
  assert.equal(await h.hidden(page, "nas-body"), false);

  env.fake.handlers.OpenDSM = () => { throw new Error("the maker's service cannot be reached"); };
  await page.click("#dsm-open");
  await h.until(page, () => document.getElementById("nas-error").textContent !== "");
  assert.equal(await h.text(page, "nas-error"), "the maker's service cannot be reached");
  await page.close();
});

test("Sign in sends the account as typed, and Sign out signs out", async () => {
  const page = await h.open(env, { nasId: "smith-family", online: true });
  await page.fill("#user", "  anna ");
  await page.click("#sign-in");
  assert.equal(await h.text(page, "acct-error"), "Enter your NAS username and password");
  assert.deepEqual(env.fake.callsOf("SignIn"), []);

  env.fake.handlers.SignIn = () => { throw new Error("the NAS refused this username or password"); };
  await page.fill("#pass", "   ");
  await page.uncheck("#remember");
  await page.press("#pass", "Enter");
  await h.until(page, () => document.getElementById("acct-error").textContent.startsWith("the NAS"));
  assert.deepEqual(env.fake.callsOf("SignIn"), [["anna", "   ", false]]);
  assert.equal(await page.inputValue("#pass"), "   ", "a refused password stays for correction");

  const gate = h.deferred();
  env.fake.handlers.SignIn = () => gate.promise;
  await page.check("#remember");
  await page.fill("#pass", "s3cret pw");
  await page.click("#sign-in");
  await h.until(page, () => document.getElementById("sign-in").disabled);
  assert.equal(await h.text(page, "acct-error"), "");
  Object.assign(env.fake.state, { signedIn: true, user: "anna", configured: true });
  gate.resolve(["photo"]);
  await h.until(page, () => document.getElementById("block-account").classList.contains("done"));
  assert.equal(await page.inputValue("#pass"), "");
  assert.deepEqual(env.fake.callsOf("SignIn")[1], ["anna", "s3cret pw", true]);
  assert.equal(await h.text(page, "acct-state"), "anna \u00b7 signed in");

  env.fake.handlers.SignOut = () => { Object.assign(env.fake.state, { signedIn: false, user: "" }); };
  await page.click("#acct-edit");
  await h.until(page, () => !document.getElementById("block-account").classList.contains("done"));
  assert.equal(await h.text(page, "acct-state"), "");
  assert.equal(await h.hidden(page, "acct-edit"), true);
  await page.close();
});

test("Update now and the footer's Update link keep their texts across redraws", async () => {
  const page = await h.open(env, { blocked: true, update: "1.4.0", signedIn: true, configured: true });
  assert.equal(await h.text(page, "update-text"), "Version 1.4.0 available");
  assert.equal(await h.hidden(page, "update-note"), false);

  const check = h.deferred();
  env.fake.handlers.CheckUpdate = () => check.promise;
  await page.click("#blocked-update");
  assert.equal(await h.text(page, "blocked-text"), "Downloading\u2026");
  await h.settle(page, env.fake);
  assert.equal(await h.text(page, "blocked-text"), "Downloading\u2026", "a redraw leaves the download text alone");
  check.resolve("1.4.0");
  await h.until(page, () => document.getElementById("blocked-text").textContent.startsWith("Installing"));
  assert.equal(await h.text(page, "blocked-text"), "Installing \u2014 Brackenlow will reopen");
  assert.deepEqual(env.fake.calls.filter((c) => /Update$/.test(c.method)).map((c) => c.method), ["CheckUpdate", "InstallUpdate"]);

  env.fake.handlers.InstallUpdate = () => { throw new Error("the download was damaged"); };
  await page.click("#update-now");
  await h.until(page, () => document.getElementById("update-text").textContent === "the download was damaged");
  await h.settle(page, env.fake);
  assert.equal(await h.text(page, "update-text"), "the download was damaged");
  assert.equal(env.fake.callsOf("CheckUpdate").length, 1, "the footer's link does not ask the service again");

  // Once the snapshot no longer names the update or the block, both are written afresh.
  Object.assign(env.fake.state, { blocked: false, update: "" });
  await h.settle(page, env.fake);
  assert.equal(await h.hidden(page, "blocked"), true);
  assert.equal(await h.hidden(page, "update-note"), true);
  Object.assign(env.fake.state, { blocked: true, update: "1.5.0", notice: "Please update" });
  await h.settle(page, env.fake);
  assert.equal(await h.text(page, "blocked-text"), "Please update");
  assert.equal(await h.text(page, "update-text"), "Version 1.5.0 available");
  await page.close();
});

test("the step text, a drawing failure and the redraw schedule", async () => {
  const page = await h.open(env, { step: "Signing in\u2026" }, { clock: true });
  assert.equal(await h.text(page, "step"), "Signing in\u2026");
  assert.equal(await page.$eval("#step", (el) => getComputedStyle(el, "::before").content), '"\u27f3 "');

  const before = env.fake.callsOf("State").length;
  await page.clock.runFor(7600);
  await h.calls(env.fake, "State", before + 3);

  env.fake.state.drives = [null];
  await h.settle(page, env.fake);
  const warning = await h.text(page, "warning");
  assert.match(warning, /^Brackenlow could not draw this screen: \S/);
  assert.equal(await h.hasClass(page, "warning", "trouble"), true);

  env.fake.state.drives = [];
  env.fake.state.step = "";
  await h.settle(page, env.fake);
  assert.equal(await h.text(page, "warning"), "");
  assert.equal(await page.$eval("#step", (el) => getComputedStyle(el, "::before").content), "none");
  await page.close();
});

// After a sign-out, block 2's form stands open above the drives the session had; in the
// narrowest window block 3 must still be whole: no frame of its own clips its rows, and
// scrolling the blocks brings all of it into view above the footer.
test("block 3 is whole in the narrowest window after a sign-out", async () => {
  const signedOut = { nasId: "smith-family", online: true, configured: true, signedIn: false, user: "", step: "Signed out" };
  const cases = [
    { name: "two drives", s: { ...signedOut, drives: [drive("/home/anna/Brackenlow/photo on smith-family", "photo", "waiting"), drive("/home/anna/Brackenlow/music on smith-family", "music", "waiting")] } },
    { name: "three drives and a notice", s: { ...signedOut, notice: "Signed out of smith-family.", drives: [drive("/home/anna/Brackenlow/photo on smith-family", "photo", "waiting"), drive("/home/anna/Brackenlow/music on smith-family", "music", "waiting"), drive("/home/anna/Brackenlow/backup on smith-family", "backup", "error", "the NAS does not answer; check that it is switched on")] } },
    { name: "no drives", s: { ...signedOut, drives: [] } },
  ];
  for (const c of cases) {
    const page = await h.open(env, c.s);
    await page.setViewportSize({ width: 520, height: 560 });
    await h.settle(page, env.fake);
    const got = await page.evaluate(() => {
      const main = document.getElementById("main");
      main.scrollTop = main.scrollHeight;
      const clipped = [...document.querySelectorAll("#block-drives, #block-drives *")]
        .filter((el) => getComputedStyle(el).overflowY !== "visible" && el.scrollHeight > el.clientHeight + 1)
        .map((el) => el.id || el.className);
      const footerTop = document.getElementById("footer").getBoundingClientRect().top;
      const block = document.getElementById("block-drives").getBoundingClientRect();
      const rows = [...document.querySelectorAll("#drives li.drive")].map((r) => r.getBoundingClientRect());
      return {
        clipped,
        blockInView: block.top >= main.getBoundingClientRect().top - 1 && block.bottom <= footerTop + 1,
        rowsInView: rows.every((r) => r.top >= block.top && r.bottom <= footerTop + 1),
        rows: rows.length,
        pageFits: document.documentElement.scrollHeight <= window.innerHeight,
      };
    });
    assert.deepEqual(got, { clipped: [], blockInView: true, rowsInView: true, rows: c.s.drives.length, pageFits: true }, c.name);
    assert.deepEqual(page.errors, [], c.name);
    await page.close();
  }
});
