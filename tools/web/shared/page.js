// Helpers both pages share (the station's operator page and the line's fleet
// page): elements built from text only, JSON fetched with a time bound, a
// port's state put in the words the station uses, and chart axes. Loaded
// before the page's own script as /shared/page.js.
'use strict';

const SVG_NS = 'http://www.w3.org/2000/svg';

function str(v) { return v === null || v === undefined ? '' : String(v); }
function num(v) { return typeof v === 'number' && isFinite(v) ? v : null; }

// el('div', 'word', 'IDLE') or el('td', {title: x}, child, 'text', ...): the
// second argument is the class or the attributes; children are nodes or
// text (null, undefined and false are left out). Never parses markup.
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  if (typeof attrs === 'string') {
    if (attrs) e.className = attrs;
  } else {
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined) continue;
      if (k === 'class') e.className = String(v);
      else e.setAttribute(k, String(v));
    }
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}

// Sets a text only when it changed, so that nothing redraws for nothing.
function setText(e, text) {
  if (typeof e === 'string') e = document.getElementById(e);
  if (e && e.textContent !== text) e.textContent = text;
}

// A JSON document, or an Error naming the URL (and the server's own error text).
async function getJson(url, timeoutMs = 3000) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    const res = await fetch(url, { cache: 'no-store', signal: abort.signal });
    let body = null;
    try { body = await res.json(); } catch (e) { if (res.ok) throw e; }
    if (!res.ok) throw new Error(str(body && body.error) || url + ': HTTP ' + res.status);
    return body;
  } finally {
    clearTimeout(timer);
  }
}

const portName = (n) => 'P' + String(n).padStart(2, '0');

function seconds(v) {
  const s = num(v);
  if (s === null) return '';
  return s < 100 ? s.toFixed(1) + ' s' : Math.round(s) + ' s';
}

// "45 s", "12 min", "3 h 05 min", "2 d 4 h" since a moment.
function ago(s) {
  s = Math.max(0, Math.floor(num(s) || 0));
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min';
  if (s < 86400) return Math.floor(s / 3600) + ' h ' + String(Math.floor((s % 3600) / 60)).padStart(2, '0') + ' min';
  return Math.floor(s / 86400) + ' d ' + Math.floor((s % 86400) / 3600) + ' h';
}

// "3055 FS_OUT_OF_RESERVE: FS image: out of reserved blocks: ..."; without a
// code what the station said of the failure.
function reasonText(r) {
  if (!r) return '';
  const code = num(r.code);
  if (code === null) {
    const why = str(r.failure) || (r.result === 'failed' ? 'code unknown' : '');
    const detail = str(r.code_text) || str(r.detail);
    return why + (why && detail ? ': ' : '') + detail;
  }
  let text = String(code);
  if (r.code_name) text += ' ' + str(r.code_name);
  const detail = str(r.code_text) || str(r.detail);
  if (detail) text += ': ' + detail;
  return text;
}

