// The panel application: a navigation, one view per area of the agent, each drawn from the
// JSON API and redrawn when the live streams say its data changed.
import { api, tool, blobUrl, follow, followEvents } from "./api.js";

const VIEWS = [
  ["status", "Status"],
  ["sessions", "Sessions"],
  ["logs", "Logs"],
  ["boots", "Boots"],
  ["vitals", "Vitals"],
  ["monitors", "Watches"],
  ["settings", "Settings"],
  ["update", "Update"],
  ["plugins", "Plugins"],
  ["tools", "Tools"],
  ["evidence", "Evidence"],
  ["timeline", "Timeline"],
];

// Which views a panel notification concerns.
const NOTIFIED = {
  "sessions-changed": ["sessions", "session", "status"],
  "session-evicted": ["sessions", "session"],
  "monitor-change": ["monitors"],
  "playwright-changed": ["plugins"],
  "browser-actions-changed": ["evidence", "timeline"],
};

// ---- small DOM helpers -------------------------------------------------------------------

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function card(title, ...children) {
  return el("section", { class: "card" }, title ? el("h2", {}, title) : null, ...children);
}

function empty(text) {
  return el("p", { class: "empty" }, text || "Nothing here yet.");
}

function scalar(value) {
  if (value === null || value === undefined) return el("span", { class: "muted" }, "—");
  if (typeof value === "boolean") return el("span", { class: value ? "ok" : "bad" }, String(value));
  if (typeof value === "object") return el("code", {}, JSON.stringify(value));
  return String(value);
}

/** An object as a definition list, an array of objects as a table, anything else as text. */
function show(value) {
  if (Array.isArray(value)) {
    if (value.length === 0) return empty();
    if (value.every((row) => row && typeof row === "object" && !Array.isArray(row))) {
      const columns = [...new Set(value.flatMap((row) => Object.keys(row)))];
      return el(
        "table",
        {},
        el("tr", {}, columns.map((c) => el("th", {}, c))),
        value.map((row) => el("tr", {}, columns.map((c) => el("td", {}, scalar(row[c]))))),
      );
    }
    return el("pre", {}, JSON.stringify(value, null, 2));
  }
  if (value && typeof value === "object") {
    return el(
      "dl",
      {},
      Object.entries(value).flatMap(([key, v]) => [el("dt", {}, key), el("dd", {}, scalar(v))]),
    );
  }
  return el("pre", {}, String(value ?? ""));
}

function failure(reply) {
  return el("p", { class: "bad", "data-error": "" }, (reply && (reply.error || reply.code)) || "request failed");
}

/** The array a route or tool answered, wherever it keeps it. */
function listOf(reply, ...keys) {
  if (Array.isArray(reply)) return reply;
  for (const key of keys) if (reply && Array.isArray(reply[key])) return reply[key];
  return [];
}

// ---- views -------------------------------------------------------------------------------

const views = {};

views.status = async () => {
  const status = await api("GET", "/api/status");
  if (status.ok === false) return [card("Agent", failure(status))];
  const markExit = el("form", { class: "row", onsubmit: async (e) => {
    e.preventDefault();
    const reply = await api("POST", "/api/run/mark-exit", { reason: e.target.reason.value });
    e.target.append(el("span", { class: reply.marked ? "ok" : "bad" }, reply.marked ? " marked" : " " + (reply.error || "not marked")));
  } }, el("input", { name: "reason", placeholder: "reason" }), el("button", { type: "submit" }, "Mark clean exit"));
  return [
    card("Agent", el("p", {}, "Version ", el("strong", { "data-field": "version" }, status.version ?? "?")), show(status)),
    card("Run", markExit),
  ];
};

views.sessions = async () => {
  const reply = await tool("terminal_list", {});
  if (!reply.ok) return [card("Sessions", failure(reply))];
  const sessions = listOf(reply.result, "sessions");
  const stored = await api("GET", "/api/sessions");
  return [
    card(
      "Live sessions",
      sessions.length === 0
        ? empty("No open sessions.")
        : el("table", {},
            el("tr", {}, ["id", "label", "kind", "holder", "approval"].map((c) => el("th", {}, c))),
            sessions.map((s) => el("tr", {},
              el("td", {}, el("a", { href: "#/session/" + s.id }, s.id)),
              el("td", {}, scalar(s.label)),
              el("td", {}, scalar(s.kind)),
              el("td", {}, s.held_by_human ? "human" : "ai"),
              el("td", {}, s.pending_approval ? el("span", { class: "warn" }, "waiting: " + s.pending_approval.command) : scalar(s.approval_required)),
            ))),
    ),
    card("Recorded sessions", stored.ok === false ? failure(stored) : show(listOf(stored, "sessions"))),
  ];
};

let xtermLoading = null;

