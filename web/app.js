"use strict";

const backend = window.__JUCE__.backend;
const call = {
  hello: nativeFunction("kq_hello"),
  tracks: nativeFunction("kq_tracks"),
  transfer: nativeFunction("kq_transfer"),
  hear: nativeFunction("kq_hear"),
  preview: nativeFunction("kq_preview"),
  log: nativeFunction("kq_log"),
};

// Page errors go to the program's log.
function logError(text) {
  if (hasNativeFunction("kq_log")) call.log(text);
}
window.addEventListener("error", (e) => logError(`${e.message} at ${e.filename}:${e.lineno}`));
window.addEventListener("unhandledrejection", (e) => logError(`unhandled rejection: ${e.reason}`));

const $ = (id) => document.getElementById(id);
const transferNames = ["idle", "armed", "transferring"];
let shownTake = 0;
let previewing = false;

function formatSeconds(t) {
  return t === null || t === undefined ? "-" : `${t.toFixed(2)} s`;
}

function showStatus(status) {
  $("connection").textContent = "connected";
  $("connection").className = "connected";
  $("status-transfer").textContent = transferNames[status.transfer] ?? String(status.transfer);
  $("status-take").textContent = status.take;
  $("status-playing").textContent = status.playing ? "yes" : "no";
  $("status-preview").textContent = status.preview ? "yes" : "no";
  $("status-t").textContent = formatSeconds(status.t);
  $("status-bpm").textContent = status.bpm.toFixed(2);
  $("status-takeBpm").textContent = status.takeBpm.toFixed(2);
  $("status-recorded").textContent = formatSeconds(status.recorded);
  $("status-rev").textContent = status.rev;
  $("transfer").textContent = status.transfer === 0 ? "Arm transfer" : "Disarm transfer";
  $("transfer").classList.toggle("active", status.transfer !== 0);
  previewing = status.preview;
  $("preview").textContent = previewing ? "Stop preview" : "Start preview";
  $("preview").classList.toggle("active", previewing);

  if (status.take !== shownTake) {
    shownTake = status.take;
    drawTake().catch((e) => logError(`take: ${e}`));
  }
}

async function showTracks() {
  if (!hasNativeFunction("kq_tracks")) return;
  const tracks = await call.tracks();
  const rows = (tracks || []).map((track) => {
    const row = document.createElement("tr");
    row.className = track.self ? "self" : "";
    for (const text of [track.id, track.name, track.take || "none", formatSeconds(track.off)]) {
      const cell = document.createElement("td");
      cell.textContent = text;
      row.appendChild(cell);
    }
    return row;
  });
  $("tracks").tBodies[0].replaceChildren(...rows);
}

// "/take": little-endian header (channels, rate, samples, version), then planar 32-bit floats.
async function drawTake() {
  const bytes = await (await fetch("take")).arrayBuffer();
  const canvas = $("waveform");
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);

  if (bytes.byteLength < 16) {
    $("take-info").textContent = "No take yet.";
    return;
  }

  const header = new DataView(bytes, 0, 16);
  const channels = header.getInt32(0, true);
  const rate = header.getFloat32(4, true);
  const samples = header.getInt32(8, true);
  const version = header.getInt32(12, true);
  const data = new Float32Array(bytes.slice(16, 16 + 4 * channels * samples));
  $("take-info").textContent = `Take ${version}: ${channels} channels, ${(samples / rate).toFixed(2)} s at ${rate} Hz`;

  const laneHeight = canvas.height / Math.max(channels, 1);
  g.fillStyle = "#7fc8ff";
  for (let c = 0; c < channels; ++c) {
    const channel = data.subarray(c * samples, (c + 1) * samples);
    const perPixel = Math.max(1, Math.floor(samples / canvas.width));
    for (let x = 0; x < canvas.width; ++x) {
      let peak = 0;
      for (let i = x * perPixel; i < Math.min((x + 1) * perPixel, samples); ++i) peak = Math.max(peak, Math.abs(channel[i]));
      const h = Math.max(1, peak * laneHeight);
      g.fillRect(x, c * laneHeight + (laneHeight - h) / 2, 1, h);
    }
  }
}

$("transfer").addEventListener("click", () => call.transfer());
$("preview").addEventListener("click", () => call.preview(previewing ? -1 : 0));
$("hear").addEventListener("change", (e) => call.hear(e.target.checked));

backend.addEventListener("kq_status", showStatus);
backend.addEventListener("kq_tracks", () => showTracks().catch((e) => logError(`tracks: ${e}`)));

showTracks().catch((e) => logError(`tracks: ${e}`));
drawTake().catch((e) => logError(`take: ${e}`));
