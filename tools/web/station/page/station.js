// The station's operator page: polls /api/state every second and the recent
// phones now and then, draws one tile per port and three small charts of the
// last hour. Every text from the station goes in through textContent. The
// helpers (el, svg, setText, getJson, portView, chartAxes, ...) come from
// /shared/page.js, which the fleet page loads too.
'use strict';

const POLL_MS = 1000;
const RETRY_MS = 2000;
const PHONES_REFRESH_MS = 15000;
const PHONES_LIMIT = 1000;
const HOUR_MS = 3600 * 1000;
const BIN_MS = 5 * 60 * 1000;
// UNITS/H counts the phones that ended in this last stretch, not since the
// station started: a run's first minutes and a finished run read true.
const RATE_WINDOW_MS = 15 * 60 * 1000;
// An opened tile closes by itself after this long.
const DETAIL_MS = 60 * 1000;
const TOP_CODES = 5;

const page = {
  tiles: new Map(),   // port -> tile elements
  ports: new Map(),   // port -> its last state, for the opened tile
  portsKey: '',
  startedAt: null,
  phonesSeen: -1,
  phonesAt: 0,
  phones: [],
  now: Date.now(),
  open: null,         // the port whose tile is opened
  openedAt: 0,
};

function $(id) { return document.getElementById(id); }

function makeTile(port) {
  const t = { root: el('section', 'tile idle') };
  t.root.dataset.port = String(port);
  t.port = el('span', 'port', portName(port));
  t.state = el('span', 'state', 'idle');
  const head = el('div', 'head', t.port, t.state);
  t.word = el('div', 'word', 'IDLE');
  t.stage = el('div', 'stage', '');
  t.reason = el('div', 'reason', '');
  t.note = el('div', 'note', '');
  t.fill = el('div', 'fill');
  t.bar = el('div', 'bar', t.fill);
  t.passes = el('span', 'passes', '✔ 0');
  t.failures = el('span', 'failures', '✘ 0');
  t.last = el('span', 'last', '');
  const foot = el('div', 'foot', t.passes, t.failures, t.last);
  t.root.append(head, t.word, t.stage, t.reason, t.note, foot, t.bar);
  t.root.addEventListener('click', () => toggleDetail(port));
  return t;
}

// The opened tile: everything the tile cuts short, in full, in a box laid
// over the tile (and its neighbours where it needs the room). The tiles
// underneath keep their boxes.
function renderDetail(p) {
  const v = portView(p);
  const lines = [el('h2', '', portName(p.port) + ' ' + v.word + (v.phone ? ' · phone ' + v.phone : ''))];
  if (v.stage) lines.push(el('p', 'd-stage', v.stage));
  if (v.reason) lines.push(el('p', 'd-reason', el('b', '', 'reason '), v.reason));
  for (const [label, text] of v.more) lines.push(el('p', 'd-' + label.replace(/\W+/g, '-'), el('b', '', label + ' '), text));
  if (v.note && !v.more.some(([, text]) => text === v.note)) lines.push(el('p', 'd-note', v.note));
  const unit = unitText(p);
  if (unit) lines.push(el('p', 'd-unit', unit));
  lines.push(el('p', 'muted', 'touch to close'));
  const box = $('detail');
  box.replaceChildren(...lines);
  box.dataset.port = String(p.port);
  box.hidden = false;
  // Over the tile, at least a third of the window wide, inside the window.
  const r = page.tiles.get(p.port).root.getBoundingClientRect();
  const w = Math.min(innerWidth - 16, Math.max(r.width, innerWidth / 3));
  box.style.width = w + 'px';
  box.style.maxHeight = innerHeight - 16 + 'px';
  const h = box.offsetHeight;
  box.style.left = Math.max(8, Math.min(r.left, innerWidth - 8 - w)) + 'px';
  box.style.top = Math.max(8, Math.min(r.top, innerHeight - 8 - h)) + 'px';
}

function renderDetails() {
  if (page.open !== null && Date.now() - page.openedAt > DETAIL_MS) page.open = null;
  for (const [port, t] of page.tiles) t.root.classList.toggle('open', port === page.open);
  if (page.open !== null && page.ports.has(page.open)) {
    renderDetail(page.ports.get(page.open));
  } else {
    page.open = null;
    $('detail').hidden = true;
  }
}

function toggleDetail(port) {
  page.open = page.open === port ? null : port;
  page.openedAt = Date.now();
  renderDetails();
}

// --scan: the unit on the tile (the slot's, else its last phone's).
function unitText(p) {
  const last = p.last && typeof p.last === 'object' ? p.last : null;
  const unit = p.unit_id ? str(p.unit_id) : last && last.unit_id ? str(last.unit_id) : '';
  return unit ? 'unit ' + unit + (last && last.retire && !p.unit_id ? ' · RETIRE' : '') : '';
}

function gridShape(n) {
  const cols = n <= 4 ? Math.max(n, 1) : n <= 6 ? 3 : n <= 9 ? 3 : 4;
  return { cols, rows: Math.max(1, Math.ceil(n / cols)) };
}

