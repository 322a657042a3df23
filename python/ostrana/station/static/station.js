// The station's page: state from /api/events (server-sent events), actions as JSON POSTs.
"use strict";

const $ = (id) => document.getElementById(id);
let current = null;         // the last state the station sent
let shownAt = 0;            // when it arrived (performance.now()), for the running tiles' clocks
let lastCounters = "";
let events = null;

function setMessage(text) {
  const m = $("message");
  m.textContent = text || "";
  m.hidden = !text;
}

async function post(path, body) {
  let response;
  try {
    response = await fetch(path, {
      method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body || {}),
      credentials: "same-origin",
    });
  } catch (e) {
    setMessage("the station does not answer: is it still running?");
    return null;
  }
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (response.status === 401) showLogin(true);
  if (!response.ok) {
    setMessage((data && data.error) || ("the station answered " + response.status));
    return null;
  }
  setMessage("");
  return data;
}

function showLogin(on) {
  $("login").hidden = !on;
  $("main").hidden = on;
  if (on) $("token-input").focus();
}

function seconds(s) {
  s = Math.max(0, Math.floor(s || 0));
  const m = Math.floor(s / 60);
  return m + ":" + String(s % 60).padStart(2, "0");
}

const PHASE_WORDS = {
  idle: "ready", loader: "1/4 loading the loader", identify: "2/4 identifying", erase: "3/4 erasing",
  program: "4/4 programming", complete: "complete",
};

function phaseText(tile) {
  if (tile.status === "absent") return "not connected";
  if (!tile.running && tile.ok === null) return tile.present ? "ready" : "not connected";
  return PHASE_WORDS[tile.state_word] || tile.state_word || "";
}

function imageLine(role, img) {
  const div = document.createElement("div");
  div.className = "img";
  const parts = [role + " " + img.name + ":"];
  if (img.size != null) parts.push(img.size + " bytes");
  if (img.block_count != null) parts.push(img.block_count + " blocks");
  if (img.sha256) parts.push("SHA-256 " + img.sha256);
  div.textContent = parts.join(" ");
  if (img.reason) {
    const r = document.createElement("div");
    r.className = "refused";
    r.textContent = "refused: " + img.reason;
    div.appendChild(r);
  }
  if (img.warning) {
    const w = document.createElement("div");
    w.className = "warn";
    w.textContent = "warning: " + img.warning;
    div.appendChild(w);
  }
  return div;
}

function fillSelect(select, names) {
  const want = names.join("\n");
  if (select.dataset.names === want) return;
  const keep = select.value;
  select.textContent = "";
  for (const n of names) {
    const o = document.createElement("option");
    o.value = n;
    o.textContent = n;
    select.appendChild(o);
  }
  if (names.includes(keep)) {
    select.value = keep;
  } else {
    // a first guess by name: the loader's select takes a "loader" file, the firmware's another one
    const loaderSelect = select.id === "image-loader";
    const guess = names.find((n) => /loader/i.test(n) === loaderSelect);
    if (guess) select.value = guess;
  }
  select.dataset.names = want;
}

function renderImages(state) {
  fillSelect($("image-loader"), state.image_names);
  fillSelect($("image-firmware"), state.image_names);
  const info = $("image-info");
  const key = JSON.stringify(state.images);
  if (info.dataset.key === key) return;
  info.dataset.key = key;
  info.textContent = "";
  if (!state.images) {
    info.textContent = "No images chosen yet.";
    return;
  }
  if (!info.dataset.picked) {  // first state: show what the station uses
    $("image-loader").value = state.images.loader.name;
    $("image-firmware").value = state.images.firmware.name;
    info.dataset.picked = "1";
  }
  info.appendChild(imageLine("loader", state.images.loader));
  info.appendChild(imageLine("firmware", state.images.firmware));
  if (!state.images.ok) {
    const r = document.createElement("div");
    r.className = "refused";
    r.textContent = state.images.message || "these images cannot be flashed: choose others";
    info.appendChild(r);
  }
}

function tileElement(tile) {
  const id = "tile-" + tile.port;
  let el = document.getElementById(id);
  if (el) return el;
  el = $("tile-template").content.firstElementChild.cloneNode(true);
  el.id = id;
  el.dataset.port = tile.port;
  el.querySelector("[data-testid=start]").addEventListener("click", () => post("/api/start", {port: tile.port}));
  el.querySelector("[data-testid=stop]").addEventListener("click", () => post("/api/stop", {port: tile.port}));
  $("tiles").appendChild(el);
  return el;
}

