"use strict";
// End to end: the built client in its browser mode against the demo world (service, relay, NAS
// agent and SMB server on loopback), driven through headless Chromium, with real FUSE mounts.
// Needs root, /dev/fuse and the programs built; the build folder comes from
// BRACKENLOW_BUILD_DIR (default: ../../build). Screenshots go into the build folder.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const BUILD = path.resolve(process.env.BRACKENLOW_BUILD_DIR || path.join(__dirname, "..", "..", "build"));
const WORLD = path.join(BUILD, "testbed", "world", "brackenlow-demo-world");
const CLIENT = path.join(BUILD, "app", "brackenlow-client");
const WAIT = 20000; // the longest single wait; every wait below is bounded

function skipReason() {
  if (typeof process.getuid !== "function" || process.getuid() !== 0) return "needs root for FUSE mounts";
  if (!fs.existsSync("/dev/fuse")) return "needs /dev/fuse";
  for (const p of [WORLD, CLIENT, CHROMIUM]) if (!fs.existsSync(p)) return "missing " + p;
  return null;
}

/** The fuse.brackenlow mounts in /proc/mounts, as mount points. */
function brackenlowMounts() {
  return fs.readFileSync("/proc/mounts", "utf8").split("\n")
    .map((l) => l.split(" "))
    .filter((f) => f.length > 2 && f[2] === "fuse.brackenlow")
    .map((f) => f[1].replace(/\\040/g, " "));
}

/** Parses the world's `export K='V'` lines. */
function parseEnvFile(file) {
  const env = {};
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const m = /^export ([A-Z0-9_]+)='(.*)'$/.exec(line);
    if (m) env[m[1]] = m[2];
  }
  return env;
}

/** Starts a program; collects its output; resolves `waitFor(re)` when stdout matches. */
function start(file, args, env) {
  const child = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const proc = { child, out: "", err: "", exited: null };
  child.stdout.on("data", (d) => { proc.out += d; });
  child.stderr.on("data", (d) => { proc.err += d; });
  proc.exit = new Promise((r) => child.on("exit", (code, sig) => { proc.exited = { code, sig }; r(proc.exited); }));
  proc.waitFor = async (re) => {
    const until = Date.now() + WAIT;
    while (Date.now() < until) {
      const m = re.exec(proc.out);
      if (m) return m;
      if (proc.exited) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`${path.basename(file)}: no ${re} in its output (exit ${JSON.stringify(proc.exited)})\n` +
      `stdout: ${proc.out}\nstderr: ${proc.err.slice(-2000)}`);
  };
  /** SIGTERM, then SIGKILL if it has not ended within `ms`; resolves to how it ended. */
  proc.stop = async (ms = 15000) => {
    if (proc.exited) return proc.exited;
    child.kill("SIGTERM");
    let timer;
    const late = new Promise((r) => { timer = setTimeout(() => r(null), ms); });
    const ended = await Promise.race([proc.exit, late]);
    clearTimeout(timer);
    if (ended) return ended;
    child.kill("SIGKILL");
    await proc.exit;
    return { code: null, sig: "SIGKILL", forced: true };
  };
  return proc;
}

const text = (page, id) => page.$eval("#" + id, (el) => el.textContent);
const options = (page, id) => page.$eval("#" + id, (s) => [...s.options].map((o) => o.value));
const locked = (page, id) => page.$eval("#" + id, (el) => el.classList.contains("locked") || el.inert);
const shot = (page, name) => page.screenshot({ path: path.join(BUILD, "e2e-" + name + ".png") });
let client = null; // the running client, whose output a failed wait reports

/** Waits for a condition in the page; on a timeout, says what the screen and the client showed. */
async function until(page, fn, arg, timeout = WAIT) {
  try {
    await page.waitForFunction(fn, arg, { timeout });
  } catch (e) {
    const seen = await page.evaluate(() => ["step", "warning", "nas-state", "nas-error", "acct-state", "acct-error", "drives", "drives-error"]
      .map((id) => id + "=" + JSON.stringify(document.getElementById(id).textContent)).join(" ")).catch(() => "?");
    throw new Error(`${e.message}\nscreen: ${seen}\nclient stderr: ${client ? client.err.slice(-3000) : ""}`);
  }
}
const waitText = (page, id, re, timeout) => until(page,
  ([id, src]) => new RegExp(src).test(document.getElementById(id).textContent), [id, re.source], timeout);