/** Loads the terminal emulator the first time a terminal view opens. */
function loadXterm() {
  if (!xtermLoading) {
    const script = (src) => new Promise((resolve, reject) => {
      document.head.append(el("script", { src, onload: resolve, onerror: reject }));
    });
    xtermLoading = script("vendor/xterm.min.js").then(() => script("vendor/xterm-addon-fit.min.js"));
  }
  return xtermLoading;
}

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The terminal view of the open session, kept across redraws of its controls.
let sessionTerm = null;

views.session = async (id) => {
  const reply = await tool("terminal_list", {});
  const session = listOf(reply.result, "sessions").find((s) => s.id === id);
  const records = await api("GET", "/api/sessions/" + encodeURIComponent(id));
  const control = (body) => api("POST", `/api/sessions/${encodeURIComponent(id)}/control`, body).then(render);
  const decide = (approvalId, approve) =>
    api("POST", `/api/sessions/${encodeURIComponent(id)}/approval`, { id: approvalId, approve }).then(render);

  const controls = session
    ? el("div", {},
        el("div", { class: "row" },
          el("span", {}, "Held by ", el("strong", {}, session.held_by_human ? "a human" : "the AI")),
          el("button", { class: "secondary", onclick: () => control({ holder: session.held_by_human ? "ai" : "human" }) },
            session.held_by_human ? "Hand back to the AI" : "Take over"),
          el("span", {}, "Approval gate ", el("strong", {}, session.approval_required ? "on" : "off")),
          el("button", { class: "secondary", onclick: () => control({ approval_required: !session.approval_required }) },
            session.approval_required ? "Disarm" : "Arm")),
        session.pending_approval
          ? el("div", { class: "approval", "data-approval": session.pending_approval.id },
              el("p", {}, "The AI asks to run: ", el("code", {}, session.pending_approval.command)),
              el("div", { class: "row" },
                el("button", { "data-action": "approve", onclick: () => decide(session.pending_approval.id, true) }, "Approve"),
                el("button", { class: "danger", "data-action": "refuse", onclick: () => decide(session.pending_approval.id, false) }, "Refuse")))
          : null)
    : empty("This session is not open.");

  if (!sessionTerm || sessionTerm.id !== id) {
    if (sessionTerm) sessionTerm.dispose();
    sessionTerm = makeTerminal(id);
  }
  const command = el("form", { class: "row", onsubmit: async (e) => {
    e.preventDefault();
    const text = e.target.command.value;
    if (!text) return;
    e.target.command.value = "";
    const result = await tool("terminal_execute", { session_id: id, command: text });
    if (!result.ok) e.target.append(el("span", { class: "bad" }, " " + (result.error || "failed")));
    sessionTerm.poll();
  } }, el("input", { name: "command", placeholder: "command", size: 60 }), el("button", { type: "submit" }, "Run"));

  return [
    card("Session " + id, controls),
    card("Terminal", sessionTerm.node, command),
    card("Records", records.ok === false ? failure(records) : show(records)),
  ];
};

/** A terminal view that follows a session's output through terminal_read. */
function makeTerminal(id) {
  const node = el("div", { class: "terminal" });
  let offset = 0;
  let term = null;
  let fit = null;
  let busy = false;
  let timer = null;
  const state = {
    id,
    node,
    async poll() {
      if (busy || !term) return;
      busy = true;
      try {
        const reply = await tool("terminal_read", { session_id: id, offset, clean: false });
        if (reply.ok && reply.result) {
          const r = reply.result;
          if (r.raw) term.write(decodeBase64(r.raw));
          else if (r.text) term.write(r.text);
          if (typeof r.end === "number") offset = r.end;
        }
      } finally {
        busy = false;
      }
    },
    dispose() {
      clearInterval(timer);
      if (term) term.dispose();
    },
  };
  loadXterm().then(() => {
    term = new window.Terminal({ convertEol: false, fontSize: 13, scrollback: 5000 });
    fit = new window.FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open(node);
    fit.fit();
    state.poll();
    timer = setInterval(() => state.poll(), 1000);
  });
  return state;
}

views.logs = async () => {
  const logs = await api("GET", "/api/logs");
  return [card("Logs", logs.ok === false ? failure(logs) : show(logs))];
};

views.boots = async () => {
  const boots = await api("GET", "/api/boots");
  return [card("Boots", boots.ok === false ? failure(boots) : show(boots))];
};

function chart(samples) {
  const width = 600;
  const height = 160;
  const points = (key) =>
    samples
      .map((s, i) => (typeof s[key] === "number" ? `${(i / Math.max(samples.length - 1, 1)) * width},${height - (s[key] / 100) * height}` : null))
      .filter(Boolean)
      .join(" ");
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
  svg.setAttribute("preserveAspectRatio", "none");
  svg.setAttribute("class", "chart");
  for (const key of ["cpu_pct", "mem_pct"]) {
    const line = document.createElementNS("http://www.w3.org/2000/svg", "polyline");
    line.setAttribute("points", points(key));
    line.setAttribute("class", key === "cpu_pct" ? "cpu" : "mem");
    svg.append(line);
  }
  return svg;
}

