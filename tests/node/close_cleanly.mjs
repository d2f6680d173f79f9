// A standard Node client's session: receive a few events, ping, close. Prints what it saw as
// one JSON line: whether the Pong came back, the Close code the server answered with, and how
// long the closing handshake took.
import WebSocket from "ws";

const [url, wanted = "5"] = process.argv.slice(2);
const ws = new WebSocket(url);
const seen = { messages: 0, pong: null, code: null, closeMs: null };
let closingSince = 0;
const bound = setTimeout(() => {
  console.log(JSON.stringify({ ...seen, error: "timed out" }));
  process.exit(1);
}, 20000);

ws.on("message", () => {
  seen.messages += 1;
  if (seen.messages === Number(wanted)) ws.ping(Buffer.from("node ping"));
});
ws.on("pong", (payload) => {
  seen.pong = payload.toString();
  closingSince = performance.now();
  ws.close(1000, "done");
});
ws.on("close", (code) => {
  seen.code = code;
  seen.closeMs = performance.now() - closingSince;
  clearTimeout(bound);
  console.log(JSON.stringify(seen));
});
ws.on("error", (error) => {
  console.log(JSON.stringify({ ...seen, error: String(error) }));
  process.exit(1);
});