function renderTiles(ports, next) {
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
    const shape = gridShape(ports.length);
    document.documentElement.style.setProperty('--cols', String(shape.cols));
    document.documentElement.style.setProperty('--rows', String(shape.rows));
  }
  page.ports.clear();
  for (const p of ports) {
    page.ports.set(p.port, p);
    const t = page.tiles.get(p.port);
    const v = portView(p);
    const cls = 'tile ' + v.cls + (p.scan === true ? ' scan' : '') + (page.open === p.port ? ' open' : '');
    if (t.root.className !== cls) t.root.className = cls;
    t.root.dataset.state = str(p.state);
    setText(t.state, v.label);
    setText(t.word, v.word);
    // A waiting port's device goes on the free reason row, so that a long
    // path or bridge port stays whole on a small screen.
    let stage = v.stage;
    let second = v.reason;
    const on = second ? null : /^(Waiting for phone) (on .+)$/.exec(stage);
    if (on) [, stage, second] = on;
    setText(t.stage, stage);
    setText(t.reason, second);
    // A slot waiting for its unit says so in the note's place.
    const scan = p.scan === true ? (next === p.port ? 'scan unit ◀ next' : 'scan unit') : '';
    setText(t.note, scan || v.note);
    t.note.classList.toggle('scan-note', scan !== '');
    // The cut texts in full for a pointer resting on them.
    t.reason.title = second;
    t.note.title = scan || v.note;
    // The countdown's bar shrinks from the longest count seen in this reset.
    let fill = v.fill;
    if (v.countdown !== null) {
      t.countdownMax = Math.max(t.countdownMax || 0, v.countdown);
      fill = t.countdownMax > 0 ? (100 * v.countdown) / t.countdownMax : 0;
    } else {
      t.countdownMax = 0;
    }
    t.fill.style.width = fill + '%';
    setText(t.passes, '✔ ' + (num(p.passes) || 0));
    setText(t.failures, '✘ ' + (num(p.failures) || 0));
    const unit = unitText(p);
    setText(t.last, [v.phone ? 'phone ' + v.phone : '', unit].filter(Boolean).join(' · '));
  }
  renderDetails();
}

// Phones per hour at the pace of the last RATE_WINDOW_MS.
function windowRate() {
  const from = page.now - RATE_WINDOW_MS;
  let n = 0;
  for (const r of page.phones) {
    const at = Date.parse(str(r.ended_at));
    if (!isNaN(at) && at > from && at <= page.now + 60000) n++;
  }
  return (n * HOUR_MS) / RATE_WINDOW_MS;
}

function renderTotals(s) {
  const t = s.totals || {};
  setText($('t-phones'), String(num(t.phones) || 0));
  setText($('t-passed'), String(num(t.passed) || 0));
  setText($('t-failed'), String(num(t.failed) || 0));
  const y = num(t.yield);
  setText($('t-yield'), y === null ? '–' : (100 * y).toFixed(1) + '%');
  const uph = windowRate();
  setText($('t-uph'), uph < 10 ? uph.toFixed(1) : String(Math.round(uph)));
  setText($('station-name'), str(s.station) || 'ZKM410 station');
  document.title = (str(s.station) || 'ZKM410') + ' station';
  const pkg = s.package || {};
  const lib = s.library || {};
  let line = pkg.path ? 'package ' + str(pkg.path) : '';
  if (pkg.sha256) line += ' (' + str(pkg.sha256).slice(0, 12) + ')';
  if (lib.version) line += (line ? ' · ' : '') + 'library ' + str(lib.version);
  if (s.operator) line += ' · operator ' + str(s.operator);
  if (s.work_order) line += ' · work order ' + str(s.work_order);
  setText($('package'), line);
  const records = s.records;
  const recordsBanner = $('records');
  if (records && typeof records === 'object' && records.state === 'failing') {
    setText(recordsBanner, str(records.text) || 'records cannot be saved');
    recordsBanner.hidden = false;
  } else {
    recordsBanner.hidden = true;
  }
  const db = s.line_db;
  const banner = $('line-db');
  if (db && typeof db === 'object' && db.state !== 'connected' && db.state !== 'off') {
    setText(banner, str(db.text) || 'line database: ' + str(db.state));
    banner.hidden = false;
  } else {
    banner.hidden = true;
  }
}

