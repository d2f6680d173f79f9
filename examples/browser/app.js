// Subscribes with compress=true and decompresses every binary message with the dictionary
// shipped in the repository (dict/tarnwheel.dict), which the server compresses with. Shows the
// event rate, per-collection counts and rates (all rates over the same window), the compression
// ratio in bytes and a live list of the latest events, which can be paused and filtered by
// collection.
//
// Page parameters: ?server=ws://HOST:PORT/subscribe (default: port 7400 of this page's host),
// &collections=a,b and &dids=x,y for the server's filters, &dict=URL of the dictionary.
import { init, createDCtx, decompressUsingDict } from "@bokuweb/zstd-wasm";

const params = new URLSearchParams(location.search);
const server = params.get("server") ?? `ws://${location.hostname || "127.0.0.1"}:7400/subscribe`;
const dictionaryUrl = params.get("dict") ?? "../../dict/tarnwheel.dict";
const latestShown = 50;
const latestKept = 1000;  // events kept for the list, so that a filter has some to show at once
// Every rate shown is an average over this many seconds, so that the total rate and the rate
// of a collection that is the only one shown agree.
const rateWindowSeconds = 10;
const listRefreshMs = 250;
const reconnectInitialMs = 500;
const reconnectMaxMs = 10000;
// Frames carry no content size, so the output room is a guess; a larger event is tried
// again with room for the largest event the server can send.
const usualEventBytes = 64 * 1024;
const largestEventBytes = 16 * 1024 * 1024;

const $ = (id) => document.getElementById(id);
const counts = new Map();  // collection (or event kind) -> events since the page opened
const seconds = [new Map()];  // per-second counts of the last rateWindowSeconds, newest last
const latest = [];  // newest last
let total = 0;
let wireBytes = 0;
let jsonBytes = 0;
let paused = false;
let hiddenWhilePaused = 0;
let listDirty = false;

// Commits are counted under their collection, identity and account events under their kind.
const keyOf = (event) => event.commit?.collection ?? event.kind;

function subscribeUrl() {
  const url = new URL(server);
  for (const [option, key] of [["collections", "wantedCollections"], ["dids", "wantedDids"]]) {
    if (params.get(option)) url.searchParams.set(key, params.get(option));
  }
  url.searchParams.set("compress", "true");
  return url.href;
}

function setStatus(state, text = state) {
  $("status").dataset.state = state;
  $("status").textContent = text;
}

function decompress(dctx, dictionary, frame) {
  try {
    return decompressUsingDict(dctx, frame, dictionary, { defaultHeapSize: usualEventBytes });
  } catch {
    return decompressUsingDict(dctx, frame, dictionary, { defaultHeapSize: largestEventBytes });
  }
}

// `jsonLength` is the event's JSON in UTF-8 bytes, `received` what came over the socket.
function take(text, jsonLength, received) {
  const event = JSON.parse(text);
  const key = keyOf(event);
  counts.set(key, (counts.get(key) ?? 0) + 1);
  const now = seconds[seconds.length - 1];
  now.set(key, (now.get(key) ?? 0) + 1);
  total += 1;
  wireBytes += received;
  jsonBytes += jsonLength;
  latest.push(event);
  if (latest.length > latestKept) latest.splice(0, latest.length - latestKept);
  if (paused && matchesFilter(event)) hiddenWhilePaused += 1;
  listDirty = true;
}

const matchesFilter = (event) => !$("filter").value || keyOf(event) === $("filter").value;

// What the list's last column shows: a post's text, an identity's handle, an account's state.
function detail(event) {
  if (event.kind === "commit") return typeof event.commit.record?.text === "string" ? event.commit.record.text : "";
  if (event.kind === "identity") return event.identity?.handle ? `handle ${event.identity.handle}` : "";
  if (event.kind === "account") return event.account?.active ? "active" : (event.account?.status ?? "inactive");
  return "";
}

function cell(row, className, text) {
  const td = row.insertCell();
  td.className = className;
  td.textContent = text;
  td.title = text;
  return td;
}

function eventRow(event) {
  const row = document.createElement("tr");
  row.dataset.kind = event.kind;
  cell(row, "time", new Date(event.time_us / 1000).toLocaleTimeString([], { hour12: false }));
  const kind = cell(row, "kind", "");
  const badge = document.createElement("span");
  badge.className = `kind kind-${event.kind}`;
  badge.textContent = event.kind;
  kind.append(badge);
  cell(row, "collection", event.commit?.collection ?? "");
  const operation = event.commit?.operation ?? "";
  cell(row, `operation op-${operation}`, operation);
  cell(row, "did", event.did);
  // Long posts are cut to a few lines in the list; the cell's tooltip holds the whole text.
  const text = cell(row, "text", "");
  text.title = detail(event);
  const clamped = document.createElement("div");
  clamped.className = "clamped";
  clamped.textContent = detail(event);
  text.append(clamped);
  return row;
}

