// The fleet page: polls the line's JSON views and draws them. Every value
// from the database goes in as text, never as markup. The helpers (el, svg,
// setText, getJson, portView, chartAxes, ...) come from /shared/page.js,
// which the station's operator page loads too.
"use strict";

const POLL_MS = 2000;
let openStation = null;
// When the views last answered, and since when they do not.
let lastGood = null;
let downSince = null;

const pct = (y) => (y === null || y === undefined ? "–" : (100 * y).toFixed(1) + " %");
const clock = (iso) => {
  const t = Date.parse(str(iso));
  return isNaN(t) ? "" : new Date(t).toLocaleTimeString();
};
// "4008 FS_WRITE_FAILED: FS image: ... (line: Replug and flash again ...)", and the flag when set.
const meaning = (f) =>
  reasonText(Object.assign({ result: "failed" }, f)) +
  (f.cause_class ? ` (${str(f.cause_class)}${f.remedy ? ": " + str(f.remedy) : ""})` : "") +
  (f.flag ? ` · ${str(f.flag)}` : "");

function drawTotals(t) {
  setText("stations-online", `${t.online} / ${t.stations}`);
  setText("total-phones", String(t.today.phones));
  setText("total-passed", String(t.today.passed));
  setText("total-failed", String(t.today.failed));
  setText("total-yield", pct(t.today.yield));
  setText("total-uph", String(t.units_per_hour));
}

// The station cannot save its records and has stopped flashing.
const recordsFailing = (s) => s.records && typeof s.records === "object" && s.records.state === "failing";

// online | stopped (its last heartbeat said so) | offline (its heartbeats ended).
const stationState = (s) => (s.state === "stopped" || s.state === "offline" ? s.state : s.online ? "online" : "offline");

// What the tile says of the station's state beyond the word.
function stateLine(s, state) {
  const age = num(s.heartbeat_age_s);
  if (state === "stopped") return `stopped at ${clock(s.heartbeat_at)}, ${ago(age)} ago`;
  if (state === "offline") return `no heartbeat for ${ago(age)} (last ${clock(s.heartbeat_at)})`;
  return `${s.ports_busy} of ${s.ports_total} ports busy · ${s.units_per_hour} units/h` +
         (s.line_db && s.line_db.waiting ? ` · ${s.line_db.waiting} waiting` : "");
}

function stationTile(s) {
  const state = stationState(s);
  const failures = el("ul", { class: "failures" });
  for (const f of (s.last_failures || []).slice(0, 3))
    failures.append(el("li", {}, `${portName(f.port)} ${meaning(f)}`));
  const tile = el("article", { class: "tile " + state, "data-station": s.station },
    el("h2", {}, el("span", { class: "name", title: s.station }, s.station),
      el("span", { class: "state" }, state)),
    el("div", { class: "since" }, stateLine(s, state)),
    recordsFailing(s) ? el("div", { class: "records" }, str(s.records.text) || "records cannot be saved") : null,
    el("div", { class: "nums" },
      el("div", { class: "pass" }, el("span", { "data-field": "passed" }, s.today.passed), el("small", {}, "passed")),
      el("div", { class: "fail" }, el("span", { "data-field": "failed" }, s.today.failed), el("small", {}, "failed")),
      el("div", {}, el("span", { "data-field": "yield" }, pct(s.today.yield)), el("small", {}, "yield"))),
    failures);
  tile.addEventListener("click", () => openDetail(s.station));
  return tile;
}

// Phones per hour over the last day, passed under failed, with its values.
function drawYield(hours) {
  const chart = document.getElementById("yield-chart");
  chart.replaceChildren();
  const plot = { left: 40, right: 472, top: 10, bottom: 136 };
  const n = hours.length || 1, bw = (plot.right - plot.left) / n, h = plot.bottom - plot.top;
  const most = niceMax(Math.max(1, ...hours.map((x) => x.passed + x.failed)));
  const ticks = [];
  hours.forEach((x, i) => { if (i % 4 === 0) ticks.push([str(x.hour).slice(11, 16), (i + 0.5) / n]); });
  chartAxes(chart, plot, ticks, most, "");
  hours.forEach((x, i) => {
    const total = x.passed + x.failed;
    const height = (h * total) / most;
    const passH = total ? (height * x.passed) / total : 0;
    const y = plot.bottom - height;
    const bar = svg("g", {});
    bar.append(svg("title", {}, `${str(x.hour).slice(11, 16)}: ${x.passed} passed, ${x.failed} failed`));
    bar.append(svg("rect", { x: plot.left + i * bw + 1, y: y + (height - passH), width: bw - 2, height: passH, class: "bar-pass" }));
    bar.append(svg("rect", { x: plot.left + i * bw + 1, y, width: bw - 2, height: height - passH, class: "bar-fail" }));
    chart.append(bar);
  });
  chart.append(svg("text", { x: plot.left + 4, y: plot.top + 2, class: "tick", "dominant-baseline": "hanging" }, "phones / hour"));
}

function drawPareto(rows) {
  const box = document.getElementById("pareto");
  box.replaceChildren();
  if (!rows.length) box.append(el("small", {}, "no failures"));
  const most = Math.max(1, ...rows.map((r) => r.failures));
  for (const r of rows) {
    const name = (r.code !== null ? `${r.code} ${r.label}` : r.label || "unknown") +
      (r.cause_class ? ` [${r.cause_class}]` : "");
    const bar = el("div", {});
    bar.style.width = `${(100 * r.failures) / most}%`;
    box.append(el("div", { class: "bar", title: r.code_text || "" }, el("span", {}, name + (r.code_text ? ": " + r.code_text : "")),
                  bar, el("span", {}, r.failures)));
  }
}

