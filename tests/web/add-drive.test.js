"use strict";
// The add-drive row: share choices, letters, Map and Refresh.

const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

let env;
test.before(async () => { env = await h.launch(); });
test.after(async () => { await env.close(); });

const SIGNED_IN = { nasId: "smith-family", online: true, signedIn: true, user: "anna", configured: true, platform: "windows" };
const row = (mountPoint, share) => ({ mountPoint, label: share + " on smith-family", share, state: "ok", detail: "" });

const options = (page, id) => page.$eval("#" + id, (s) => [...s.options].map((o) => o.value));
const selected = (page, id) => page.$eval("#" + id, (s) => s.value);

/** A fake NAS whose MapDrive and RemoveDrive change the snapshot and the free letters. */
function nas(fake, shares, letters) {
  fake.handlers.Shares = () => shares.slice();
  fake.handlers.FreeDrives = () => letters.slice();
  fake.handlers.MapDrive = (share, mp) => {
    letters.splice(letters.indexOf(mp), 1);
    fake.state.drives = [...fake.state.drives, row(mp, share)];
  };
  fake.handlers.RemoveDrive = (mp) => {
    fake.state.drives = fake.state.drives.filter((d) => d.mountPoint !== mp);
    letters.unshift(mp);
  };
}

test("signed out, the row and Refresh are hidden and no shares are asked for", async () => {
  const page = await h.open(env, { ...SIGNED_IN, signedIn: false }, (fake) => nas(fake, ["photo"], ["Z:"]));
  assert.equal(await h.hidden(page, "add-box"), true);
  assert.equal(await h.hidden(page, "drives-refresh"), true);
  assert.deepEqual(env.fake.callsOf("Shares"), []);
  assert.deepEqual(await options(page, "add-share"), []);

  // Signing in loads the list once however often the screen redraws; signing out forgets it.
  env.fake.state.signedIn = true;
  for (let i = 0; i < 3; i++) await h.settle(page, env.fake);
  assert.equal(env.fake.callsOf("Shares").length, 1);
  assert.deepEqual(await options(page, "add-share"), ["photo"]);
  assert.deepEqual(await options(page, "add-letter"), ["Z:"]);
  assert.equal(await h.hidden(page, "add-box"), false);
  assert.equal(await h.hidden(page, "drives-refresh"), false);

  env.fake.state.signedIn = false;
  await h.settle(page, env.fake);
  assert.deepEqual(await options(page, "add-share"), []);
  env.fake.state.signedIn = true;
  await h.settle(page, env.fake);
  assert.equal(env.fake.callsOf("Shares").length, 2, "a new sign-in asks for the shares again");
  await page.close();
});

test("mapped shares and taken letters leave the choices, and come back after Remove", async () => {
  const letters = ["Z:", "Y:", "X:"];
  const page = await h.open(env, { ...SIGNED_IN, drives: [row("W:", "photo"), { ...row("V:", ""), label: "smith-family" }] },
    (fake) => nas(fake, ["photo", "music", "video", "docs"], letters));
  await h.settle(page, env.fake);
  assert.deepEqual(await options(page, "add-share"), ["music", "video", "docs"], "comparison is by share; an empty share removes nothing");
  assert.equal(await selected(page, "add-share"), "music");
  assert.equal(await selected(page, "add-letter"), "Z:");

  // The chosen share stays chosen across redraws.
  await page.selectOption("#add-share", "docs");
  await page.selectOption("#add-letter", "Y:");
  await h.settle(page, env.fake);
  assert.equal(await selected(page, "add-share"), "docs");

  await page.click("#add-go");
  await h.until(page, () => document.querySelectorAll("#drives li.drive").length === 3);
  assert.deepEqual(env.fake.callsOf("MapDrive"), [["docs", "Y:"]]);
  await h.settle(page, env.fake);
  assert.deepEqual(await options(page, "add-share"), ["music", "video"]);
  assert.equal(await selected(page, "add-share"), "music", "the mapped share is no longer offered");
  assert.deepEqual(await options(page, "add-letter"), ["Z:", "X:"]);

  await page.click("#drives li:nth-child(3) .drive-remove");
  await h.until(page, () => document.querySelectorAll("#drives li.drive").length === 2);
  await h.settle(page, env.fake);
  assert.deepEqual(env.fake.callsOf("RemoveDrive"), [["Y:"]]);
  assert.deepEqual(await options(page, "add-share"), ["music", "video", "docs"]);
  assert.deepEqual(await options(page, "add-letter"), ["Y:", "Z:", "X:"]);
  assert.equal(await h.text(page, "drives-error"), "");
  await page.close();
});

