// The station's operator page: polls /api/state every second and the recent
// phones now and then, draws one tile per port and three small charts of the
// last hour. Every text from the station goes in through textContent.
'use strict';

const POLL_MS = 1000;
const RETRY_MS = 2000;
const FETCH_TIMEOUT_MS = 3000;
const PHONES_REFRESH_MS = 15000;
const PHONES_LIMIT = 1000;
const HOUR_MS = 3600 * 1000;
const BIN_MS = 5 * 60 * 1000;
const TOP_CODES = 5;
const SVG_NS = 'http://www.w3.org/2000/svg';

const page = {
  tiles: new Map(),   // port -> tile elements
  portsKey: '',
  startedAt: null,
  phonesSeen: -1,
  phonesAt: 0,
  phones: [],
  now: Date.now(),
};

function $(id) { return document.getElementById(id); }
function str(v) { return v === null || v === undefined ? '' : String(v); }
function num(v) { return typeof v === 'number' && isFinite(v) ? v : null; }

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}

function setText(e, text) {
  if (e.textContent !== text) e.textContent = text;
}

async function getJson(url) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), FETCH_TIMEOUT_MS);
  try {
    const res = await fetch(url, { cache: 'no-store', signal: abort.signal });
    if (!res.ok) throw new Error(url + ': HTTP ' + res.status);
    return await res.json();
  } finally {
    clearTimeout(timer);
  }
}

// "3055 kOutOfReservedBlocks: FS image writer: out of reserved blocks"
function codeLine(last) {
  if (!last) return '';
  const code = num(last.code);
  let text = code === null ? 'code unknown' : String(code);
  if (last.code_name) text += ' ' + str(last.code_name);
  if (last.code_text) text += ': ' + str(last.code_text);
  return text;
}

function seconds(v) {
  const s = num(v);
  if (s === null) return '';
  return s < 100 ? s.toFixed(1) + ' s' : Math.round(s) + ' s';
}

function makeTile(port) {
  const t = { root: el('section', 'tile idle') };
  t.root.dataset.port = String(port);
  const head = el('div', 'head');
  t.port = el('span', 'port', 'P' + String(port).padStart(2, '0'));
  t.state = el('span', 'state', 'idle');
  head.append(t.port, t.state);
  t.word = el('div', 'word', 'IDLE');
  t.stage = el('div', 'stage', '');
  t.reason = el('div', 'reason', '');
  t.bar = el('div', 'bar');
  t.fill = el('div', 'fill');
  t.bar.append(t.fill);
  const foot = el('div', 'foot');
  t.passes = el('span', 'passes', '✔ 0');
  t.failures = el('span', 'failures', '✘ 0');
  t.last = el('span', 'last', '');
  foot.append(t.passes, t.failures, t.last);
  t.root.append(head, t.word, t.stage, t.reason, t.bar, foot);
  return t;
}

// What a tile shows for one port's state.
function tileView(p) {
  const last = p.last && typeof p.last === 'object' ? p.last : null;
  const v = { cls: str(p.state) || 'idle', label: str(p.state) || 'idle', word: '', stage: '', reason: '', fill: 0 };
  switch (p.state) {
    case 'working': {
      const pct = Math.max(0, Math.min(100, num(p.progress) || 0));
      v.word = Math.round(pct) + '%';
      v.stage = str(p.stage);
      v.fill = pct;
      break;
    }
    case 'resetting': {
      const left = num(p.countdown_s);
      v.word = left === null ? 'RESET' : Math.ceil(left) + ' s';
      v.stage = 'Phone resetting';
      v.countdown = left;
      break;
    }
    case 'passed':
      v.word = 'PASSED';
      v.stage = last ? 'in ' + seconds(last.duration_s) : '';
      break;
    case 'failed':
      v.word = 'FAILED';
      v.stage = last && last.stage ? 'at ' + str(last.stage) : '';
      v.reason = codeLine(last);
      break;
    case 'waiting':
    case 'stopped':
      // The last phone's result stays on the tile until the next phone
      // starts: the operator reads it while swapping phones.
      if (last && (last.result === 'passed' || last.result === 'failed')) {
        v.cls = last.result + ' ' + p.state;
        v.word = last.result === 'passed' ? 'PASSED' : 'FAILED';
        v.stage = last.result === 'failed' && last.stage ? 'at ' + str(last.stage) : 'in ' + seconds(last.duration_s);
        if (last.result === 'failed') v.reason = codeLine(last);
      } else {
        v.word = p.state === 'waiting' ? 'WAITING' : 'STOPPED';
        v.stage = str(p.stage);
      }
      break;
    default:
      v.cls = 'idle';
      v.word = 'IDLE';
      v.stage = str(p.stage);
  }
  // A port that has served all its phones keeps its last result.
  if ((p.state === 'passed' || p.state === 'failed') && p.stage === 'Done') v.label = 'port done';
  return v;
}