// The line's views went away: the last page stays, under a banner saying since when.
function showDown(e) {
  const why = str(e && e.message) || String(e);
  if (downSince === null) downSince = new Date();
  const what = why.startsWith("line database") ? "line database unreachable" : "fleet server unreachable";
  const banner = document.getElementById("status");
  setText(banner, `${what} since ${downSince.toLocaleTimeString()} (${ago((Date.now() - downSince) / 1000)})` +
                  (lastGood ? ` · showing the page of ${lastGood.toLocaleTimeString()}` : ""));
  banner.title = why;
  banner.hidden = false;
  document.body.classList.add("stale");
}

async function refresh() {
  try {
    const line = await getJson("/api/line");
    drawTotals(line.totals);
    document.getElementById("stations").replaceChildren(...line.stations.map(stationTile));
    drawYield(line.yield);
    drawPareto(line.pareto);
    if (openStation) await drawDetail(openStation);
    lastGood = new Date();
    downSince = null;
    document.getElementById("status").hidden = true;
    document.body.classList.remove("stale");
  } catch (e) {
    showDown(e);
  }
}

// One port of the station view, in the station's own words and colours.
function portTile(p) {
  const v = portView(p);
  const tile = el("div", { class: "port " + v.cls, "data-port": p.port },
    el("div", { class: "head" }, el("b", {}, portName(p.port)), el("span", { class: "port-state" }, v.label)),
    el("div", { class: "word" }, v.word),
    el("div", { class: "stage", title: v.stage }, v.stage));
  if (p.state === "working" || p.state === "resetting") {
    const bar = el("div", {});
    bar.style.width = `${p.state === "working" ? v.fill : 100}%`;
    tile.append(el("div", { class: "progress" }, bar));
  }
  if (v.reason) tile.append(el("div", { class: "why" }, v.reason));
  for (const [label, text] of v.more) tile.append(el("div", { class: "more" }, el("span", {}, label + " "), text));
  if (v.note && !v.more.some(([, text]) => text === v.note)) tile.append(el("div", { class: "note" }, v.note));
  tile.append(el("small", {}, `${p.passes || 0} passed · ${p.failures || 0} failed` + (v.phone ? ` · phone ${v.phone}` : "")));
  return tile;
}

async function drawDetail(name) {
  const s = await getJson("/api/stations/" + encodeURIComponent(name));
  const state = stationState(s);
  setText("detail-title", `${s.station} — ${state}`);
  setText("detail-meta", [recordsFailing(s) && str(s.records.text), stateLine(s, state), s.address,
                          s.package && s.package.path, s.library && s.library.version && "library " + s.library.version,
                          s.line_db && s.line_db.text].filter(Boolean).join(" · "));
  document.getElementById("detail-ports").replaceChildren(...s.ports.filter((p) => p && typeof p === "object").map(portTile));
  const body = document.querySelector("#detail-recent tbody");
  body.replaceChildren(...s.recent.map((r) =>
    el("tr", { class: r.result === "failed" ? "fail" : "" }, el("td", {}, r.ended_at.slice(11, 19)), el("td", {}, r.port),
       el("td", {}, r.phone), el("td", {}, r.unit_id || ""), el("td", {}, r.result), el("td", {}, r.duration_s.toFixed(1)),
       el("td", {}, r.result === "failed" ? meaning(r) : ""))));
}

async function openDetail(name) {
  openStation = name;
  document.getElementById("detail").hidden = false;
  try { await drawDetail(name); } catch (e) { setText("detail-meta", String(e.message || e)); }
}

// A unit's every attempt across the line, from the search box.
async function findUnit(code) {
  const box = document.getElementById("unit");
  const body = document.querySelector("#unit-attempts tbody");
  box.hidden = false;
  body.replaceChildren();
  try {
    const u = await getJson("/api/units/" + encodeURIComponent(code));
    const last = u.last_passed ? "passed" : "failed";
    setText("unit-title", `unit ${u.unit_id}: ${u.count} attempt${u.count === 1 ? "" : "s"}, ${u.passed} passed, ` +
                          `last ${last}${u.attempts.some((a) => a.retire) ? " · RETIRE" : ""}`);
    body.replaceChildren(...u.attempts.map((a) =>
      el("tr", { class: a.result === "failed" ? "fail" : "" }, el("td", {}, a.attempt),
         el("td", {}, a.ended_at.replace("T", " ").slice(0, 19)), el("td", {}, a.station),
         el("td", {}, portName(a.port)),
         el("td", { title: a.package.sha256 || "" }, (a.package.sha256 || "–").slice(0, 12)), el("td", {}, a.result),
         el("td", {}, (a.result === "failed" ? meaning(a) : "") + (a.retire ? " · RETIRE" : "")),
         el("td", {}, a.operator || ""), el("td", {}, a.work_order || ""))));
  } catch (e) {
    setText("unit-title", `unit ${code}: ${e.message || e}`);
  }
}

document.getElementById("unit-search").addEventListener("submit", (e) => {
  e.preventDefault();
  const code = document.getElementById("unit-code").value.trim();
  if (code) findUnit(code);
});

document.getElementById("detail-close").addEventListener("click", () => {
  openStation = null;
  document.getElementById("detail").hidden = true;
});
refresh();
setInterval(refresh, POLL_MS);
