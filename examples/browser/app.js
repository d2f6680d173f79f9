// Subscribes with compress=true and decompresses every binary message with the dictionary
// shipped in the repository (dict/tarnwheel.dict), which the server compresses with.
//
// Page parameters: ?server=ws://HOST:PORT/subscribe (default: port 7400 of this page's host),
// &collections=a,b and &dids=x,y for the server's filters, &dict=URL of the dictionary.
import { init, createDCtx, decompressUsingDict } from "@bokuweb/zstd-wasm";

const params = new URLSearchParams(location.search);
const server = params.get("server") ?? `ws://${location.hostname || "127.0.0.1"}:7400/subscribe`;
const dictionaryUrl = params.get("dict") ?? "../../dict/tarnwheel.dict";
const latestShown = 50;
const reconnectInitialMs = 500;
const reconnectMaxMs = 10000;
// Frames carry no content size, so the output room is a guess; a larger event is tried
// again with room for the largest event the server can send.
const usualEventBytes = 64 * 1024;
const largestEventBytes = 16 * 1024 * 1024;

const $ = (id) => document.getElementById(id);
const counts = new Map();  // collection (or event kind) -> events
let total = 0;
let windowEvents = 0;
let wireBytes = 0;
let jsonBytes = 0;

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

function show(text, received) {
  const event = JSON.parse(text);
  const key = event.commit?.collection ?? event.kind;
  counts.set(key, (counts.get(key) ?? 0) + 1);
  total += 1;
  windowEvents += 1;
  wireBytes += received;
  jsonBytes += text.length;

  const item = document.createElement("li");
  item.textContent = text;
  $("events").prepend(item);
  while ($("events").childElementCount > latestShown) $("events").lastElementChild.remove();
}

function render() {
  $("total").textContent = total;
  $("ratio").textContent = jsonBytes ? (wireBytes / jsonBytes).toFixed(3) : "–";
  const rows = [...counts].sort((a, b) => b[1] - a[1]).map(([key, count]) => {
    const row = document.createElement("tr");
    row.dataset.collection = key;
    row.innerHTML = "<td></td><td class=count></td>";
    row.cells[0].textContent = key;
    row.cells[1].textContent = count;
    return row;
  });
  $("collections").replaceChildren(...rows);
}

async function main() {
  $("server").textContent = subscribeUrl();
  await init();
  const response = await fetch(dictionaryUrl);
  if (!response.ok) throw new Error(`dictionary ${dictionaryUrl}: HTTP ${response.status}`);
  const dictionary = new Uint8Array(await response.arrayBuffer());
  const dctx = createDCtx();
  const decoder = new TextDecoder();

  setInterval(() => {
    $("rate").textContent = windowEvents;
    windowEvents = 0;
    render();
  }, 1000);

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
        show(message.data, message.data.length);
      } else {
        const frame = new Uint8Array(message.data);
        show(decoder.decode(decompress(dctx, dictionary, frame)), frame.byteLength);
      }
    };
    // A refused upgrade (503 at capacity, 400 bad options) is not visible to scripts: the
    // browser reports a failed connection, so the page retries with a growing delay.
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