// LIVE while the ports work, FINISHED once the run has served its phones
// (the station holds the page up), OFFLINE when the station does not answer.
function setLink(state, why) {
  const link = $('link');
  const cls = 'link ' + state;
  if (link.className !== cls) link.className = cls;
  setText(link, state === 'online' ? 'live' : state);
  const online = state !== 'offline';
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

// A chart drawn in the pixels it has, so that its type stays at its size
// whatever the window: the viewBox is the box's own size.
let PLOT = { left: 34, right: 352, top: 8, bottom: 102, w: 360, h: 120 };

function chartBox(id) {
  const box = $(id);
  box.replaceChildren();
  const w = Math.max(120, Math.round(box.clientWidth || 360));
  const h = Math.max(60, Math.round(box.clientHeight || 120));
  box.setAttribute('viewBox', '0 0 ' + w + ' ' + h);
  PLOT = { left: 34, right: w - 8, top: 8, bottom: h - 15, w, h };
  return box;
}

function emptyChart(box, text) {
  box.append(svg('text', { x: PLOT.w / 2, y: PLOT.h / 2, 'text-anchor': 'middle', class: 'empty' }, text));
}

const HOUR_TICKS = [['-60 min', 0], ['-45', 0.25], ['-30', 0.5], ['-15', 0.75], ['now', 1]];

function xOf(at) {
  const f = (at - (page.now - HOUR_MS)) / HOUR_MS;
  return PLOT.left + Math.max(0, Math.min(1, f)) * (PLOT.right - PLOT.left);
}

function drawDurations(items) {
  const box = chartBox('c-durations');
  if (items.length === 0) return emptyChart(box, 'no phones in the last hour');
  const max = niceMax(Math.max(...items.map(i => num(i.r.duration_s) || 0)));
  chartAxes(box, PLOT, HOUR_TICKS, max, ' s');
  for (const { at, r } of items) {
    const d = num(r.duration_s) || 0;
    const y = PLOT.bottom - (d / max) * (PLOT.bottom - PLOT.top);
    box.append(svg('circle', { cx: xOf(at).toFixed(1), cy: y.toFixed(1), r: 2.6,
      class: r.result === 'passed' ? 'dot-passed' : 'dot-failed' }));
  }
}

function drawResults(items) {
  const box = chartBox('c-results');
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
  chartAxes(box, PLOT, HOUR_TICKS, max, '');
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
  const box = chartBox('c-codes');
  const counts = new Map();
  for (const { r } of items) {
    if (r.result !== 'failed') continue;
    // Without a code the failing stage is the best grouping there is.
    const label = num(r.code) !== null ? reasonText(r) : 'code unknown' + (r.stage ? ' at ' + str(r.stage) : '');
    counts.set(label, (counts.get(label) || 0) + 1);
  }
  if (counts.size === 0) return emptyChart(box, 'no failures in the last hour');
  const top = [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, TOP_CODES);
  const max = top[0][1];
  const rowH = (PLOT.h - 4) / TOP_CODES;
  // The label is cut (with its ellipsis) to what the row holds at 11 px type.
  const fits = Math.max(8, Math.floor((PLOT.w - 50) / 6.6));
  top.forEach(([label, n], i) => {
    const y = 3 + i * rowH;
    const w = Math.max(2, (n / max) * (PLOT.w - 44));
    box.append(svg('rect', { x: 4, y, width: w, height: rowH - 3, rx: 2, class: 'code-bar', opacity: 0.55 }));
    const shown = label.length > fits ? label.slice(0, fits - 1) + '…' : label;
    const base = y + rowH / 2 + 2;
    const text = svg('text', { x: 8, y: base, class: 'code-label' }, shown);
    text.append(svg('title', {}, label));
    box.append(text);
    box.append(svg('text', { x: PLOT.w - 4, y: base, 'text-anchor': 'end', class: 'code-label' }, String(n)));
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
    setText($('t-uph'), (r => (r < 10 ? r.toFixed(1) : String(Math.round(r))))(windowRate()));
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
    setLink(s.run === 'finished' ? 'finished' : 'online');
    const now = Date.parse(str(s.now));
    page.now = isNaN(now) ? Date.now() : now;
    if (s.started_at !== page.startedAt) {
      // A new station process (or the first answer): start the charts afresh.
      page.startedAt = s.started_at;
      page.phonesSeen = -1;
    }
    renderTotals(s);
    renderTiles(Array.isArray(s.ports) ? s.ports.filter(p => p && Number.isInteger(p.port)) : [],
      s.scan && Number.isInteger(s.scan.next) ? s.scan.next : null);
    const phones = num((s.totals || {}).phones);
    if (phones !== page.phonesSeen || Date.now() - page.phonesAt > PHONES_REFRESH_MS) {
      page.phonesSeen = phones;
      refreshPhones();
    }
    setText($('foot'), 'updated ' + new Date().toLocaleTimeString() +
      (s.started_at ? ' · station up since ' + new Date(Date.parse(str(s.started_at))).toLocaleString() : '') +
      ' · touch a tile for the whole reason');
  } catch (e) {
    setLink('offline', e && e.name === 'AbortError' ? 'no answer' : '');
    delay = RETRY_MS;
  }
  setTimeout(poll, delay);
}

document.addEventListener('DOMContentLoaded', () => {
  // A touch on the opened box closes it too.
  $('detail').addEventListener('click', () => toggleDetail(page.open));
  addEventListener('resize', () => { renderDetails(); drawCharts(); });
  drawCharts();
  poll();
});