function renderTile(tile, imagesOk) {
  const el = tileElement(tile);
  const q = (t) => el.querySelector("[data-testid=" + t + "]");
  el.dataset.status = tile.status;
  el.querySelector(".name").textContent = tile.com != null ? "COM" + tile.com : tile.port;
  el.querySelector(".serial").textContent = tile.serial ? "adapter " + tile.serial : (tile.device || "");
  q("phase").textContent = phaseText(tile);
  q("progress").value = tile.progress || 0;
  el.dataset.seconds = tile.seconds || 0;
  q("elapsed").textContent = (tile.running || tile.ok !== null) ? seconds(tile.seconds) : "";
  let result = "";
  if (tile.message) result = tile.message;
  if (tile.result_word && tile.result_word !== "none" && tile.ok === false && !result.includes(tile.result_word)) {
    result += " [" + tile.result_word + "]";
  }
  q("result").textContent = result;
  q("advice").textContent = tile.advice ? "What to do: " + tile.advice : "";
  const trace = q("trace-link");
  if (tile.trace_url && tile.ok === false) {
    trace.href = tile.trace_url;
    trace.hidden = false;
  } else {
    trace.removeAttribute("href");
    trace.hidden = true;
  }
  q("start").disabled = tile.running || !tile.present || !imagesOk;
  q("stop").disabled = !tile.running;
}

function render(state) {
  current = state;
  shownAt = performance.now();
  $("station-name").textContent = state.station;
  $("passed").textContent = state.counters.passed;
  $("failed").textContent = state.counters.failed;
  $("per-hour").textContent = state.counters.per_hour;
  $("auto").checked = state.auto;
  renderImages(state);
  const imagesOk = !!(state.images && state.images.ok);
  const keep = new Set();
  for (const tile of state.ports) {
    renderTile(tile, imagesOk);
    keep.add("tile-" + tile.port);
  }
  for (const el of Array.from($("tiles").children)) if (!keep.has(el.id)) el.remove();
  $("start-all").disabled = !imagesOk;
  const counters = JSON.stringify(state.counters) + state.ports.map((t) => t.status).join();
  if (counters !== lastCounters) {
    lastCounters = counters;
    loadHistory();
  }
}

// Between two states a running tile's clock goes on by itself.
function tick() {
  if (!current) return;
  const gone = (performance.now() - shownAt) / 1000;
  for (const tile of current.ports) {
    if (!tile.running) continue;
    const el = document.getElementById("tile-" + tile.port);
    if (el) el.querySelector("[data-testid=elapsed]").textContent = seconds((tile.seconds || 0) + gone);
  }
}

function historyQuery() {
  const p = new URLSearchParams();
  const port = $("history-port").value.trim();
  const status = $("history-status").value;
  if (port) p.set("port", port);
  if (status) p.set("status", status);
  const since = $("history-since").value;  // a day, as the record takes it (UTC)
  if (since) p.set("since", since);
  const s = p.toString();
  return s ? "?" + s : "";
}

function cell(tr, text) {
  const td = document.createElement("td");
  td.textContent = text == null ? "" : String(text);
  tr.appendChild(td);
}

async function loadHistory() {
  const q = historyQuery();
  $("export-csv").href = "/api/history.csv" + q;
  $("export-jsonl").href = "/api/history.jsonl" + q;
  const response = await fetch("/api/history" + q, {credentials: "same-origin"}).catch(() => null);
  if (!response) return;
  if (response.status === 401) { showLogin(true); return; }
  if (!response.ok) return;
  const rows = await response.json();
  const body = $("history").tBodies[0];
  body.textContent = "";
  for (const r of rows) {
    const tr = document.createElement("tr");
    tr.dataset.testid = "history-row";
    tr.setAttribute("data-testid", "history-row");
    tr.dataset.status = r.status;
    cell(tr, r.id);
    cell(tr, (r.started_at || "").replace("T", " ").replace(/\+00:00$|Z$/, ""));
    cell(tr, r.port);
    cell(tr, r.adapter_serial);
    cell(tr, r.status + (r.stopped ? " (stopped)" : ""));
    cell(tr, r.exit_code);
    cell(tr, r.failure);
    cell(tr, r.message);
    cell(tr, r.firmware_file);
    body.appendChild(tr);
  }
}

function connect() {
  if (events) events.close();
  events = new EventSource("/api/events");
  events.addEventListener("state", (e) => {
    showLogin(false);
    render(JSON.parse(e.data));
  });
  events.onerror = async () => {
    // A refused stream (the token) is not retried by the browser: ask why.
    const r = await fetch("/api/state", {credentials: "same-origin"}).catch(() => null);
    if (r && r.status === 401) {
      events.close();
      showLogin(true);
    }
  };
}

function init() {
  $("use-images").addEventListener("click", () =>
    post("/api/images", {loader: $("image-loader").value, firmware: $("image-firmware").value}));
  $("start-all").addEventListener("click", () => post("/api/start", {}));
  $("stop-all").addEventListener("click", () => post("/api/stop", {}));
  $("auto").addEventListener("change", (e) => post("/api/auto", {on: e.target.checked}));
  $("history-apply").addEventListener("click", loadHistory);
  $("login-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const ok = await post("/api/login", {token: $("token-input").value});
    if (ok) {
      $("token-input").value = "";
      showLogin(false);
      connect();
    }
  });
  setInterval(tick, 1000);
  connect();
}

document.addEventListener("DOMContentLoaded", init);
