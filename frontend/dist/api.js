"use strict";
// The bridge to the application. Every call to the program goes through this file: the method
// names are plain text that nothing checks before run time, so a renamed method can only break
// here.
//
// The desktop shell serves its run-time script at "runtime/bridge.js" next to the page. Once
// loaded it provides window.brackenlow.call(method, params) -> Promise (see frontend/README.md).
// It is loaded on the first call and kept; a failed load is tried again on the next call.

/** Finds an element by its identifier. */
function $(id) {
  return document.getElementById(id);
}

const api = (() => {
  const RUNTIME_SRC = "runtime/bridge.js";
  const RECORD = "app.App.";
  let runtime = null; // Promise of the run-time object, while loading or once loaded

  function usable(rt) {
    return rt && typeof rt.call === "function";
  }

  function loadRuntime() {
    if (usable(window.brackenlow)) return Promise.resolve(window.brackenlow);
    if (!runtime) {
      runtime = new Promise((resolve, reject) => {
        const script = document.createElement("script");
        script.src = RUNTIME_SRC;
        script.onload = () => {
          if (usable(window.brackenlow)) resolve(window.brackenlow);
          else reject(new Error("the program's bridge did not start"));
        };
        script.onerror = () => {
          script.remove();
          reject(new Error("the program's bridge could not be loaded"));
        };
        document.head.appendChild(script);
      });
      runtime.catch(() => { runtime = null; });
    }
    return runtime;
  }

  // Turns whatever the run-time rejected with into an Error carrying the operation's text.
  function asError(e) {
    if (e instanceof Error) return e;
    if (e && typeof e === "object" && typeof e.message === "string") return new Error(e.message);
    return new Error(e == null ? "" : String(e));
  }

  function call(method, args) {
    return loadRuntime()
      .then((rt) => rt.call(RECORD + method, args))
      .then((result) => (result === undefined ? null : result), (e) => { throw asError(e); });
  }

  const ops = Object.freeze({
    State: () => call("State", []),
    CheckID: (id) => call("CheckID", [id]),
    OpenDSM: () => call("OpenDSM", []),
    SignIn: (user, pass, remember) => call("SignIn", [user, pass, !!remember]),
    SignOut: () => call("SignOut", []),
    Shares: () => call("Shares", []),
    FreeDrives: () => call("FreeDrives", []),
    AddDrive: (share, mountPoint) => call("AddDrive", [share, mountPoint]),
    MapDrive: (share, mountPoint) => call("MapDrive", [share, mountPoint]),
    RemoveDrive: (mountPoint) => call("RemoveDrive", [mountPoint]),
    OpenDrive: (mountPoint) => call("OpenDrive", [mountPoint]),
    InstallUpdate: () => call("InstallUpdate", []),
    CheckUpdate: () => call("CheckUpdate", []),
    SetAutostart: (on) => call("SetAutostart", [!!on]),
    OpenHomepage: () => call("OpenHomepage", []),
    OpenSupport: () => call("OpenSupport", []),
  });

  return () => ops;
})();
