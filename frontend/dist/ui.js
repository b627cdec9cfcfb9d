"use strict";
// The main screen. It keeps no copy of the application's state: every redraw asks State and
// draws the whole screen from that one snapshot. Its only memory is what it has written on the
// page (the three flags below).

const ui = (() => {
  const REDRAW_MS = 2500;
  const BLOCKED_TEXT = "This version of Brackenlow is out of date and can no longer connect." +
    " Update now to keep your drives working.";
  const INSTALLING = "Installing \u2014 Brackenlow will reopen";

  const flags = {
    blockedWritten: false, // the blocked strip's text is written for its current showing
    updateWritten: false,  // the footer's update text is written for the note's current showing
    platformDone: false,   // the texts that depend on the operating system are filled in
  };

  /** Replaces the characters that markup would read. */
  function esc(text) {
    return String(text ?? "")
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;");
  }

  /** The text that an error line shows for a failure. */
  function errText(e) {
    let text;
    if (e && typeof e.message === "string") text = e.message;
    else text = e == null ? "" : String(e);
    text = text.replace(/^Error:\s*/, "");
    return text === "" ? "Something went wrong, please try again" : text;
  }

  /** "Z:" stays as it is; a mount folder shows only its last name. */
  function shortMount(mountPoint) {
    const p = String(mountPoint ?? "");
    return p.startsWith("/") ? p.slice(p.lastIndexOf("/") + 1) : p;
  }

  // A mount folder as the user knows it: "~/..." inside a home folder (/home/<user>, /root,
  // /Users/<user>), otherwise the whole path.
  function folderText(mountPoint) {
    const p = String(mountPoint ?? "");
    const home = /^(\/home\/[^/]+|\/root|\/Users\/[^/]+)\//.exec(p);
    return "Folder " + (home ? "~/" + p.slice(home[0].length) : p);
  }

  // Texts that belong to the machine. "darwin" and "linux" have no drive letters: the letter
  // list is hidden and Map sends an empty mount point, so the system chooses where to mount.
  const WORDING = {
    darwin: {
      mac: true,
      banner: "banner-mac.png",
      rememberHint: "Saves your password on this Mac so your drives come back automatically when you log in.",
      autostartLabel: "Start when I log in",
      autostartDesc: "Your drives come back on their own after you log in.",
      letters: false,
    },
    linux: {
      mac: false,
      banner: "banner.png",
      rememberHint: "Saves your password on this computer so your drives come back automatically when you log in.",
      autostartLabel: "Start when I log in",
      autostartDesc: "Your drives come back on their own after you log in.",
      letters: false,
    },
    windows: {
      mac: false,
      banner: "banner.png",
      rememberHint: "Saves your password on this computer so your drives come back automatically when you start Windows.",
      autostartLabel: "Start with Windows",
      autostartDesc: "Your drives come back on their own after a restart.",
      letters: true,
    },
  };

  function applyPlatform(platform) {
    const w = WORDING[platform === "darwin" || platform === "linux" ? platform : "windows"];
    document.documentElement.classList.toggle("mac", w.mac);
    document.documentElement.classList.toggle("folders", !w.letters);
    $("banner").src = w.banner;
    $("remember-hint").textContent = w.rememberHint;
    $("autostart-label").textContent = w.autostartLabel;
    $("autostart-desc").textContent = w.autostartDesc;
    $("add-letter").hidden = !w.letters;
  }

  // A locked block is also inert, so that the keyboard cannot reach its fields either.
  function setLook(block, { done, locked }) {
    block.classList.toggle("done", !!done);
    block.classList.toggle("locked", !!locked);
    block.inert = !!locked;
  }

  function setTone(el, tone) {
    el.classList.toggle("good", tone === "good");
    el.classList.toggle("bad", tone === "bad");
  }

  // Block 1 stays open after Change for as long as the user works in it.
  function editingNas() {
    const body = $("nas-body");
    return $("block-nas").classList.contains("editing") && body.contains(document.activeElement);
  }

  function draw(s) {
    const drives = Array.isArray(s.drives) ? s.drives : [];

    if (!flags.platformDone && s.platform) {
      applyPlatform(s.platform);
      flags.platformDone = true;
    }

    // Warning strip. While blocked, the notice belongs to the blocked strip.
    const parts = [];
    if (s.warning) parts.push(s.warning);
    if (s.notice && !s.blocked) parts.push(s.notice);
    const warning = $("warning");
    const trouble = !!s.warning || s.noticeLevel === "warn";
    warning.textContent = parts.join(" \u2014 ");
    warning.classList.toggle("trouble", trouble);
    warning.classList.toggle("info", !trouble);

    // Blocked strip; its text is written once per showing so that "Downloading…" stays.
    $("blocked").hidden = !s.blocked;
    if (!s.blocked) {
      flags.blockedWritten = false;
    } else if (!flags.blockedWritten) {
      flags.blockedWritten = true;
      $("blocked-text").textContent = s.notice || BLOCKED_TEXT;
    }

    $("step").textContent = s.step || "";

    // Block 1: which NAS.
    const nasDone = !!s.online && !!s.nasId;
    if (!nasDone) $("block-nas").classList.remove("editing");
    setLook($("block-nas"), { done: nasDone && !editingNas(), locked: s.blocked });
    const nasState = $("nas-state");
    if (!s.nasId) {
      nasState.textContent = "";
      setTone(nasState, "");
    } else if (s.online) {
      nasState.textContent = s.nasId + " \u00b7 online";
      setTone(nasState, "good");
    } else {
      nasState.textContent = s.nasId + " \u00b7 " + (s.nasNote || "offline");
      setTone(nasState, "bad");
    }
    $("nas-edit").hidden = !nasDone;

    // Block 2: the account. Usable while a session exists, even with the NAS offline.
    setLook($("block-account"), {
      done: s.signedIn,
      locked: (!nasDone && !s.configured) || s.blocked,
    });
    const acctState = $("acct-state");
    acctState.textContent = s.signedIn ? (s.user || "") + " \u00b7 signed in" : "";
    setTone(acctState, s.signedIn ? "good" : "");
    $("acct-edit").hidden = !s.signedIn;

    // Block 3: never locked by "blocked", since removing a drive must stay possible.
    setLook($("block-drives"), {
      done: drives.length > 0,
      locked: !s.signedIn && !s.configured,
    });

    $("dsm-open").hidden = !s.nasId;

    drawDrives(drives);

    if (typeof addDrive !== "undefined") addDrive.sync(s, drives);

    // Footer update note; its text is written once per showing so the Update link's texts stay.
    $("update-note").hidden = !s.update;
    if (!s.update) {
      flags.updateWritten = false;
    } else if (!flags.updateWritten) {
      flags.updateWritten = true;
      $("update-text").textContent = "Version " + s.update + " available";
    }
  }

  const DISK_ICON =
    '<svg class="disk" viewBox="0 0 24 24" width="22" height="22" aria-hidden="true">' +
    '<rect x="2.5" y="6" width="19" height="12" rx="2.5" fill="#f3f5f8" stroke="#9aa3af" stroke-width="1.3"/>' +
    '<line x1="6" y1="14.5" x2="13" y2="14.5" stroke="#9aa3af" stroke-width="1.3" stroke-linecap="round"/>' +
    '<circle class="lamp" cx="17.5" cy="14.5" r="1.6"/></svg>';

  function drawDrives(drives) {
    const list = $("drives");
    if (drives.length === 0) {
      list.innerHTML = '<li class="drives-empty">No drives yet.</li>';
      return;
    }
    // Where drives are folders, the folder is named after the drive's label: the row shows the
    // label once and, under it, where the folder is.
    const inFolders = document.documentElement.classList.contains("folders");
    list.innerHTML = drives.map((d) => {
      const kind = d.state === "error" ? "bad" : d.state === "reconnecting" ? "busy" : "running";
      const fallback = kind === "bad" ? "not working" : kind === "busy" ? "reconnecting\u2026" : "running";
      return '<li class="drive ' + kind + '">' +
        '<span class="dot"></span>' + DISK_ICON +
        (inFolders
          ? ""
          : '<span class="mp" title="' + esc(d.mountPoint) + '">' + esc(shortMount(d.mountPoint)) + "</span>") +
        '<span class="drive-text"><span class="drive-label">' + esc(d.label) + "</span>" +
        (inFolders
          ? '<span class="drive-folder" title="' + esc(d.mountPoint) + '">' + esc(folderText(d.mountPoint)) + "</span>"
          : "") +
        '<span class="drive-detail">' + esc(d.detail || fallback) + "</span></span>" +
        '<span class="drive-actions"><button class="link drive-open" type="button">Open</button>' +
        '<button class="link drive-remove" type="button">Remove</button></span></li>';
    }).join("");
    list.querySelectorAll("li.drive").forEach((row, i) => {
      const mountPoint = drives[i].mountPoint;
      row.querySelector(".drive-open").addEventListener("click", () => {
        api().OpenDrive(mountPoint).catch(() => {});
      });
      const remove = row.querySelector(".drive-remove");
      remove.addEventListener("click", () => removeDrive(remove, mountPoint));
    });
  }

  async function removeDrive(link, mountPoint) {
    link.disabled = true;
    try {
      await api().RemoveDrive(mountPoint);
    } catch (e) {
      $("drives-error").textContent = errText(e);
    }
    if (typeof addDrive !== "undefined") await addDrive.readLetters();
    redraw();
  }

  /** Asks for a snapshot and draws it; a failed call leaves the screen as it is. */
  async function redraw() {
    let s;
    try {
      s = await api().State();
    } catch (e) {
      return;
    }
    try {
      draw(s);
    } catch (e) {
      console.error(e);
      const warning = $("warning");
      warning.textContent = "Brackenlow could not draw this screen: " + errText(e);
      warning.classList.add("trouble");
      warning.classList.remove("info");
    }
  }

  async function check() {
    const button = $("nas-check");
    const error = $("nas-error");
    const id = $("nas-id").value.trim().toLowerCase();
    error.textContent = "";
    if (id === "") {
      error.textContent = "Enter your Brackenlow ID";
      return;
    }
    button.disabled = true;
    let found = false;
    try {
      await api().CheckID(id);
      found = true;
      $("block-nas").classList.remove("editing");
    } catch (e) {
      error.textContent = errText(e);
    }
    button.disabled = false;
    await redraw();
    // Block 2 is inert until the redraw has unlocked it, so the cursor moves after it.
    if (found) $("user").focus();
  }

  function change() {
    const block = $("block-nas");
    block.classList.add("editing");
    block.classList.remove("done");
    $("nas-id").focus();
  }

  async function openDSM() {
    try {
      await api().OpenDSM();
    } catch (e) {
      $("nas-error").textContent = errText(e);
    }
  }

  async function signIn() {
    const button = $("sign-in");
    const error = $("acct-error");
    const user = $("user").value.trim();
    const pass = $("pass").value;
    error.textContent = "";
    if (user === "" || pass === "") {
      error.textContent = "Enter your NAS username and password";
      return;
    }
    button.disabled = true;
    try {
      await api().SignIn(user, pass, $("remember").checked);
      $("pass").value = "";
    } catch (e) {
      error.textContent = errText(e);
    }
    button.disabled = false;
    redraw();
  }

  async function signOut() {
    try {
      await api().SignOut();
    } catch (e) {
      // nothing to show: the next snapshot tells what happened
    }
    redraw();
  }

  // Asks the service again before installing: the release seen at start-up need not be the one
  // that lifts the block.
  async function updateBlocked() {
    const button = $("blocked-update");
    const text = $("blocked-text");
    button.disabled = true;
    text.textContent = "Downloading\u2026";
    try {
      await api().CheckUpdate();
      await api().InstallUpdate();
      text.textContent = INSTALLING;
    } catch (e) {
      text.textContent = errText(e);
    }
    button.disabled = false;
  }

  async function updateNow() {
    const text = $("update-text");
    text.textContent = "Downloading\u2026";
    try {
      await api().InstallUpdate();
      text.textContent = INSTALLING;
    } catch (e) {
      text.textContent = errText(e);
    }
  }

  function onEnter(id, action) {
    $(id).addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" && !ev.isComposing) {
        ev.preventDefault();
        action();
      }
    });
  }

  $("nas-check").addEventListener("click", check);
  onEnter("nas-id", () => { if (!$("nas-check").disabled) check(); });
  $("nas-edit").addEventListener("click", change);
  $("dsm-open").addEventListener("click", openDSM);
  $("sign-in").addEventListener("click", signIn);
  onEnter("pass", () => { if (!$("sign-in").disabled) signIn(); });
  $("acct-edit").addEventListener("click", signOut);
  $("blocked-update").addEventListener("click", updateBlocked);
  $("update-now").addEventListener("click", updateNow);

  redraw();
  setInterval(redraw, REDRAW_MS);

  return Object.freeze({ redraw, esc, errText, shortMount, folderText });
})();
