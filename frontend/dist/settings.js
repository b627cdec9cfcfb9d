"use strict";
// The settings sheet: filled from one snapshot each time it is opened, and not kept in step
// while it stays open.

const settingsSheet = (() => {
  const DASH = "\u2014";

  function fill(s) {
    const drives = Array.isArray(s.drives) ? s.drives : [];

    $("set-nas").textContent = s.nasId
      ? s.nasId + (s.online ? " \u00b7 online" : " \u00b7 offline")
      : "not set up yet";
    $("set-route").textContent = s.signedIn ? (s.modeText || "connecting\u2026") : "not connected";
    const n = drives.length;
    $("set-drives").textContent = n === 0 ? "none yet" : n === 1 ? "1 drive" : n + " drives";
    $("set-version").textContent = s.version || DASH;
    $("opt-autostart").checked = s.autostart === true;
    $("update-line").textContent = s.update ? "Version " + s.update + " is available" : "";
    $("set-install").textContent = s.installId ? String(s.installId).slice(0, 8) : DASH;
    $("support-row").hidden = !s.support;
  }

  async function open() {
    $("settings").hidden = false;
    let s;
    try {
      s = await api().State();
    } catch (e) {
      return;
    }
    if (s) fill(s);
  }

  function close() {
    $("settings").hidden = true;
  }

  // The switch never stays in a position that the system refused.
  async function toggleAutostart() {
    const box = $("opt-autostart");
    const on = box.checked;
    try {
      await api().SetAutostart(on);
    } catch (e) {
      box.checked = !on;
    }
  }

  async function checkUpdate() {
    const line = $("update-line");
    line.textContent = "Checking\u2026";
    try {
      const version = await api().CheckUpdate();
      line.textContent = version
        ? "Version " + version + " is available"
        : "You're on the latest version";
    } catch (e) {
      line.textContent = ui.errText(e);
    }
  }

  $("settings-open").addEventListener("click", open);
  $("settings-close").addEventListener("click", close);
  $("opt-autostart").addEventListener("change", toggleAutostart);
  $("check-update").addEventListener("click", checkUpdate);
  $("open-support").addEventListener("click", () => { api().OpenSupport().catch(() => {}); });
  $("open-site").addEventListener("click", () => { api().OpenHomepage().catch(() => {}); });

  return Object.freeze({ open, close, fill });
})();