views.vitals = async () => {
  const reply = await api("GET", "/api/vitals/history");
  if (reply.ok === false) return [card("Vitals", failure(reply))];
  const samples = listOf(reply, "samples", "history");
  return [
    card("CPU and memory", samples.length ? chart(samples) : empty("No samples yet."),
      el("p", { class: "muted" }, "CPU (blue) and memory (amber), percent")),
    card("Latest", show(samples[samples.length - 1] || {})),
  ];
};

views.monitors = async () => {
  const reply = await api("GET", "/api/monitors");
  const targets = listOf(reply, "targets");
  const add = el("form", { class: "row", onsubmit: async (e) => {
    e.preventDefault();
    const f = e.target;
    const result = await api("POST", "/api/monitors/add", {
      host: f.host.value, port: Number(f.port.value), path: f.path.value, expect: f.expect.value,
    });
    if (result.ok === false) f.append(el("span", { class: "bad" }, " " + (result.error || "failed")));
    else render();
  } },
    el("input", { name: "host", placeholder: "host" }),
    el("input", { name: "port", placeholder: "port", size: 6 }),
    el("input", { name: "path", placeholder: "/path (optional)" }),
    el("input", { name: "expect", placeholder: "expected text (optional)" }),
    el("button", { type: "submit" }, "Watch"));
  return [
    card("Watches",
      reply.ok === false ? failure(reply) : targets.length === 0 ? empty("No targets watched.") :
        el("table", {},
          el("tr", {}, ["id", "up", "summary", ""].map((c) => el("th", {}, c))),
          targets.map((t) => {
            const last = (t.series || [])[(t.series || []).length - 1];
            return el("tr", {},
              el("td", {}, t.id),
              el("td", {}, last ? scalar(last.ok) : scalar(null)),
              el("td", {}, scalar(t.summary)),
              el("td", {},
                el("button", { class: "secondary", onclick: () => api("POST", "/api/monitors/probe", { id: t.id }).then(render) }, "Probe"), " ",
                el("button", { class: "danger", onclick: () => api("POST", "/api/monitors/remove", { id: t.id }).then(render) }, "Remove")));
          }))),
    card("Add a watch", add),
  ];
};

views.settings = async () => {
  const settings = await api("GET", "/api/settings");
  if (settings.ok === false) return [card("Settings", failure(settings))];
  const editor = el("textarea", { name: "settings" }, JSON.stringify(settings, null, 2));
  const save = el("form", { onsubmit: async (e) => {
    e.preventDefault();
    let body;
    try {
      body = JSON.parse(editor.value);
    } catch (err) {
      e.target.append(el("p", { class: "bad" }, String(err)));
      return;
    }
    const reply = await api("PUT", "/api/settings", body);
    e.target.append(el("p", { class: reply.ok === false || reply.saved === false ? "bad" : "ok" }, reply.error || "saved"));
  } }, editor, el("div", { class: "row" }, el("button", { type: "submit" }, "Save")));
  const gateway = el("form", { class: "row", onsubmit: async (e) => {
    e.preventDefault();
    const f = e.target;
    const reply = await api("POST", "/api/gateway/connect", {
      console_url: f.console_url.value, reg_key: f.reg_key.value, tunnel: f.tunnel.checked,
    });
    f.append(el("span", {}, ` ${reply.registered ? "registered" : "not registered"} — tunnel: ${reply.tunnel ?? reply.error ?? "?"}`));
  } },
    el("input", { name: "console_url", placeholder: "console URL" }),
    el("input", { name: "reg_key", placeholder: "registration key" }),
    el("label", {}, el("input", { type: "checkbox", name: "tunnel" }), " tunnel"),
    el("button", { type: "submit" }, "Connect"));
  return [card("Settings", show(settings), save), card("Management console", gateway)];
};

views.update = async () => {
  const update = await api("GET", "/api/update");
  return [card("Update", update.ok === false ? failure(update) : show(update))];
};

views.plugins = async () => {
  const plugins = await api("GET", "/api/plugins/status");
  const act = (what) => api("POST", "/api/plugins/playwright/" + what).then(render);
  return [
    card("Plugins", plugins.ok === false ? failure(plugins) : show(plugins)),
    card("Playwright", el("div", { class: "row" },
      el("button", { onclick: () => act("start") }, "Start"),
      el("button", { class: "secondary", onclick: () => act("stop") }, "Stop"))),
  ];
};

