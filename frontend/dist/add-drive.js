"use strict";
// The add-drive row under the drive list: the NAS's shared folders, the free drive letters and
// Map, plus the Refresh button in block 3's head and the all-mapped hint. Only single shared
// folders are offered; an empty share never reaches the application.

const addDrive = (() => {
  const NO_SHARES = "No shared folders available for this account";

  let shares = [];     // the share names the NAS returned last, in the NAS's order
  let loaded = false;  // the share list has been asked for since the user signed in
  let signInGen = 0;   // bumped at sign-out, so that a late answer from before is dropped
  let lastDrives = []; // the drive rows of the newest snapshot

  // Leaves a list that already holds exactly these values alone, so that a redraw does not
  // close it under the user's pointer.
  function fillSelect(select, values) {
    const current = [...select.options].map((o) => o.value);
    if (current.length === values.length && current.every((v, i) => v === values[i])) return;
    select.innerHTML = values
      .map((v) => '<option value="' + ui.esc(v) + '">' + ui.esc(v) + "</option>")
      .join("");
  }

  function drawChoices(drives) {
    const mapped = new Set();
    for (const d of drives) if (d && d.share) mapped.add(d.share);
    const choices = shares.filter((name) => !mapped.has(name));

    const select = $("add-share");
    const selected = select.value;
    fillSelect(select, choices);
    if (choices.includes(selected)) select.value = selected;
    else if (choices.length > 0) select.selectedIndex = 0;

    if (shares.length > 0 && choices.length === 0) {
      $("add-box").hidden = true;
      $("add-none").hidden = false;
    } else {
      $("add-none").hidden = true;
    }
  }

  /** Refills the letter list; a failure leaves it as it was. */
  async function readLetters() {
    let letters;
    try {
      letters = (await api().FreeDrives()) || [];
    } catch (e) {
      return;
    }
    const select = $("add-letter");
    fillSelect(select, letters);
    if (letters.length > 0) select.selectedIndex = 0;
  }

  function sync(s, drives) {
    lastDrives = drives;
    const usable = !!s.signedIn && !s.blocked;
    $("drives-refresh").hidden = !usable;
    $("add-box").hidden = !usable;

    if (!s.signedIn) {
      if (loaded || shares.length > 0) signInGen++;
      shares = [];
      loaded = false;
      drawChoices(drives);
      return;
    }
    if (loaded) {
      drawChoices(drives);
      return;
    }
    // Marked before asking, so that overlapping redraws do not ask again.
    loaded = true;
    const gen = signInGen;
    api().Shares().then(
      (list) => {
        if (gen !== signInGen) return;
        shares = list || [];
        drawChoices(lastDrives);
        if (shares.length === 0) $("drives-error").textContent = NO_SHARES;
      },
      () => {
        if (gen === signInGen) loaded = false;
      },
    ).then(readLetters);
  }

  async function refresh() {
    const button = $("drives-refresh");
    const link = $("add-none-refresh");
    const error = $("drives-error");
    button.classList.add("spinning");
    button.disabled = true;
    link.disabled = true;
    error.textContent = "";
    try {
      const list = await api().Shares();
      shares = list || [];
      loaded = true;
      await readLetters();
      if (shares.length === 0) error.textContent = NO_SHARES;
      await ui.redraw();
    } catch (e) {
      error.textContent = ui.errText(e);
    } finally {
      button.classList.remove("spinning");
      button.disabled = false;
      link.disabled = false;
    }
  }

  async function map() {
    const share = $("add-share").value;
    const letterList = $("add-letter");
    const letter = letterList.hidden ? "" : letterList.value;
    const error = $("drives-error");
    error.textContent = "";
    if (share === "") {
      error.textContent = "Choose a folder to map";
      return;
    }
    if (!letterList.hidden && letter === "") {
      error.textContent = "No drive letters are free";
      return;
    }
    const button = $("add-go");
    button.disabled = true;
    try {
      await api().MapDrive(share, letter);
    } catch (e) {
      error.textContent = ui.errText(e);
    }
    button.disabled = false;
    await readLetters();
    ui.redraw();
  }

  $("drives-refresh").addEventListener("click", refresh);
  $("add-none-refresh").addEventListener("click", refresh);
  $("add-go").addEventListener("click", map);

  return Object.freeze({ sync, readLetters, refresh });
})();
