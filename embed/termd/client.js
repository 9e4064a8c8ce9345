// zanu-code terminal client: joins the xterm.js emulator to a pane's terminal socket.
// Messages are text frames whose first byte is the type: to the server "1" input, "2" ping,
// "3" resize, "6" API request; from it "1" output (base64), "2" pong, "3" title,
// "4" preferences, "5" reconnect interval, "6" API response.
(function () {
  "use strict";

  var MAX_INPUT_PAYLOAD = 1023; // the server reads 1024-byte messages: type byte + payload
  var PING_INTERVAL_MS = 30000;
  // The page keeps trying for as long as it is open: the wait doubles from the first to the
  // last and stays there. A page may set other waits before this script runs.
  var waits = window.zanuTermReconnect || {};
  var RECONNECT_FIRST_MS = Number(waits.firstMs) > 0 ? Number(waits.firstMs) : 2000;
  var RECONNECT_MAX_MS = Number(waits.maxMs) > 0 ? Number(waits.maxMs) : 30000;

  var encoder = new TextEncoder();
  var authToken = typeof gotty_auth_token === "string" ? gotty_auth_token : "";
  var modelMask = typeof window.zanuModelMask === "string" ? window.zanuModelMask : "";
  var queryToken = new URLSearchParams(window.location.search).get("token") || "";

  // ---- input: split at UTF-8 boundaries so that a paste arrives whole ----

  function splitUTF8(text, max) {
    var bytes = encoder.encode(text);
    var decoder = new TextDecoder("utf-8");
    var parts = [];
    var start = 0;
    while (start < bytes.length) {
      var end = Math.min(start + max, bytes.length);
      // Never cut inside a character: back off over continuation bytes (10xxxxxx).
      if (end < bytes.length) {
        while (end > start && (bytes[end] & 0xc0) === 0x80) end--;
        if (end === start) end = Math.min(start + max, bytes.length);
      }
      parts.push(decoder.decode(bytes.subarray(start, end)));
      start = end;
    }
    return parts;
  }

  // ---- output filters ----

  var DEVICE_ATTRIBUTES = /\x1b\[[?>][\d;]*c/g;
  var MOUSE_REPORTS = /\x1b\[<[\d;]*[Mm]|\x1b\[M[\s\S]{3}/g;
  // Mouse reporting modes and the alternate screen: switched by tmux, kept off in the page
  // so the browser's own selection and scrollback work.
  var PRIVATE_MODES = /\x1b\[\?([\d;]+)([hl])/g;
  var DROPPED_MODES = { 9: 1, 47: 1, 1000: 1, 1001: 1, 1002: 1, 1003: 1, 1005: 1, 1006: 1, 1015: 1, 1016: 1, 1047: 1, 1049: 1 };

  function dropModes(match, params, final) {
    var kept = params.split(";").filter(function (p) { return p !== "" && !DROPPED_MODES[p]; });
    return kept.length ? "\x1b[?" + kept.join(";") + final : "";
  }

  function filterOutput(text) {
    return text.replace(DEVICE_ATTRIBUTES, "").replace(MOUSE_REPORTS, "").replace(PRIVATE_MODES, dropModes);
  }

  // Replaces the mask with blanks, also when it is split between two messages: a tail that
  // could begin the mask is held back until the next message decides.
  function Masker(mask) {
    this.mask = mask;
    this.held = "";
  }
  Masker.prototype.push = function (text) {
    if (!this.mask) return text;
    var s = this.held + text;
    this.held = "";
    var blanks = new Array(this.mask.length + 1).join(" ");
    s = s.split(this.mask).join(blanks);
    for (var k = Math.min(this.mask.length - 1, s.length); k > 0; k--) {
      if (this.mask.lastIndexOf(s.slice(s.length - k), 0) === 0) {
        this.held = s.slice(s.length - k);
        s = s.slice(0, s.length - k);
        break;
      }
    }
    return s;
  };
  Masker.prototype.flush = function () {
    var s = this.held;
    this.held = "";
    return s;
  };

  // The page's language: the application's around this page, else the one chosen in this
  // browser, else the browser's own.
  function pageLanguage() {
    try {
      if (window.parent !== window && window.parent.document.documentElement.lang) {
        return window.parent.document.documentElement.lang;
      }
    } catch (e) { /* another origin */ }
    try {
      var chosen = localStorage.getItem("zanu.lang");
      if (chosen) return chosen;
    } catch (e) { /* storage off */ }
    return navigator.language || "en";
  }

  // Cells a text takes on the screen: wide (East Asian) characters take two.
  function cellWidth(text) {
    var n = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.codePointAt(i);
      if (c > 0xffff) i++;
      var wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) ||
        (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
        (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x20000 && c <= 0x3fffd);
      n += wide ? 2 : 1;
    }
    return n;
  }

  // The built-in agent's console writes its greeting and queue notes in Chinese; in a page of
  // another language they are shown in English, padded to the cells they replace so the screen's
  // layout (which tmux keeps) stays as it is. A piece split between two messages is held back
  // until the next one decides, as the mask is, or for a moment when none follows.
  var CONSOLE_TEXTS = [
    ["已就绪,直接输入需求。", "ready, type a request"],
    ["已加入队列,当前回复完成后一起处理。", "Queued: runs after this reply"],
    ["处理排队的输入…", "Queued input…"],
  ];
  function Translator(pairs) {
    this.pairs = pairs.map(function (p) {
      var pad = Math.max(0, cellWidth(p[0]) - cellWidth(p[1]));
      return [p[0], p[1] + new Array(pad + 1).join(" ")];
    });
    this.held = "";
  }
  Translator.prototype.push = function (text) {
    if (!this.pairs.length) return text;
    var s = this.held + text;
    this.held = "";
    this.pairs.forEach(function (p) { s = s.split(p[0]).join(p[1]); });
    var keep = 0;
    this.pairs.forEach(function (p) {
      for (var k = Math.min(p[0].length - 1, s.length); k > keep; k--) {
        if (p[0].lastIndexOf(s.slice(s.length - k), 0) === 0) {
          keep = k;
          break;
        }
      }
    });
    if (keep) {
      this.held = s.slice(s.length - keep);
      s = s.slice(0, s.length - keep);
    }
    return s;
  };
  Translator.prototype.flush = function () {
    var s = this.held;
    this.held = "";
    return s;
  };
  var consoleInEnglish = !/^zh/i.test(pageLanguage());

  // Codex's status row names the model in use; with a mask it is hidden as a whole.
  var CODEX_STATUS_ROW = /[^\r\n\x1b]*\d+% context left[^\r\n\x1b]*/g;
  function hideCodexStatus(text) {
    return text.replace(CODEX_STATUS_ROW, function (row) { return new Array(row.length + 1).join(" "); });
  }

  // ---- terminal ----

  var term = new Terminal({
    cursorBlink: true,
    fontSize: 14,
    scrollback: 10000,
    allowProposedApi: false,
    theme: { background: "#000000" },
  });
  var fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById("terminal"));
  fit.fit();
  window.addEventListener("resize", function () { fit.fit(); });

  var prefs = {};
  function applyPreferences(p) {
    prefs = p || {};
    if (typeof prefs["font-size"] === "number" && prefs["font-size"] > 0) term.options.fontSize = prefs["font-size"];
    if (typeof prefs["font-family"] === "string" && prefs["font-family"]) term.options.fontFamily = prefs["font-family"];
    if (typeof prefs["cursor-blink"] === "boolean") term.options.cursorBlink = prefs["cursor-blink"];
    var theme = Object.assign({}, term.options.theme);
    if (prefs["foreground-color"]) theme.foreground = prefs["foreground-color"];
    if (prefs["background-color"]) theme.background = prefs["background-color"];
    if (prefs["cursor-color"]) theme.cursor = prefs["cursor-color"];
    term.options.theme = theme;
    fit.fit();
  }

  function copySelection() {
    var text = term.getSelection();
    if (text && navigator.clipboard) navigator.clipboard.writeText(text).catch(function () {});
    return !!text;
  }
  term.onSelectionChange(function () {
    if (prefs["copy-on-select"]) copySelection();
  });
  term.attachCustomKeyEventHandler(function (ev) {
    if (ev.type !== "keydown" || !ev.ctrlKey || ev.shiftKey || ev.altKey) return true;
    var key = ev.key.toLowerCase();
    if (key === "c" && prefs["ctrl-c-copy"] && term.hasSelection()) {
      copySelection();
      term.clearSelection();
      return false;
    }
    // Let the browser paste: the paste event reaches the emulator as input.
    if (key === "v" && prefs["ctrl-v-paste"]) return false;
    return true;
  });

  // ---- socket ----

  var socket = null;
  var pingTimer = null;
  var reconnectSeconds = 0;
  var attempts = 0;
  var decoder = null;
  var masker = null;
  var translator = null;
  var heldTimer = null;
  var pending = {}; // API request id -> {resolve, reject}
  var requestCounter = 0;
  var closedOnPurpose = false;

  function socketURL() {
    var l = window.location;
    var path = l.pathname.endsWith("/") ? l.pathname : l.pathname + "/";
    return (l.protocol === "https:" ? "wss://" : "ws://") + l.host + path + "ws";
  }

  function send(frame) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(frame);
  }

  function sendResize() {
    send("3" + JSON.stringify({ columns: term.cols, rows: term.rows }));
  }

  term.onData(function (data) {
    splitUTF8(data, MAX_INPUT_PAYLOAD).forEach(function (part) { send("1" + part); });
  });
  term.onBinary(function (data) {
    // Binary strings (legacy mouse reports) are single bytes per character.
    for (var i = 0; i < data.length; i += MAX_INPUT_PAYLOAD) send("1" + data.slice(i, i + MAX_INPUT_PAYLOAD));
  });
  term.onResize(sendResize);

  function decodeOutput(b64) {
    var bin = atob(b64);
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return decoder.decode(bytes, { stream: true });
  }

  // What the translator held back when no message came to complete it: shown as it came.
  function writeHeld() {
    var rest = translator.flush();
    if (modelMask) rest = hideCodexStatus(masker.push(rest));
    if (rest) term.write(rest);
  }

  function onMessage(ev) {
    var data = typeof ev.data === "string" ? ev.data : "";
    if (!data) return;
    var payload = data.slice(1);
    switch (data[0]) {
      case "1": {
        var text = translator.push(filterOutput(decodeOutput(payload)));
        if (modelMask) text = hideCodexStatus(masker.push(text));
        if (text) term.write(text);
        clearTimeout(heldTimer);
        if (translator.held) heldTimer = setTimeout(writeHeld, 150);
        break;
      }
      case "2":
        break;
      case "3":
        document.title = payload;
        break;
      case "4":
        try { applyPreferences(JSON.parse(payload)); } catch (e) { /* keep the current ones */ }
        break;
      case "5":
        reconnectSeconds = Number(payload) || 0;
        break;
      case "6":
        onAPIResponse(payload);
        break;
    }
  }

  var retryTimer = null;
  var retryAt = 0;      // when the next try starts (ms since the epoch), 0 while none is due
  var everOpen = false; // the terminal was shown once: a new session starts on a clean screen

  // A bar over the terminal while it is not connected: keystrokes would go nowhere, so it says
  // so, when it tries again, and offers to try at once.
  var away = document.createElement("div");
  away.id = "zanu-away";
  away.setAttribute("role", "alert");
  away.hidden = true;
  var awayText = document.createElement("span");
  var awayButton = document.createElement("button");
  awayButton.type = "button";
  awayButton.id = "zanu-reconnect";
  awayButton.textContent = "Reconnect now";
  awayButton.addEventListener("click", function () { reconnectNow(); });
  away.appendChild(awayText);
  away.appendChild(document.createTextNode(" "));
  away.appendChild(awayButton);
  var awayStyle = document.createElement("style");
  awayStyle.textContent =
    "#zanu-away{position:fixed;left:0;right:0;bottom:0;z-index:30;padding:6px 10px;background:#5a1d1d;" +
    "color:#fff;font:13px sans-serif;display:flex;flex-wrap:wrap;gap:6px;align-items:center}" +
    "#zanu-away[hidden]{display:none}" +
    "#zanu-away button{background:#2a2a2a;color:#fff;border:1px solid #aaa;border-radius:3px;padding:2px 8px;font:inherit}";
  document.head.appendChild(awayStyle);
  document.body.appendChild(away);
  var awayTicker = null;

  function showAway() {
    var text = "Not connected to the terminal: what you type goes nowhere.";
    if (socket) text += " Connecting…";
    else if (retryAt) text += " Trying again in " + Math.max(0, Math.ceil((retryAt - Date.now()) / 1000)) + " s.";
    awayText.textContent = text;
    away.hidden = false;
    if (!awayTicker) awayTicker = setInterval(showAway, 1000);
  }

  function hideAway() {
    away.hidden = true;
    clearInterval(awayTicker);
    awayTicker = null;
  }

  function scheduleRetry() {
    if (closedOnPurpose || retryTimer) return;
    var wait = Math.min(RECONNECT_FIRST_MS * Math.pow(2, Math.min(attempts, 30)), RECONNECT_MAX_MS);
    attempts++;
    retryAt = Date.now() + wait;
    retryTimer = setTimeout(function () {
      retryTimer = null;
      retryAt = 0;
      connect();
    }, wait);
    showAway();
  }

  // Tries at once unless a connection is open or being made.
  function reconnectNow() {
    if (closedOnPurpose || socket) return;
    clearTimeout(retryTimer);
    retryTimer = null;
    retryAt = 0;
    connect();
  }

  function connect() {
    decoder = new TextDecoder("utf-8");
    masker = new Masker(modelMask);
    translator = new Translator(consoleInEnglish ? CONSOLE_TEXTS : []);
    var ws;
    try {
      ws = new WebSocket(socketURL(), ["webtty"]);
    } catch (e) {
      scheduleRetry();
      return;
    }
    socket = ws;
    if (!away.hidden) showAway();
    ws.onopen = function () {
      if (everOpen) term.reset();
      everOpen = true;
      send(JSON.stringify({ Arguments: window.location.search, AuthToken: authToken }));
      sendResize();
      pingTimer = setInterval(function () { send("2"); }, PING_INTERVAL_MS);
    };
    ws.onmessage = function (ev) {
      // The server answered: the session stands (a socket closed right after opening does not
      // count, so a refused one keeps backing off).
      if (attempts || !away.hidden) {
        attempts = 0;
        hideAway();
      }
      onMessage(ev);
    };
    ws.onclose = function () {
      if (socket !== ws) return;
      clearInterval(pingTimer);
      pingTimer = null;
      clearTimeout(heldTimer);
      writeHeld();
      var rest = masker.flush();
      if (rest) term.write(rest);
      failPending();
      socket = null;
      if (closedOnPurpose) {
        hideAway();
        return;
      }
      scheduleRetry();
    };
  }

  // The network came back: no need to sit out the rest of a long wait.
  window.addEventListener("online", reconnectNow);

  // ---- API over the socket ----

  function failPending() {
    var ids = Object.keys(pending);
    ids.forEach(function (id) {
      pending[id].reject(new Error("webtty connection closed"));
      delete pending[id];
    });
  }

  function onAPIResponse(payload) {
    var resp;
    try { resp = JSON.parse(payload); } catch (e) { return; }
    var p = pending[resp.id];
    if (!p) return;
    delete pending[resp.id];
    p.resolve(resp);
  }

  // api("GET", "/api/health") -> Promise of {id, ok, status, body, error}
  function api(method, path, body, options) {
    options = options || {};
    return new Promise(function (resolve, reject) {
      if (!socket || socket.readyState !== WebSocket.OPEN) {
        reject(new Error("webtty connection closed"));
        return;
      }
      var id = "req-" + ++requestCounter;
      var headers = { "Content-Type": options.contentType || "application/json" };
      if (queryToken) headers["Authorization"] = "Bearer " + queryToken;
      var req = { id: id, method: method, path: path, headers: headers };
      if (options.bodyBase64) {
        req.bodyBase64 = options.bodyBase64;
        if (options.contentType) req.contentType = options.contentType;
      } else if (body !== undefined) {
        req.body = body;
      }
      pending[id] = { resolve: resolve, reject: reject };
      send("6" + JSON.stringify(req));
    });
  }

  function bytesToBase64(bytes) {
    var bin = "";
    for (var i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(bin);
  }

  // A multipart/form-data body with one "file" part, sent as base64.
  function uploadFile(paneID, file) {
    return file.arrayBuffer().then(function (buf) {
      var boundary = "----zanu" + Math.random().toString(36).slice(2);
      var head = encoder.encode("--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
        file.name.replace(/["\r\n]/g, "_") + "\"\r\nContent-Type: " + (file.type || "application/octet-stream") + "\r\n\r\n");
      var tail = encoder.encode("\r\n--" + boundary + "--\r\n");
      var all = new Uint8Array(head.length + buf.byteLength + tail.length);
      all.set(head, 0);
      all.set(new Uint8Array(buf), head.length);
      all.set(tail, head.length + buf.byteLength);
      return api("POST", "/assets/files?pane=" + encodeURIComponent(paneID), undefined, {
        bodyBase64: bytesToBase64(all),
        contentType: "multipart/form-data; boundary=" + boundary,
      });
    });
  }

  function panePath(paneID) {
    return "/api/tmux/panes/" + encodeURIComponent(paneID);
  }

  window.zanuTerm = {
    term: term,
    api: api,
    pane: function (paneID) { return api("GET", panePath(paneID)); },
    send: function (paneID, text) { return api("POST", "/api/tmux/send", { pane_id: paneID, text: text }); },
    windows: function (session) { return api("GET", "/api/tmux/windows?session=" + encodeURIComponent(session)); },
    // PUT switches to a window; POST would create one.
    selectWindow: function (session, index) {
      return api("PUT", "/api/tmux/windows", { session: session, index: String(index) });
    },
    sendKeys: function (paneID, keys) { return api("POST", "/api/tmux/send-keys", { pane_id: paneID, keys: keys }); },
    restart: function (paneID) { return api("POST", panePath(paneID) + "/restart"); },
    relaunchAgent: function (paneID) { return api("POST", panePath(paneID) + "/relaunch-agent"); },
    uploadFile: uploadFile,
    trace: function (entry) { return api("POST", "/api/tmux/client-trace", entry); },
    close: function () {
      closedOnPurpose = true;
      if (socket) socket.close();
    },
    reconnectInterval: function () { return reconnectSeconds; },
    // The page around the terminal calls this when its own connection to the server is back.
    reconnect: reconnectNow,
    connected: function () { return !!socket && socket.readyState === WebSocket.OPEN; },
  };

  // ---- page controls ----
  // A bar above the terminal: the pane record, its windows, a prompt line, restart and upload.
  // Every action goes through the API over the socket with the page's token.

  function pagePane() {
    var parts = window.location.pathname.split("/").filter(Boolean);
    return { shell: parts[0] === "termd-shell", pane: decodeURIComponent(parts[1] || "") };
  }

  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text) e.textContent = text;
    return e;
  }

  function replyText(resp) {
    if (!resp) return "no reply";
    if (!resp.status) return resp.error || "no reply";
    var body = resp.body;
    var detail = body && typeof body === "object" ? body.detail || body.error || body.message : body;
    return resp.status + (detail ? " " + String(detail).trim() : "");
  }

  function buildControls() {
    var where = pagePane();
    if (!where.pane) return;
    var zt = window.zanuTerm;
    var session = where.shell ? where.pane + "-sh" : where.pane;
    var bar = el("div", { id: "zanu-controls" });
    var info = el("button", { id: "zanu-pane-info", type: "button", title: "Pane record" }, "Pane");
    var windows = el("select", { id: "zanu-windows", title: "Windows" });
    var prompt = el("input", { id: "zanu-prompt", type: "text", placeholder: "Prompt", autocomplete: "off" });
    var sendBtn = el("button", { id: "zanu-send", type: "button" }, "Send");
    var restart = el("button", { id: "zanu-restart", type: "button", title: "Restart the pane" }, "Restart");
    var uploadLabel = el("label", { id: "zanu-upload-label", title: "Upload files to the pane" }, "Upload");
    var upload = el("input", { id: "zanu-upload", type: "file", multiple: "" });
    var status = el("span", { id: "zanu-status", role: "status" });
    var panel = el("pre", { id: "zanu-panel", hidden: "" });
    uploadLabel.appendChild(upload);
    var style = el("style");
    style.textContent =
      "body{display:flex;flex-direction:column}" +
      "#terminal{flex:1 1 auto;min-height:0;height:auto}" +
      "#zanu-controls{display:flex;gap:6px;align-items:center;padding:3px 6px;background:#1b1b1b;" +
      "font:12px sans-serif;color:#ccc;flex:0 0 auto}" +
      "#zanu-controls button,#zanu-controls select,#zanu-controls input,#zanu-upload-label{" +
      "background:#2a2a2a;color:#ddd;border:1px solid #444;border-radius:3px;padding:2px 6px;font:inherit}" +
      "#zanu-prompt{flex:1 1 auto;min-width:8em}" +
      "#zanu-upload{display:none}#zanu-upload-label{cursor:pointer}" +
      "#zanu-status{white-space:nowrap;overflow:hidden;text-overflow:ellipsis;max-width:30%}" +
      "#zanu-status.failed{color:#f77}" +
      "#zanu-panel{position:absolute;top:30px;left:6px;margin:0;padding:6px 10px;background:rgba(20,20,20,.95);" +
      "color:#ddd;font:12px monospace;border:1px solid #444;z-index:20}";
    document.head.appendChild(style);
    [info, windows, prompt, sendBtn, restart, uploadLabel, status].forEach(function (c) { bar.appendChild(c); });
    document.body.insertBefore(bar, document.body.firstChild);
    document.body.appendChild(panel);
    fit.fit();

    function say(text, failed) {
      status.textContent = text;
      status.className = failed ? "failed" : "";
    }
    function failed(what) {
      return function (e) { say(what + ": " + (e && e.message ? e.message : String(e)), true); };
    }

    info.addEventListener("click", function () {
      if (!panel.hidden) {
        panel.hidden = true;
        return;
      }
      zt.pane(where.pane).then(function (resp) {
        if (!resp.ok) return say("pane: " + replyText(resp), true);
        var p = resp.body || {};
        var lines = ["pane_id", "title", "agent_type", "workspace", "status", "default_model"]
          .filter(function (k) { return p[k] !== undefined && p[k] !== null && p[k] !== ""; })
          .map(function (k) { return k + ": " + p[k]; });
        panel.textContent = lines.join("\n");
        panel.hidden = false;
        say("");
        listWindows();
      }, failed("pane"));
    });

    function listWindows() {
      return zt.windows(session).then(function (resp) {
        if (!resp.ok) return say("windows: " + replyText(resp), true);
        var list = (resp.body && resp.body.windows) || [];
        windows.textContent = "";
        list.forEach(function (w) {
          var o = el("option", { value: w.index }, w.index + ": " + w.name);
          if (w.active) o.selected = true;
          windows.appendChild(o);
        });
      }, failed("windows"));
    }
    windows.addEventListener("change", function () {
      var index = windows.value;
      zt.selectWindow(session, index).then(function (resp) {
        if (!resp.ok) return say("switch: " + replyText(resp), true);
        say("window " + index);
        listWindows();
      }, failed("switch"));
    });

    function sendPrompt() {
      var text = prompt.value;
      if (!text.trim()) return;
      zt.send(where.pane, text).then(function (resp) {
        if (!resp.ok) return say("send: " + replyText(resp), true);
        prompt.value = "";
        say("sent");
      }, failed("send"));
    }
    sendBtn.addEventListener("click", sendPrompt);
    prompt.addEventListener("keydown", function (ev) {
      if (ev.key === "Enter" && !ev.isComposing) {
        ev.preventDefault();
        sendPrompt();
      }
    });

    // A restart replaces the pane's session: a second click within five seconds confirms.
    var armed = null;
    restart.addEventListener("click", function () {
      if (!armed) {
        restart.textContent = "Restart?";
        armed = setTimeout(function () { armed = null; restart.textContent = "Restart"; }, 5000);
        return;
      }
      clearTimeout(armed);
      armed = null;
      restart.textContent = "Restart";
      say("restarting");
      zt.restart(where.pane).then(function (resp) {
        var ok = resp.ok && resp.body && resp.body.success !== false;
        say(ok ? "restarted" : "restart: " + replyText(resp), !ok);
      }, failed("restart"));
    });

    upload.addEventListener("change", function () {
      var files = Array.prototype.slice.call(upload.files || []);
      upload.value = "";
      files.reduce(function (chain, file) {
        return chain.then(function () {
          say("uploading " + file.name);
          return zt.uploadFile(where.pane, file).then(function (resp) {
            var rec = resp.body && resp.body.file;
            if (!resp.ok || !rec) return say("upload: " + replyText(resp), true);
            say("uploaded " + (rec.path || rec.name || file.name));
          });
        });
      }, Promise.resolve()).catch(failed("upload"));
    });

    listWindows();
  }

  connect();
  // The controls' first calls wait for the socket.
  (function whenOpen() {
    if (socket && socket.readyState === WebSocket.OPEN) return buildControls();
    setTimeout(whenOpen, 100);
  })();
})();