function renderTiles(ports) {
  const key = ports.map(p => p.port).join(',');
  const box = $('tiles');
  if (key !== page.portsKey) {
    page.portsKey = key;
    page.tiles.clear();
    box.replaceChildren();
    for (const p of ports) {
      const t = makeTile(p.port);
      page.tiles.set(p.port, t);
      box.append(t.root);
    }
    const n = ports.length;
    document.documentElement.style.setProperty('--cols', String(n <= 4 ? Math.max(n, 1) : n <= 6 ? 3 : 4));
  }
  for (const p of ports) {
    const t = page.tiles.get(p.port);
    const v = tileView(p);
    const cls = 'tile ' + v.cls;
    if (t.root.className !== cls) t.root.className = cls;
    t.root.dataset.state = str(p.state);
    setText(t.state, v.label);
    setText(t.word, v.word);
    setText(t.stage, v.stage);
    setText(t.reason, v.reason);
    // The countdown's bar shrinks from the longest count seen in this reset.
    if (v.countdown !== undefined && v.countdown !== null) {
      t.countdownMax = Math.max(t.countdownMax || 0, v.countdown);
      v.fill = t.countdownMax > 0 ? (100 * v.countdown) / t.countdownMax : 0;
    } else {
      t.countdownMax = 0;
    }
    t.fill.style.width = v.fill + '%';
    setText(t.passes, '✔ ' + (num(p.passes) || 0));
    setText(t.failures, '✘ ' + (num(p.failures) || 0));
    const phone = num(p.phone);
    setText(t.last, phone ? 'phone ' + phone : '');
  }
}

function renderTotals(s) {
  const t = s.totals || {};
  setText($('t-phones'), String(num(t.phones) || 0));
  setText($('t-passed'), String(num(t.passed) || 0));
  setText($('t-failed'), String(num(t.failed) || 0));
  const y = num(t.yield);
  setText($('t-yield'), y === null ? '–' : (100 * y).toFixed(1) + '%');
  const uph = num(t.units_per_hour);
  setText($('t-uph'), uph === null ? '–' : uph < 10 ? uph.toFixed(1) : String(Math.round(uph)));
  setText($('station-name'), str(s.station) || 'ZKM410 station');
  document.title = (str(s.station) || 'ZKM410') + ' station';
  const pkg = s.package || {};
  const lib = s.library || {};
  let line = pkg.path ? 'package ' + str(pkg.path) : '';
  if (pkg.sha256) line += ' (' + str(pkg.sha256).slice(0, 12) + ')';
  if (lib.version) line += (line ? ' · ' : '') + 'library ' + str(lib.version);
  setText($('package'), line);
  const db = s.line_db;
  const banner = $('line-db');
  if (db && typeof db === 'object' && db.state !== 'connected' && db.state !== 'off') {
    setText(banner, str(db.text) || 'line database: ' + str(db.state));
    banner.hidden = false;
  } else {
    banner.hidden = true;
  }
}

function setOnline(online, why) {
  const link = $('link');
  link.className = 'link ' + (online ? 'online' : 'offline');
  setText(link, online ? 'live' : 'offline');
  $('offline').hidden = online;
  if (!online) setText($('offline'), 'station offline: retrying' + (why ? ' (' + why + ')' : ''));
  document.body.classList.toggle('is-offline', !online);
}

// ---- charts of the last hour ----

function recentPhones() {
  const from = page.now - HOUR_MS;
  const out = [];
  for (const r of page.phones) {
    const at = Date.parse(str(r.ended_at));
    if (!isNaN(at) && at >= from && at <= page.now + 60000) out.push({ at, r });
  }
  return out;
}

function emptyChart(box, text) {
  box.append(svg('text', { x: 180, y: 62, 'text-anchor': 'middle', class: 'empty' }, text));
}

