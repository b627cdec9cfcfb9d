"use strict";
// Shared set-up of the browser tests: one headless Chromium and one fake shell per test file,
// a fresh page per test.

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");
const { FakeShell, freshState } = require("./fake-shell");

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "brackenlow-web-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 580, height: 640 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  const fake = await new FakeShell().start();
  return {
    context,
    fake,
    async close() {
      await context.close();
      await fake.stop();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Opens the page against the fake with the given snapshot fields (after reset, setup may
 * change the fake further) and waits until the first snapshot is drawn. Page errors are collected in page.errors.
 */
async function open(env, state = {}, setup = null) {
  env.fake.reset();
  Object.assign(env.fake.state, state);
  if (typeof setup === "function") setup(env.fake);
  const page = await env.context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e));
  if (setup && setup.clock) await page.clock.install();
  await page.goto(env.fake.url);
  await settle(page, env.fake);
  return page;
}


/** Redraws, then waits until no call has been in flight for a little while. */
async function settle(page, fake) {
  await page.evaluate(() => ui.redraw());
  let quiet = 0;
  for (let i = 0; i < 100 && quiet < 3; i++) {
    await page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
    quiet = fake.inflight === 0 ? quiet + 1 : 0;
  }
}

const text = (page, id) => page.$eval("#" + id, (el) => el.textContent);
const hidden = (page, id) => page.$eval("#" + id, (el) => el.hidden || getComputedStyle(el).display === "none");
const hasClass = (page, id, cls) => page.$eval("#" + id, (el, c) => el.classList.contains(c), cls);

async function until(page, fn, arg) {
  await page.waitForFunction(fn, arg, { timeout: 5000 });
}

/** A promise that the test resolves or rejects by hand, for calls that must stay open. */
function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

/** Waits until the fake has received n calls of a method. */
async function calls(fake, method, n = 1) {
  for (let i = 0; i < 250; i++) {
    if (fake.callsOf(method).length >= n) return fake.callsOf(method);
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`expected ${n} call(s) of ${method}, got ${fake.callsOf(method).length}`);
}

module.exports = { launch, open, settle, text, hidden, hasClass, until, deferred, calls, freshState };