function renderList() {
  if (paused || !listDirty) return;
  listDirty = false;
  const rows = [];
  for (let i = latest.length - 1; i >= 0 && rows.length < latestShown; i--) {
    if (matchesFilter(latest[i])) rows.push(eventRow(latest[i]));
  }
  $("event-rows").replaceChildren(...rows);
}

const perSecond = (events) => (events / seconds.length).toFixed(1);

function renderFigures() {
  const inWindow = new Map();
  for (const second of seconds) for (const [key, n] of second) inWindow.set(key, (inWindow.get(key) ?? 0) + n);
  $("rate").textContent = perSecond([...inWindow.values()].reduce((a, b) => a + b, 0));
  $("total").textContent = total.toLocaleString("en");
  $("ratio").textContent = jsonBytes ? (wireBytes / jsonBytes).toFixed(3) : "–";
  Object.assign($("ratio").dataset, { wireBytes, jsonBytes });
  const most = Math.max(1, ...counts.values());
  const rows = [...counts].sort((a, b) => b[1] - a[1]).map(([key, count]) => {
    const row = document.createElement("tr");
    row.dataset.collection = key;
    row.classList.toggle("selected", key === $("filter").value);
    row.innerHTML = "<td></td><td class=num></td><td class=num></td><td class=share><div class=bar></div></td>";
    row.cells[0].textContent = key;
    row.cells[1].textContent = count.toLocaleString("en");
    row.cells[2].textContent = perSecond(inWindow.get(key) ?? 0);
    row.querySelector(".bar").style.width = `${(100 * count) / most}%`;
    row.onclick = () => setFilter(key === $("filter").value ? "" : key);
    return row;
  });
  $("collections").replaceChildren(...rows);
  // The filter offers every collection seen so far.
  const offered = new Set([...$("filter").options].map((o) => o.value));
  for (const key of [...counts.keys()].sort()) {
    if (!offered.has(key)) $("filter").append(new Option(key, key));
  }
}

function setFilter(key) {
  $("filter").value = key;
  hiddenWhilePaused = 0;
  listDirty = true;
  renderFigures();
  if (paused) setPaused(false);
  renderList();
}

function setPaused(on) {
  paused = on;
  hiddenWhilePaused = 0;
  $("pause").textContent = on ? "Resume" : "Pause";
  $("pause").setAttribute("aria-pressed", String(on));
  $("paused-note").textContent = on ? "(paused)" : "";
  renderList();
}

async function main() {
  $("server").textContent = subscribeUrl();
  for (const label of document.querySelectorAll(".rate-window")) label.textContent = rateWindowSeconds;
  $("pause").onclick = () => setPaused(!paused);
  $("filter").onchange = () => setFilter($("filter").value);
  await init();
  const response = await fetch(dictionaryUrl);
  if (!response.ok) throw new Error(`dictionary ${dictionaryUrl}: HTTP ${response.status}`);
  const dictionary = new Uint8Array(await response.arrayBuffer());
  const dctx = createDCtx();
  const decoder = new TextDecoder();
  const encoder = new TextEncoder();

  setInterval(() => {
    renderFigures();
    seconds.push(new Map());
    if (seconds.length > rateWindowSeconds) seconds.shift();
  }, 1000);
  setInterval(() => {
    renderList();
    if (paused) $("paused-note").textContent = `(paused: ${hiddenWhilePaused.toLocaleString("en")} newer not shown)`;
  }, listRefreshMs);

  let delay = reconnectInitialMs;
  const connect = () => {
    const socket = new WebSocket(subscribeUrl());
    socket.binaryType = "arraybuffer";
    socket.onopen = () => {
      delay = reconnectInitialMs;
      setStatus("live");
    };
    socket.onmessage = (message) => {
      if (typeof message.data === "string") {
        const length = encoder.encode(message.data).byteLength;
        take(message.data, length, length);
      } else {
        const frame = new Uint8Array(message.data);
        const json = decompress(dctx, dictionary, frame);
        take(decoder.decode(json), json.byteLength, frame.byteLength);
      }
    };
    // A refused upgrade (503 at capacity, 400 bad options) is not visible to scripts: the
    // browser reports a failed connection, so the page retries with a growing delay. Events
    // published until the next connection are not replayed.
    socket.onclose = () => {
      const wait = delay / 2 + Math.random() * (delay / 2);
      setStatus("reconnecting", `reconnecting in ${(wait / 1000).toFixed(1)} s`);
      setTimeout(connect, wait);
      delay = Math.min(2 * delay, reconnectMaxMs);
    };
  };
  connect();
}

main().catch((error) => setStatus("error", `error: ${error.message ?? error}`));