// What a port's tile shows, in the station's words, for both pages:
//   cls    the tile's state classes ("failed waiting": a failed result waiting for the next phone)
//   label  the small state word, word the big one, stage the line under it
//   reason the failure (cut on the tile, whole when opened); note the port's own trouble
//   fill   the bar's percent; phone the phone the shown result or work belongs to
//   more   [label, text] pairs for the opened tile (class, remedy, detail, ...)
function portView(p) {
  const last = p.last && typeof p.last === 'object' ? p.last : null;
  const state = str(p.state) || 'idle';
  const v = { cls: state, label: state, word: '', stage: '', reason: '', note: '', fill: 0, countdown: null,
              phone: num(p.phone), more: [] };
  const showLast = (result) => {
    v.word = result === 'passed' ? 'PASSED' : 'FAILED';
    if (result === 'failed') {
      v.stage = last && last.stage ? 'at ' + str(last.stage) : '';
      v.reason = reasonText(last);
    } else {
      v.stage = last ? 'in ' + seconds(last.duration_s) : '';
    }
    // The number of the phone this result belongs to, not of the next one.
    if (last && num(last.phone) !== null) v.phone = num(last.phone);
  };
  switch (state) {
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
      v.stage = 'Flashed: phone restarting';
      v.note = 'Leave it in; ready the next phone';
      v.countdown = left;
      break;
    }
    case 'passed':
    case 'failed':
      showLast(state);
      break;
    case 'waiting':
    case 'stopped':
      // The last phone's result stays on the tile until the next phone
      // starts: the operator reads it while swapping phones.
      if (last && (last.result === 'passed' || last.result === 'failed')) {
        v.cls = last.result + ' ' + state;
        showLast(last.result);
        v.label = state === 'waiting' ? 'next phone' : 'stopped';
      } else {
        v.word = state === 'waiting' ? 'WAITING' : 'STOPPED';
        v.stage = str(p.stage);
      }
      break;
    case 'paused':
      // No new phone while the station cannot save its records.
      v.word = 'PAUSED';
      v.stage = str(p.stage);
      break;
    default:
      v.cls = 'idle';
      v.label = 'idle';
      v.word = 'IDLE';
      v.stage = str(p.stage);
  }
  // A port that has served all its phones keeps its last result.
  if ((state === 'passed' || state === 'failed') && p.stage === 'Done') v.label = 'port done';
  // The port's own trouble goes before the advice of the countdown.
  const trouble = str(p.problem) || str(p.flag) || (state !== 'paused' ? str(p.notice) : '');
  if (trouble) v.note = trouble;
  if (last && (v.reason || last.result === 'failed')) {
    if (last.cause_class) v.more.push(['class', str(last.cause_class)]);
    if (last.remedy) v.more.push(['remedy', str(last.remedy)]);
    if (last.cause_detail) v.more.push(['detail', str(last.cause_detail)]);
  }
  if (p.problem) v.more.push(['port', str(p.problem)]);
  if (p.flag) v.more.push(['check', str(p.flag)]);
  if (p.notice && state !== 'paused') v.more.push(['station', str(p.notice)]);
  const events = num(p.port_events);
  if (events !== null && events > 0) v.more.push(['port events', String(events)]);
  return v;
}

// A round maximum for a value axis: 1, 2, 2.5, 5 times a power of ten.
function niceMax(v) {
  if (!(v > 0)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

// The axes of a chart in box (an <svg>): plot = {left, right, top, bottom} in
// the viewBox's units; x = [[label, fraction], ...] along the bottom; yMax
// with its unit gets 0, the half and the maximum written beside the axis,
// with faint lines across the plot.
function chartAxes(box, plot, x, yMax, yUnit = '') {
  const g = svg('g', { class: 'axes' });
  const h = plot.bottom - plot.top;
  for (const f of [0, 0.5, 1]) {
    const y = plot.bottom - f * h;
    if (f > 0) g.append(svg('line', { x1: plot.left, y1: y, x2: plot.right, y2: y, class: 'grid' }));
    const v = yMax * f;
    const label = (Number.isInteger(v) ? String(v) : v.toFixed(1)) + (f === 1 ? yUnit : '');
    g.append(svg('text', { x: plot.left - 3, y: y + 3, 'text-anchor': 'end', class: 'tick' }, label));
  }
  g.append(svg('line', { x1: plot.left, y1: plot.top, x2: plot.left, y2: plot.bottom, class: 'axis' }));
  g.append(svg('line', { x1: plot.left, y1: plot.bottom, x2: plot.right, y2: plot.bottom, class: 'axis' }));
  for (const [label, f] of x) {
    const px = plot.left + f * (plot.right - plot.left);
    g.append(svg('text', { x: px, y: plot.bottom + 11, class: 'tick',
                           'text-anchor': f <= 0 ? 'start' : f >= 1 ? 'end' : 'middle' }, label));
  }
  box.append(g);
}