test("Map refuses to go without a share or a letter, and shows the application's failure", async () => {
  const page = await h.open(env, SIGNED_IN, (fake) => nas(fake, ["photo"], []));
  await h.settle(page, env.fake);
  await page.click("#add-go");
  assert.equal(await h.text(page, "drives-error"), "No drive letters are free");
  assert.deepEqual(env.fake.callsOf("MapDrive"), []);

  env.fake.handlers.FreeDrives = () => ["Z:"];
  env.fake.handlers.Shares = () => null;
  await page.click("#drives-refresh");
  await h.until(page, () => document.getElementById("add-letter").options.length === 1);
  await h.until(page, () => !document.getElementById("drives-refresh").disabled);
  assert.equal(await h.text(page, "drives-error"), "No shared folders available for this account");
  await page.click("#add-go");
  assert.equal(await h.text(page, "drives-error"), "Choose a folder to map");
  assert.deepEqual(env.fake.callsOf("MapDrive"), []);

  env.fake.handlers.Shares = () => ["photo"];
  const gate = h.deferred();
  env.fake.handlers.MapDrive = () => gate.promise;
  await page.click("#drives-refresh");
  await h.until(page, () => document.getElementById("add-share").options.length === 1);
  await page.click("#add-go");
  await h.until(page, () => document.getElementById("add-go").disabled);
  assert.equal(await h.text(page, "drives-error"), "");
  gate.reject(new Error("Error: mounting the drive: the share is not reachable"));
  await h.until(page, () => !document.getElementById("add-go").disabled);
  assert.equal(await h.text(page, "drives-error"), "mounting the drive: the share is not reachable");
  assert.deepEqual(env.fake.callsOf("MapDrive"), [["photo", "Z:"]]);
  await page.close();
});

test("with every share mapped the hint offers Refresh, which finds a new share", async () => {
  const shares = ["photo"];
  const page = await h.open(env, { ...SIGNED_IN, drives: [row("Z:", "photo")] }, (fake) => nas(fake, shares, ["Y:"]));
  await h.settle(page, env.fake);
  assert.equal(await h.hidden(page, "add-box"), true);
  assert.equal(await h.hidden(page, "add-none"), false);
  assert.equal(await h.text(page, "add-none"), "Every shared folder is already mapped. Added one on your NAS? Refresh");
  assert.equal(await h.hidden(page, "drives-refresh"), false, "Refresh shows when it is needed most");

  const gate = h.deferred();
  env.fake.handlers.Shares = () => gate.promise;
  await page.click("#add-none-refresh");
  await h.until(page, () => document.getElementById("drives-refresh").classList.contains("spinning"));
  const spin = await page.$eval("#drives-refresh .refresh-icon", (i) => [getComputedStyle(i).animationName, getComputedStyle(i).animationDuration, getComputedStyle(i).animationIterationCount]);
  assert.deepEqual(spin, ["spin", "1s", "infinite"]);
  assert.equal(await page.$eval("#drives-refresh", (b) => b.disabled), true);
  gate.resolve(["photo", "music"]);
  await h.until(page, () => !document.getElementById("drives-refresh").classList.contains("spinning"));
  assert.equal(await h.hidden(page, "add-none"), true);
  assert.equal(await h.hidden(page, "add-box"), false);
  assert.deepEqual(await options(page, "add-share"), ["music"]);

  env.fake.handlers.Shares = () => { throw new Error("not signed in"); };
  await page.click("#drives-refresh");
  await h.until(page, () => document.getElementById("drives-error").textContent !== "");
  assert.equal(await h.text(page, "drives-error"), "not signed in");
  assert.equal(await page.$eval("#drives-refresh", (b) => b.disabled || b.classList.contains("spinning")), false);
  await page.close();
});

test("a failed share listing is asked again at the next redraw, and shows nothing", async () => {
  let fail = true;
  const page = await h.open(env, SIGNED_IN, (fake) => {
    nas(fake, ["photo"], ["Z:"]);
    fake.handlers.Shares = () => { if (fail) throw new Error("the NAS does not answer"); return ["photo"]; };
  });
  await h.settle(page, env.fake);
  const asked = env.fake.callsOf("Shares").length;
  assert.ok(asked >= 1);
  assert.equal(await h.text(page, "drives-error"), "");
  fail = false;
  await h.settle(page, env.fake);
  await h.settle(page, env.fake);
  assert.ok(env.fake.callsOf("Shares").length > asked);
  assert.deepEqual(await options(page, "add-share"), ["photo"]);
  await page.close();
});

test("a blocked snapshot hides the row and Refresh while Open and Remove still work", async () => {
  const page = await h.open(env, { ...SIGNED_IN, blocked: true, drives: [row("Z:", "photo")] }, (fake) => nas(fake, ["photo", "music"], ["Y:"]));
  await h.settle(page, env.fake);
  assert.equal(await h.hidden(page, "add-box"), true);
  assert.equal(await h.hidden(page, "drives-refresh"), true);
  await page.click("#drives .drive-open");
  await page.click("#drives .drive-remove");
  await h.calls(env.fake, "RemoveDrive");
  assert.deepEqual(env.fake.callsOf("OpenDrive"), [["Z:"]]);
  assert.deepEqual(env.fake.callsOf("RemoveDrive"), [["Z:"]]);
  await page.close();
});

test("where there are no drive letters, Map sends an empty mount point", async () => {
  for (const platform of ["linux", "darwin"]) {
    const page = await h.open(env, { ...SIGNED_IN, platform }, (fake) => nas(fake, ["photo"], []));
    await h.settle(page, env.fake);
    assert.equal(await h.hidden(page, "add-letter"), true, platform);
    await page.click("#add-go");
    await h.calls(env.fake, "MapDrive");
    assert.deepEqual(env.fake.callsOf("MapDrive"), [["photo", ""]], platform);
    await page.close();
  }
});