views.tools = async () => {
  const spec = await api("GET", "/api/spec");
  const tools = listOf(spec, "tools");
  const names = tools.map((t) => t.name).filter(Boolean);
  const output = el("pre", {}, "");
  const call = el("form", { onsubmit: async (e) => {
    e.preventDefault();
    const f = e.target;
    let args = {};
    try {
      args = f.args.value.trim() ? JSON.parse(f.args.value) : {};
    } catch (err) {
      output.textContent = String(err);
      return;
    }
    output.textContent = "…";
    output.textContent = JSON.stringify(await tool(f.name.value, args), null, 2);
  } },
    el("div", { class: "row" },
      el("select", { name: "name" }, names.map((n) => el("option", { value: n }, n))),
      el("button", { type: "submit" }, "Call")),
    el("textarea", { name: "args", placeholder: "{ arguments as JSON }" }));
  return [
    card("Call a tool", call, output),
    card("Catalogue", tools.length ? el("table", {},
      el("tr", {}, el("th", {}, "tool"), el("th", {}, "description")),
      tools.map((t) => el("tr", {}, el("td", {}, el("code", {}, t.name)), el("td", {}, t.description || "")))) : show(spec)),
  ];
};

views.evidence = async () => {
  const shots = await api("GET", "/api/browser/pwshots");
  const actions = await api("GET", "/api/browser/actions");
  const names = listOf(shots, "files", "shots", "screenshots").map((s) => (typeof s === "string" ? s : s.name));
  const gallery = el("div", { class: "shots" });
  for (const name of names.slice(0, 24)) {
    const img = el("img", { alt: name, title: name });
    // Names go as they are: the route takes plain file names only.
    blobUrl("/api/browser/pwshot?name=" + name).then((url) => (img.src = url)).catch(() => img.replaceWith(el("span", { class: "bad" }, name)));
    gallery.append(img);
  }
  return [
    card("Screenshots", names.length ? gallery : shots.ok === false ? failure(shots) : empty("No screenshots.")),
    card("Browser actions", actions.ok === false ? failure(actions) : show(listOf(actions, "actions", "items"))),
  ];
};

// The timeline cursor: entries at the cursor's own millisecond already shown are dropped.
let timelineCursor = 0;
let timelineSeen = new Set();
let timelineRows = [];

views.timeline = async () => {
  const reply = await api("GET", "/api/operation?since_ms=" + timelineCursor);
  const entries = listOf(reply, "entries", "items", "events");
  for (const entry of entries) {
    const key = JSON.stringify(entry);
    const ts = entry.ts_ms ?? 0;
    if (ts === timelineCursor && timelineSeen.has(key)) continue;
    if (ts > timelineCursor) {
      timelineCursor = ts;
      timelineSeen = new Set();
    }
    timelineSeen.add(key);
    timelineRows.push(entry);
  }
  timelineRows = timelineRows.slice(-500);
  return [card("Timeline", reply.ok === false && !entries.length ? failure(reply) : show(timelineRows.slice().reverse()))];
};

// ---- shell -------------------------------------------------------------------------------

const root = document.getElementById("root");
const nav = el("nav", {}, el("h1", {}, "Tarnwick Agent"));
const links = {};
for (const [name, title] of VIEWS) {
  links[name] = el("a", { href: "#/" + name }, title);
  nav.append(links[name]);
}
const liveEvents = el("div", { class: "live off" }, "events");
const liveNotices = el("div", { class: "live off" }, "notices");
nav.append(liveEvents, liveNotices);
const main = el("main", {});
root.append(nav, main);

function route() {
  const [, name, ...rest] = (location.hash || "#/status").split("/");
  return { name: views[name] ? name : "status", arg: decodeURIComponent(rest.join("/")) };
}

let drawing = 0;

async function render() {
  const { name, arg } = route();
  const ticket = ++drawing;
  for (const [key, link] of Object.entries(links)) {
    link.classList.toggle("active", key === name || (name === "session" && key === "sessions"));
  }
  let parts;
  try {
    parts = await views[name](arg);
  } catch (e) {
    parts = [card(name, el("p", { class: "bad", "data-error": "" }, String(e)))];
  }
  if (ticket !== drawing) return;
  main.replaceChildren(el("div", { "data-view": name }, parts));
}

window.addEventListener("hashchange", render);
render();

follow(
  "/api/events/term",
  (value) => {
    if (value.lagged === true) return render();
    const concerned = NOTIFIED[value.ev];
    if (concerned && concerned.includes(route().name)) render();
  },
  () => {},
  (on) => (liveNotices.className = "live " + (on ? "on" : "off")),
);

followEvents(
  () => {
    if (route().name === "session" && sessionTerm) sessionTerm.poll();
  },
  () => render(),
  (on) => (liveEvents.className = "live " + (on ? "on" : "off")),
);
