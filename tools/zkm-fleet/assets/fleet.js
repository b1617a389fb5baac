// The fleet page: polls the line's JSON views and draws them. Every value
// from the database goes in as text, never as markup.
"use strict";

const POLL_MS = 2000;
let openStation = null;

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

function svg(tag, attrs) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
}

const pct = (y) => (y === null || y === undefined ? "–" : (100 * y).toFixed(1) + " %");
const meaning = (f) =>
  f.code !== null && f.code !== undefined
    ? `${f.code} ${f.code_name || ""}: ${f.code_text || f.detail || ""}`
    : `${f.failure || "failed"}${f.detail ? ": " + f.detail : ""}`;

function setText(id, text) { document.getElementById(id).textContent = text; }

function drawTotals(t) {
  setText("stations-online", `${t.online} / ${t.stations}`);
  setText("total-phones", t.today.phones);
  setText("total-passed", t.today.passed);
  setText("total-failed", t.today.failed);
  setText("total-yield", pct(t.today.yield));
  setText("total-uph", t.units_per_hour);
}

function stationTile(s) {
  const failures = el("ul", { class: "failures" });
  for (const f of (s.last_failures || []).slice(0, 3))
    failures.append(el("li", {}, `P${String(f.port).padStart(2, "0")} ${meaning(f)}`));
  const tile = el("article", { class: "tile " + (s.online ? "online" : "offline"), "data-station": s.station },
    el("h2", {}, el("span", { class: "name" }, s.station), el("span", { class: "state" }, s.online ? "online" : "offline")),
    el("small", {}, `${s.ports_busy} of ${s.ports_total} ports busy · ${s.units_per_hour} units/h` +
                    (s.line_db && s.line_db.waiting ? ` · ${s.line_db.waiting} waiting` : "")),
    el("div", { class: "nums" },
      el("div", { class: "pass" }, el("span", { "data-field": "passed" }, s.today.passed), el("small", {}, "passed")),
      el("div", { class: "fail" }, el("span", { "data-field": "failed" }, s.today.failed), el("small", {}, "failed")),
      el("div", {}, el("span", { "data-field": "yield" }, pct(s.today.yield)), el("small", {}, "yield"))),
    failures);
  tile.addEventListener("click", () => openDetail(s.station));
  return tile;
}

function drawYield(hours) {
  const chart = document.getElementById("yield-chart");
  chart.replaceChildren();
  const w = 480, h = 160, top = 8, bottom = 20, n = hours.length || 1, bw = w / n;
  const most = Math.max(1, ...hours.map((x) => x.passed + x.failed));
  hours.forEach((x, i) => {
    const total = x.passed + x.failed;
    const height = ((h - top - bottom) * total) / most;
    const passH = total ? (height * x.passed) / total : 0;
    const y = h - bottom - height;
    chart.append(svg("rect", { x: i * bw + 1, y: y + (height - passH), width: bw - 2, height: passH, fill: "#2fb36d" }));
    chart.append(svg("rect", { x: i * bw + 1, y, width: bw - 2, height: height - passH, fill: "#e0483e" }));
    if (i % 4 === 0) {
      const label = svg("text", { x: i * bw + 1, y: h - 6 });
      label.textContent = x.hour.slice(11, 16);
      chart.append(label);
    }
  });
}

function drawPareto(rows) {
  const box = document.getElementById("pareto");
  box.replaceChildren();
  if (!rows.length) box.append(el("small", {}, "no failures"));
  const most = Math.max(1, ...rows.map((r) => r.failures));
  for (const r of rows) {
    const name = r.code !== null ? `${r.code} ${r.label}` : r.label || "unknown";
    const bar = el("div", {});
    bar.style.width = `${(100 * r.failures) / most}%`;
    box.append(el("div", { class: "bar", title: r.code_text || "" }, el("span", {}, name + (r.code_text ? ": " + r.code_text : "")),
                  bar, el("span", {}, r.failures)));
  }
}

async function getJson(url) {
  const res = await fetch(url, { cache: "no-store" });
  const body = await res.json();
  if (!res.ok) throw new Error(body.error || res.statusText);
  return body;
}

async function refresh() {
  try {
    const line = await getJson("/api/line");
    drawTotals(line.totals);
    document.getElementById("stations").replaceChildren(...line.stations.map(stationTile));
    drawYield(line.yield);
    drawPareto(line.pareto);
    setText("status", "");
    if (openStation) await drawDetail(openStation);
  } catch (e) {
    setText("status", String(e.message || e));
  }
}

function portTile(p) {
  const tile = el("div", { class: "port " + p.state, "data-port": p.port },
    el("b", {}, `P${String(p.port).padStart(2, "0")}`), " ", el("span", { class: "port-state" }, p.state),
    el("div", {}, p.stage || ""));
  if (p.state === "working") {
    const bar = el("div", {});
    bar.style.width = `${Math.max(0, Math.min(100, p.progress || 0))}%`;
    tile.append(el("div", { class: "progress" }, bar));
  }
  if (p.last && p.last.result === "failed") tile.append(el("div", { class: "why" }, meaning(p.last)));
  tile.append(el("small", {}, `${p.passes || 0} passed · ${p.failures || 0} failed`));
  return tile;
}

async function drawDetail(name) {
  const s = await getJson("/api/stations/" + encodeURIComponent(name));
  setText("detail-title", `${s.station} — ${s.online ? "online" : "offline"}`);
  setText("detail-meta", [s.address, s.package && s.package.path, s.library && s.library.version && "library " + s.library.version,
                          `heartbeat ${s.heartbeat_age_s.toFixed(0)} s ago`, s.line_db && s.line_db.text].filter(Boolean).join(" · "));
  document.getElementById("detail-ports").replaceChildren(...s.ports.map(portTile));
  const body = document.querySelector("#detail-recent tbody");
  body.replaceChildren(...s.recent.map((r) =>
    el("tr", { class: r.result === "failed" ? "fail" : "" }, el("td", {}, r.ended_at.slice(11, 19)), el("td", {}, r.port),
       el("td", {}, r.phone), el("td", {}, r.result), el("td", {}, r.duration_s.toFixed(1)),
       el("td", {}, r.result === "failed" ? meaning(r) : ""))));
}

async function openDetail(name) {
  openStation = name;
  document.getElementById("detail").hidden = false;
  try { await drawDetail(name); } catch (e) { setText("detail-meta", String(e.message || e)); }
}

document.getElementById("detail-close").addEventListener("click", () => {
  openStation = null;
  document.getElementById("detail").hidden = true;
});
refresh();
setInterval(refresh, POLL_MS);