const reason = skipReason();

test("the client signs in through the demo world and maps and removes a real drive", { skip: reason || false, timeout: 90000 }, async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "brackenlow-e2e-"));
  const home = path.join(tmp, "home");
  const bin = path.join(tmp, "bin");
  fs.mkdirSync(home);
  fs.mkdirSync(bin);
  // A stand-in for the desktop's opener, so that no real browser or file manager is started.
  fs.writeFileSync(path.join(bin, "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });

  let world = null, context = null;
  t.after(async () => {
    if (context) await context.close().catch(() => {});
    if (client) await client.stop();
    if (world) await world.stop();
    // Leftovers of a failed run must not stay mounted on the machine.
    for (const mp of brackenlowMounts()) if (mp.startsWith(tmp)) spawn("fusermount3", ["-u", "-z", mp]);
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  const envFile = path.join(tmp, "world.env");
  world = start(WORLD, [envFile], process.env);
  const ready = await world.waitFor(/NAS ID:\s+(\S+)\n\s+Username:\s+(\S+)\n\s+Password:\s+(\S+)/);
  const [, nasId, user, password] = ready;
  assert.equal(nasId, "smith-family");
  const worldEnv = parseEnvFile(envFile);
  assert.ok(worldEnv.BRACKENLOW_SERVICE_URL, "the world wrote the service address");

  client = start(CLIENT, ["--browser"], {
    ...process.env, ...worldEnv,
    BRACKENLOW_SHELL: "browser",
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    // No session bus: a client already running in the developer's session must not take this launch.
    DBUS_SESSION_BUS_ADDRESS: "unix:path=" + path.join(tmp, "no-session-bus"),
    PATH: bin + ":" + process.env.PATH,
  });
  const [, url] = await client.waitFor(/Brackenlow Client is open at (\S+)\n/);

  context = await chromium.launchPersistentContext(path.join(tmp, "profile"), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 580, height: 640 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  // The announced address is the program's private launch page; it hands the page its
  // one-time secret and ends on the program's own address.
  assert.match(url, /^file:\/\//);
  assert.doesNotMatch(url, /secret/);
  await page.goto(url, { timeout: WAIT });
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/, { timeout: WAIT });

  // First start: only block 1 is usable.
  // Waits for the first snapshot to be drawn: the markup alone has no drive list entry and no
  // platform wording, and its lock states are the page's defaults, not the program's.
  await until(page, () => document.querySelector("#drives li.drives-empty") !== null &&
    document.documentElement.classList.contains("folders"), null);
  assert.equal(await locked(page, "block-nas"), false);
  assert.equal(await locked(page, "block-account"), true, "block 2 waits for a NAS");
  assert.equal(await locked(page, "block-drives"), true, "block 3 waits for a sign-in");
  await shot(page, "1-first-start");

  // An ID the service does not know.
  await page.fill("#nas-id", "no-such-family");
  await page.click("#nas-check");
  await waitText(page, "nas-error", /\S/);
  assert.equal(await text(page, "nas-error"), "no NAS found at this address");
  assert.equal(await locked(page, "block-account"), true);

  // The demo's ID: online, and block 2 unlocks.
  await page.fill("#nas-id", nasId);
  await page.click("#nas-check");
  await waitText(page, "nas-state", /online/);
  assert.equal(await text(page, "nas-state"), nasId + " \u00b7 online");
  assert.equal(await text(page, "nas-error"), "");
  await until(page, () => !document.getElementById("block-account").inert, null);
  assert.equal(await locked(page, "block-account"), false);

  // A wrong password: the NAS refuses.
  await page.fill("#user", user);
  await page.fill("#pass", password + "-wrong");
  await page.click("#sign-in");
  await waitText(page, "acct-error", /\S/);
  assert.equal(await text(page, "acct-error"), "wrong NAS username or password");
  assert.equal(await text(page, "acct-state"), "");
  await shot(page, "2-wrong-password");

  // The right one signs in, and the NAS's shares are offered.
  await page.fill("#pass", password);
  await page.click("#sign-in");
  // The direct route is tried first; the demo world's agent answers hole punching, so the
  // tunnel goes peer to peer within a few seconds of the click.
  await waitText(page, "acct-state", /signed in/, 45000);
  assert.equal(await text(page, "acct-state"), user + " \u00b7 signed in");
  assert.equal(await text(page, "acct-error"), "");
  await until(page, () => document.getElementById("add-share").options.length > 0, null);
  const shares = await options(page, "add-share");
  assert.equal(await locked(page, "block-drives"), false);

  // Map: a real FUSE mount under the home folder, shown as a running row.
  const share = shares[0];
  await page.selectOption("#add-share", share);
  await page.click("#add-go");
  await until(page, () => document.querySelectorAll("#drives li.drive").length === 1, null);
  await until(page, () => document.querySelector("#drives li.drive").classList.contains("running"), null);
  assert.equal(await text(page, "drives-error"), "");
  const mounted = brackenlowMounts().filter((mp) => mp.startsWith(home));
  assert.equal(mounted.length, 1, "one fuse.brackenlow mount under HOME: " + JSON.stringify(brackenlowMounts()));
  assert.ok(mounted[0].startsWith(path.join(home, "Brackenlow")), mounted[0]);
  fs.readdirSync(mounted[0]); // the share's folder listing is readable through the mount
  assert.equal(await page.$eval("#drives li.drive .drive-label", (el) => el.textContent).then((l) => l.includes(share)), true);
  await until(page, (s) => ![...document.getElementById("add-share").options].some((o) => o.value === s),
    share);
  assert.deepEqual(await options(page, "add-share").then((o) => o.includes(share)), false, "a mapped share leaves the choices");
  await shot(page, "3-mapped");

  // The settings sheet: route, version and install ID.
  await page.click("#settings-open");
  await waitText(page, "set-route", /relay|direct/);
  assert.equal(await text(page, "set-route"), "direct connection");
  assert.match(await text(page, "set-version"), /^\d+\.\d+/);
  const installId = fs.readFileSync(path.join(home, ".config", "Brackenlow", "install-id"), "utf8").trim();
  assert.equal(await text(page, "set-install"), installId.slice(0, 8));
  assert.equal(await text(page, "set-nas"), nasId + " \u00b7 online");
  assert.equal(await text(page, "set-drives"), "1 drive");
  await shot(page, "4-settings");
  await page.click("#settings-close");

  // Remove: unmounted, and the share is offered again.
  await page.click("#drives li.drive .drive-remove");
  await until(page, () => document.querySelectorAll("#drives li.drive").length === 0, null);
  await until(page, (s) => [...document.getElementById("add-share").options].some((o) => o.value === s),
    share);
  assert.deepEqual(brackenlowMounts().filter((mp) => mp.startsWith(home)), []);
  await shot(page, "5-removed");

  // Map again, then a polite stop unmounts everything as Exit does.
  await page.selectOption("#add-share", share);
  await page.click("#add-go");
  await until(page, () => document.querySelectorAll("#drives li.drive.running").length === 1, null);
  assert.equal(brackenlowMounts().filter((mp) => mp.startsWith(home)).length, 1);
  assert.deepEqual(errors, [], "no page errors");
  await context.close();
  context = null;

  const clientEnd = await client.stop();
  assert.equal(clientEnd.forced, undefined, "the client ended on SIGTERM");
  const worldEnd = await world.stop();
  assert.equal(worldEnd.forced, undefined, "the world ended on SIGTERM");
  assert.deepEqual(brackenlowMounts().filter((mp) => mp.startsWith(tmp)), [], "no fuse.brackenlow mount is left");
});