function niceMax(v) {
  if (v <= 0) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

const PLOT = { left: 34, right: 352, top: 8, bottom: 100 };

function timeAxis(box) {
  box.append(svg('line', { x1: PLOT.left, y1: PLOT.bottom, x2: PLOT.right, y2: PLOT.bottom, class: 'axis' }));
  for (const [label, f] of [['-60 min', 0], ['-30', 0.5], ['now', 1]]) {
    const x = PLOT.left + f * (PLOT.right - PLOT.left);
    box.append(svg('text', { x, y: 114, 'text-anchor': f === 0 ? 'start' : f === 1 ? 'end' : 'middle' }, label));
  }
}

function valueAxis(box, max, unit) {
  box.append(svg('line', { x1: PLOT.left, y1: PLOT.top, x2: PLOT.left, y2: PLOT.bottom, class: 'axis' }));
  box.append(svg('text', { x: PLOT.left - 4, y: PLOT.top + 8, 'text-anchor': 'end' }, String(max) + unit));
  box.append(svg('text', { x: PLOT.left - 4, y: PLOT.bottom, 'text-anchor': 'end' }, '0'));
}

function xOf(at) {
  const f = (at - (page.now - HOUR_MS)) / HOUR_MS;
  return PLOT.left + Math.max(0, Math.min(1, f)) * (PLOT.right - PLOT.left);
}

function drawDurations(items) {
  const box = $('c-durations');
  box.replaceChildren();
  if (items.length === 0) return emptyChart(box, 'no phones in the last hour');
  const max = niceMax(Math.max(...items.map(i => num(i.r.duration_s) || 0)));
  timeAxis(box);
  valueAxis(box, max, ' s');
  for (const { at, r } of items) {
    const d = num(r.duration_s) || 0;
    const y = PLOT.bottom - (d / max) * (PLOT.bottom - PLOT.top);
    box.append(svg('circle', { cx: xOf(at).toFixed(1), cy: y.toFixed(1), r: 2.6,
      class: r.result === 'passed' ? 'dot-passed' : 'dot-failed' }));
  }
}

function drawResults(items) {
  const box = $('c-results');
  box.replaceChildren();
  if (items.length === 0) return emptyChart(box, 'no phones in the last hour');
  const bins = HOUR_MS / BIN_MS;
  const passed = new Array(bins).fill(0);
  const failed = new Array(bins).fill(0);
  const from = page.now - HOUR_MS;
  for (const { at, r } of items) {
    const b = Math.max(0, Math.min(bins - 1, Math.floor((at - from) / BIN_MS)));
    if (r.result === 'passed') passed[b]++; else failed[b]++;
  }
  const max = niceMax(Math.max(...passed.map((p, i) => p + failed[i])));
  timeAxis(box);
  valueAxis(box, max, '');
  const w = (PLOT.right - PLOT.left) / bins;
  const h = PLOT.bottom - PLOT.top;
  for (let i = 0; i < bins; i++) {
    const x = PLOT.left + i * w + 2;
    const hp = (passed[i] / max) * h;
    const hf = (failed[i] / max) * h;
    if (hp > 0) box.append(svg('rect', { x, y: PLOT.bottom - hp, width: w - 4, height: hp, class: 'bar-passed' }));
    if (hf > 0) box.append(svg('rect', { x, y: PLOT.bottom - hp - hf, width: w - 4, height: hf, class: 'bar-failed' }));
  }
}

function drawCodes(items) {
  const box = $('c-codes');
  box.replaceChildren();
  const counts = new Map();
  for (const { r } of items) {
    if (r.result !== 'failed') continue;
    // Without a code the failing stage is the best grouping there is.
    const label = num(r.code) !== null ? codeLine(r) : 'code unknown' + (r.stage ? ' at ' + str(r.stage) : '');
    counts.set(label, (counts.get(label) || 0) + 1);
  }
  if (counts.size === 0) return emptyChart(box, 'no failures in the last hour');
  const top = [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, TOP_CODES);
  const max = top[0][1];
  const rowH = 116 / TOP_CODES;
  top.forEach(([label, n], i) => {
    const y = 4 + i * rowH;
    const w = Math.max(2, (n / max) * 300);
    box.append(svg('rect', { x: 4, y, width: w, height: rowH - 5, rx: 2, class: 'code-bar', opacity: 0.55 }));
    const shown = label.length > 52 ? label.slice(0, 51) + '…' : label;
    box.append(svg('text', { x: 8, y: y + rowH - 10, class: 'code-label' }, shown));
    box.append(svg('text', { x: 354, y: y + rowH - 10, 'text-anchor': 'end', class: 'code-label' }, String(n)));
  });
}

function drawCharts() {
  const items = recentPhones();
  drawDurations(items);
  drawResults(items);
  drawCodes(items);
}

async function refreshPhones() {
  try {
    const rows = await getJson('/api/phones?limit=' + PHONES_LIMIT);
    page.phones = Array.isArray(rows) ? rows : [];
    page.phonesAt = Date.now();
    drawCharts();
  } catch (e) {
    // The state poll reports the station offline; the charts keep their data.
  }
}

// ---- the poll loop ----

async function poll() {
  let delay = POLL_MS;
  try {
    const s = await getJson('/api/state');
    setOnline(true);
    const now = Date.parse(str(s.now));
    page.now = isNaN(now) ? Date.now() : now;
    if (s.started_at !== page.startedAt) {
      // A new station process (or the first answer): start the charts afresh.
      page.startedAt = s.started_at;
      page.phonesSeen = -1;
    }
    renderTotals(s);
    renderTiles(Array.isArray(s.ports) ? s.ports.filter(p => p && Number.isInteger(p.port)) : []);
    const phones = num((s.totals || {}).phones);
    if (phones !== page.phonesSeen || Date.now() - page.phonesAt > PHONES_REFRESH_MS) {
      page.phonesSeen = phones;
      refreshPhones();
    }
    setText($('foot'), 'updated ' + new Date().toLocaleTimeString() +
      (s.started_at ? ' · station up since ' + new Date(Date.parse(str(s.started_at))).toLocaleString() : ''));
  } catch (e) {
    setOnline(false, e && e.name === 'AbortError' ? 'no answer' : '');
    delay = RETRY_MS;
  }
  setTimeout(poll, delay);
}

document.addEventListener('DOMContentLoaded', () => {
  drawCharts();
  poll();
});
