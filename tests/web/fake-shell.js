"use strict";
// A small stand-in for the desktop shell: it serves frontend/dist and the shell's run-time
// script on 127.0.0.1 (port chosen by the system), answers the page's named calls from a table
// of handlers and records every call. It speaks the contract of frontend/README.md.

const http = require("node:http");
const fs = require("node:fs");
const path = require("node:path");

const DIST = path.resolve(__dirname, "../../frontend/dist");
const RECORD = "app.App.";
const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};

// The run-time script, as a shell would serve it at runtime/bridge.js: one JSON message
// {id, method, params} per call, answered by {id, result} or {id, error}.
const BRIDGE_JS = `"use strict";
(() => {
  let next = 1;
  window.brackenlow = Object.freeze({
    call(method, params) {
      const id = next++;
      return fetch("runtime/call", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ id, method, params }),
      }).then((r) => r.json()).then((reply) => {
        if (reply.id !== id) throw new Error("the program answered another call");
        if (typeof reply.error === "string") throw new Error(reply.error);
        return reply.result === undefined ? null : reply.result;
      });
    },
  });
})();
`;

/** The snapshot of a fresh installation on Linux, every key present. */
function freshState() {
  return {
    nasId: "", online: false, nasNote: "", user: "", signedIn: false, configured: false,
    mode: "failed", modeText: "", step: "", warning: "", update: "", autostart: false,
    version: "1.3.2", installId: "", notice: "", noticeLevel: "info", blocked: false,
    support: "", platform: "linux", drives: [],
  };
}

/** Fails a call with the operation's text. */
class CallError extends Error {}

class FakeShell {
  constructor() {
    this.reset();
    this.server = http.createServer((req, res) => this.serve(req, res));
  }

  reset() {
    this.state = freshState();
    this.calls = [];         // {method, params} in arrival order, without the record's prefix
    this.runtimeLoads = 0;   // how often runtime/bridge.js was fetched
    this.runtimeBroken = false;
    this.inflight = 0;       // calls whose handler has not finished yet
    this.handlers = {
      State: () => this.state,
      Shares: () => [],
      FreeDrives: () => [],
    };
  }

  /** Calls of one method, as their parameter lists. */
  callsOf(method) {
    return this.calls.filter((c) => c.method === method).map((c) => c.params);
  }

  start() {
    return new Promise((resolve) => {
      this.server.listen(0, "127.0.0.1", () => {
        this.url = `http://127.0.0.1:${this.server.address().port}/`;
        resolve(this);
      });
    });
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  async serve(req, res) {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/runtime/bridge.js") {
      this.runtimeLoads++;
      if (this.runtimeBroken) return this.send(res, 404, "text/plain", "no run-time");
      return this.send(res, 200, TYPES[".js"], BRIDGE_JS);
    }
    if (url.pathname === "/runtime/call" && req.method === "POST") {
      let body = "";
      for await (const chunk of req) body += chunk;
      return this.answer(res, JSON.parse(body));
    }
    const name = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    const file = path.join(DIST, name);
    if (!file.startsWith(DIST + path.sep) || !fs.existsSync(file)) {
      return this.send(res, 404, "text/plain", "not found");
    }
    this.send(res, 200, TYPES[path.extname(file)] || "application/octet-stream", fs.readFileSync(file));
  }

  async answer(res, msg) {
    const { id, method, params } = msg;
    const reply = (obj) => this.send(res, 200, "application/json", JSON.stringify({ id, ...obj }));
    if (typeof method !== "string" || !method.startsWith(RECORD) || !Array.isArray(params)) {
      return reply({ error: "malformed call" });
    }
    const name = method.slice(RECORD.length);
    this.calls.push({ method: name, params });
    const handler = this.handlers[name];
    if (!handler) return reply({ result: null });
    this.inflight++;
    try {
      const result = await handler(...params);
      reply({ result: result === undefined ? null : result });
    } catch (e) {
      reply({ error: e instanceof Error ? e.message : String(e) });
    } finally {
      this.inflight--;
    }
  }

  send(res, status, type, body) {
    res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" });
    res.end(body);
  }
}

module.exports = { FakeShell, CallError, freshState };
