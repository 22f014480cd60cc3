'use strict';
// The dashboard page: one socket, four pages, module registry. Text from the server is set as
// textContent or style properties; only an escaped log line becomes markup.
(function () {
  const KIV = window.KIV = {
    server: {}, workers: [], ws: null, ramTotal: 0, modules: {},
    registerModule(type, def) { KIV.modules[type] = def; },
    fmtCounter(n) {
      n = Number(n) || 0;
      if (Math.abs(n) >= 1e6) return (n / 1e6).toFixed(1) + 'M';
      if (Math.abs(n) >= 1e3) return (n / 1e3).toFixed(1) + 'k';
      return String(Math.round(n));
    },
    escHtml(s) {
      if (s === undefined || s === null) return '';
      return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
        .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
    },
    reinitHeatmaps() {},
    gaugeColor(pct) { return pct < 50 ? '#28a745' : pct < 80 ? '#e8a020' : '#e03030'; },
  };
  const DASH = window.DASH = { workers: {}, grids: {}, activeWorker: null };
  const LOGS = window.LOGS = { workers: {}, activeWorker: null, paused: false };
  const SI = window.SI = { data: {}, cpuHist: [], rxHist: [], txHist: [], uptimeTimer: null, uptime: 0 };
  const pendingLayouts = {};
  const HIST = 120, LOG_KEEP = 500, PING_EVERY = 30000;
  const NBSP = '\u00a0';
  const $ = (id) => document.getElementById(id);
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  KIV.el = el;

  // ---- socket ----
  let lastPing = 0, pingTimer = null, chartTimer = null;
  function send(msg) {
    if (KIV.ws && KIV.ws.readyState === WebSocket.OPEN) KIV.ws.send(JSON.stringify(msg));
  }
  KIV.send = send;
  function connect() {
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(proto + '//' + location.host + '/ws');
    KIV.ws = ws;
    ws.onmessage = (ev) => {
      let m;
      try { m = JSON.parse(ev.data); } catch (e) { console.log('bad message', e); return; }
      const h = handlers[m && m.type];
      if (h) h(m);
    };
    ws.onclose = () => { $('overlay').hidden = false; };
    ws.onerror = () => {};
  }
  function wsPing() { lastPing = performance.now(); send({ cmd: 'ws_ping', ts: lastPing }); }

  // ---- formatting ----
  function hms(s) {
    s = Math.max(0, Math.floor(Number(s) || 0));
    const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, x = s % 60;
    return h + ':' + String(m).padStart(2, '0') + ':' + String(x).padStart(2, '0');
  }
  const mib = (b) => Math.round((Number(b) || 0) / 1048576);
  const last = (a) => (Array.isArray(a) && a.length ? Number(a[a.length - 1]) || 0 : 0);
  function sizeMiB(m) { return m >= 1024 ? (m / 1024).toFixed(1) + ' GB' : Math.round(m) + ' MB'; }
  function bytesTotal(b) {
    b = Number(b) || 0;
    if (!b) return '—';
    if (b >= 1e9) return (b / 1e9).toFixed(2) + ' GB';
    if (b >= 1e6) return (b / 1e6).toFixed(1) + ' MB';
    if (b >= 1e3) return Math.round(b / 1e3) + ' KB';
    return b + ' B';
  }
  function rate(k) {
    k = Number(k) || 0;
    if (k >= 1024) return (k / 1024).toFixed(1) + ' MB/s';
    if (k >= 1) return Math.round(k) + ' KB/s';
    return Math.round(k * 1024) + ' B/s';
  }
  function upText(s) {
    s = Math.floor(s);
    const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60, x = s % 60;
    if (d >= 1) return d + 'd ' + h + 'h ' + m + 'm';
    if (s >= 3600) return Math.floor(s / 3600) + 'h ' + m + 'm ' + x + 's';
    return m + 'm ' + x + 's';
  }
  KIV.fmt = { hms, mib, rate, bytesTotal };

  // ---- flashes ----
  function flash(node, error, peak) {
    if (!node) return;
    const f = el('span', 'flash');
    f.style.background = error ? 'rgb(224,48,48)' : 'rgb(80,129,243)';
    f.style.setProperty('--peak', String(peak));
    node.classList.add('flash-host');
    node.appendChild(f);
    setTimeout(() => f.remove(), 1200);
  }
  function flashRow(tr, error) {
    if (!tr) return;
    const cell = tr.firstChild;
    for (const td of tr.children) flash(td, error, 0.35);
    return cell;
  }
  function flashTabs(w, error) {
    const d = DASH.tabs && DASH.tabs[w.id], l = LOGS.workers[w.id];
    if (d) flash(d, error, 0.28);
    if (l && l.tab) flash(l.tab, error, 0.28);
  }

  // ---- workers page ----
  function badge(status, label) {
    const s = String(status || '');
    const cls = s === 'running' ? 'ok' : s === 'stopped' ? 'err'
      : (s === 'starting' || s === 'partial') ? 'warn' : 'other';
    return el('span', 'badge ' + cls, label || (s.charAt(0).toUpperCase() + s.slice(1)));
  }
  function chart(values) {
    const c = el('div', 'chart');
    c._data = new Array(HIST).fill(0);
    const src = (values || []).map(Number);
    for (let i = 0; i < src.length && i < HIST; i++) c._data[HIST - src.length + i] = src[i] || 0;
    for (let i = 0; i < HIST; i++) c.appendChild(el('i'));
    drawChart(c);
    return c;
  }
  function drawChart(c) {
    const bars = c.children;
    for (let i = 0; i < HIST; i++) bars[i].style.height = Math.min(100, Math.max(0, c._data[i])) + '%';
  }
  function button(label, cmd, w) {
    const b = el('button', 'wbtn', label);
    b.type = 'button';
    b.dataset.cmd = cmd;
    b.addEventListener('click', () => send({ cmd, worker: w.name }));
    return b;
  }
  function cells(tr, n) { const out = []; for (let i = 0; i < n; i++) { const td = el('td'); tr.appendChild(td); out.push(td); } return out; }
  function instState(ch) {
    return {
      id: ch.idx, pid: ch.pid, status: ch.status, runtime: Number(ch.uptime) || 0,
      cpu: last(ch.cpu), ram: mib(last(ch.mem)),
      restarts: (ch.nr || 0) + (ch.er || 0) + (ch.wr || 0), errors: ch.errors || 0,
      prevRestarts: null, prevErrors: null, series: ch.cpu || [],
    };
  }
  function buildWorker(w, data) {
    w.block = [];
    const tr = el('tr', 'wrow');
    tr.dataset.worker = w.name;
    const c = cells(tr, 9);
    c[0].textContent = w.name;
    w.cells = c;
    w.chart = chart(data.cpu);
    c[3].className = 'col-hist';
    c[3].appendChild(w.chart);
    c[8].className = 'btns';
    for (const [l, cmd] of [['Stop', 'stop'], ['Start', 'start'], ['Restart', 'restart'], ['Reload config', 'reload_config']])
      c[8].appendChild(button(l, cmd, w));
    w.row = tr;
    w.block.push(tr);
    buildInstances(w, data.children || []);
    const gap = el('tr', 'gap');
    gap.appendChild(el('td')).colSpan = 9;
    w.gap = gap;
  }
  function buildInstances(w, children) {
    for (const i of w.instances || []) i.row.remove();
    w.instances = children.map((ch, n) => {
      const s = instState(ch);
      const tr = el('tr', 'irow' + (n === children.length - 1 ? ' last' : ''));
      const c = cells(tr, 9);
      c[0].textContent = '#' + s.id + ' ' + (s.pid || '');
      s.cells = c;
      s.chart = chart(s.series);
      c[3].className = 'col-hist';
      c[3].appendChild(s.chart);
      s.row = tr;
      return s;
    });
  }
  function placeWorker(w) {
    const body = $('wbody');
    body.appendChild(w.row);
    for (const i of w.instances) body.appendChild(i.row);
    body.appendChild(w.gap);
  }
  function relayout() {
    const body = $('wbody');
    body.textContent = '';
    for (const w of KIV.workers) placeWorker(w);
  }
  function drawInstance(w, s) {
    const c = s.cells;
    c[0].textContent = '#' + s.id + ' ' + (s.pid || '');
    c[1].textContent = '';
    c[1].appendChild(badge(s.status));
    c[2].textContent = hms(s.runtime);
    c[4].textContent = (Number(s.cpu) || 0).toFixed(1) + '%';
    c[5].textContent = s.ram + ' Mb';
    c[6].textContent = s.restarts;
    c[7].textContent = s.errors;
    if (s.prevRestarts !== null && s.restarts > s.prevRestarts) { flashRow(s.row, false); flashTabs(w, false); }
    if (s.prevErrors !== null && s.errors > s.prevErrors) { flashRow(s.row, true); flashTabs(w, true); }
    s.prevRestarts = s.restarts;
    s.prevErrors = s.errors;
  }
  function summary(w) {
    const n = w.instances.length, run = w.instances.filter((i) => i.status === 'running').length;
    const c = w.cells;
    c[1].textContent = '';
    if (n > 0 && run === n) c[1].appendChild(badge('running', 'Running'));
    else if (run === 0) c[1].appendChild(badge('stopped', 'Stopped'));
    else c[1].appendChild(badge('partial', 'Running ' + run + ' of ' + n));
    const rt = Math.max(0, ...w.instances.filter((i) => i.status === 'running').map((i) => i.runtime));
    c[2].textContent = rt ? hms(rt) : '';
    c[4].textContent = w.instances.reduce((a, i) => a + (Number(i.cpu) || 0), 0).toFixed(1) + '%';
    c[5].textContent = w.instances.reduce((a, i) => a + i.ram, 0) + ' Mb';
    c[6].textContent = w.instances.reduce((a, i) => a + i.restarts, 0);
    c[7].textContent = w.instances.reduce((a, i) => a + i.errors, 0);
  }
  function updateWorker(w, data) {
    const children = data.children || [];
    if (children.length === 0) {
      for (const i of w.instances) { i.status = 'stopped'; i.cpu = 0; i.ram = 0; i.runtime = 0; }
    } else if (children.length !== w.instances.length) {
      buildInstances(w, children);
      relayout();
    }
    for (const ch of children) {
      const s = w.instances.find((i) => i.id === ch.idx);
      if (!s) continue;
      const n = instState(ch);
      Object.assign(s, { pid: n.pid, status: n.status, runtime: n.runtime, cpu: n.cpu, ram: n.ram, restarts: n.restarts, errors: n.errors });
    }
    for (const s of w.instances) drawInstance(w, s);
    summary(w);
    feedSources(w, data);
  }
  function addWorker(data) {
    const w = { id: data.id, name: data.name, instances: [] };
    buildWorker(w, data);
    KIV.workers.push(w);
    addLogTab(w);
    addDashTab(w, pendingLayouts[w.id]);
    delete pendingLayouts[w.id];
    return w;
  }
  function removeWorker(w) {
    KIV.workers.splice(KIV.workers.indexOf(w), 1);
    removeLogTab(w.id);
    removeDashTab(w.id);
  }
  function chartTick() {
    const visible = $('page-workers').classList.contains('active');
    for (const w of KIV.workers) {
      let sum = 0;
      for (const i of w.instances) {
        const v = i.status === 'running' ? Number(i.cpu) || 0 : 0;
        sum += v;
        i.chart._data.push(v); i.chart._data.shift();
        if (visible) drawChart(i.chart);
      }
      w.chart._data.push(sum); w.chart._data.shift();
      if (visible) drawChart(w.chart);
    }
  }
  function redrawCharts() {
    for (const w of KIV.workers) { drawChart(w.chart); for (const i of w.instances) drawChart(i.chart); }
  }

  // ---- tabs (logs and dashboard) ----
  function makeTab(container, label, onClick) {
    const t = el('div', 'tab', label);
    t.addEventListener('click', onClick);
    container.appendChild(t);
    return t;
  }
  function addLogTab(w) {
    const entry = { name: w.name, lines: [] };
    entry.tab = makeTab($('log-tabs'), w.name, () => activateLog(w.id));
    LOGS.workers[w.id] = entry;
    if (!LOGS.activeWorker) activateLog(w.id);
  }
  function removeLogTab(id) {
    const e = LOGS.workers[id];
    if (!e) return;
    e.tab.remove();
    delete LOGS.workers[id];
    if (LOGS.activeWorker === id) { LOGS.activeWorker = null; const f = Object.keys(LOGS.workers)[0]; if (f) activateLog(f); else $('log-panel').textContent = ''; }
  }
  function activateLog(id) {
    LOGS.activeWorker = id;
    for (const [k, e] of Object.entries(LOGS.workers)) e.tab.classList.toggle('active', k === id);
    drawLogs();
  }
  function addDashTab(w, layout) {
    DASH.tabs = DASH.tabs || {};
    DASH.labels = DASH.labels || {};
    DASH.tabs[w.id] = makeTab($('dash-tabs'), w.name, () => activateDash(w.id));
    setLayout(w.id, layout, w.name);
    if (!DASH.activeWorker) activateDash(w.id);
  }
  function removeDashTab(id) {
    if (!DASH.tabs || !DASH.tabs[id]) return;
    DASH.tabs[id].remove();
    delete DASH.tabs[id]; delete DASH.workers[id]; delete DASH.grids[id];
    if (DASH.activeWorker === id) { DASH.activeWorker = null; const f = Object.keys(DASH.tabs)[0]; if (f) activateDash(f); else $('dash-grid').textContent = ''; }
  }
  function setLayout(id, layout, fallback) {
    DASH.grids[id] = { cols: (layout && layout.cols) || 6, rows: (layout && layout.rows) || 3 };
    DASH.workers[id] = ((layout && layout.modules) || []).map((m) => Object.assign({}, m, { history: [] }));
    if (DASH.tabs[id]) DASH.tabs[id].textContent = (layout && layout.name) || fallback || DASH.tabs[id].textContent;
  }
  function activateDash(id) {
    DASH.activeWorker = id;
    for (const [k, t] of Object.entries(DASH.tabs)) t.classList.toggle('active', k === id);
    drawDash();
  }
  function drawDash() {
    const grid = $('dash-grid');
    grid.textContent = '';
    const id = DASH.activeWorker;
    if (!id) return;
    const mods = DASH.workers[id] || [], g = DASH.grids[id] || { cols: 6, rows: 3 };
    if (!mods.length) {
      grid.style.display = 'block';
      const p = el('div', 'empty-dash', 'Dashboard not defined — check the manual for ');
      p.appendChild(el('code', null, 'dashboard { }'));
      p.appendChild(document.createTextNode(' config block.'));
      grid.appendChild(p);
      return;
    }
    grid.style.display = 'grid';
    grid.style.gridTemplateColumns = 'repeat(' + g.cols + ', 1fr)';
    grid.style.gridTemplateRows = 'repeat(' + g.rows + ', 1fr)';
    for (const m of mods) {
      const cell = el('div', 'mod');
      const x = Number(m.x) || 0, y = Number(m.y) || 0, w = Number(m.w) || 1, h = Number(m.h) || 1;
      cell.style.gridColumn = (x > 0 ? x : 'auto') + ' / span ' + w;
      cell.style.gridRow = (y > 0 ? y : 'auto') + ' / span ' + h;
      grid.appendChild(cell);
      m.el = cell;
      const def = KIV.modules[m.type];
      if (!def) { cell.appendChild(el('span', 'unknown', String(m.type) + '?')); continue; }
      def.build(cell, m);
      if (def.init) def.init(cell, m);
    }
  }
  function updateModule(wid, mid, value, color) {
    const mods = DASH.workers[wid];
    if (!mods) return;
    const m = mods.find((x) => Number(x.id) === Number(mid));
    if (!m) return;
    const def = KIV.modules[m.type];
    if (!def) return;
    if (!m.el || !m.el.isConnected) { // not drawn: keep the value for when it is
      if (m.type === 'counter') m.value = (Number(m.value) || 0) + (Number(value) || 0);
      else if (m.type === 'graph' || m.type === 'heatmap') { m.history.push(m.type === 'heatmap' ? { value: Number(value) || 0, color: color || '' } : Number(value) || 0); }
      else { m.value = value; if (color) m.color = color; }
      return;
    }
    def.update(m.el, m, value, color || '');
  }
  function feedSources(w, data) {
    for (const m of DASH.workers[w.id] || []) {
      const src = m.source;
      if (!src) continue;
      let v;
      if (src === 'cpu') v = last(data.cpu);
      else if (src === 'mem' || src === 'ram') v = mib(last(data.mem));
      else if (src === 'conn' || src === 'ior' || src === 'iow') v = last(data[src]);
      else continue;
      updateModule(w.id, m.id, v, '');
    }
  }

  // ---- logs ----
  const PALETTE = ['#1a1a1a', '#cc3333', '#33aa33', '#aa8833', '#3355cc', '#aa33aa', '#33aaaa', '#bbbbbb',
    '#666666', '#ff5555', '#55ee55', '#eedd44', '#5577ff', '#ff55ff', '#44dddd', '#ffffff'];
  function colour(n) {
    n = Number(n);
    if (!(n >= 0 && n <= 255)) return null;
    if (n < 16) return PALETTE[n];
    if (n < 232) {
      const v = n - 16, lv = (x) => (x === 0 ? 0 : 55 + 40 * x);
      return 'rgb(' + lv(Math.floor(v / 36)) + ',' + lv(Math.floor(v / 6) % 6) + ',' + lv(v % 6) + ')';
    }
    const g = 8 + 10 * (n - 232);
    return 'rgb(' + g + ',' + g + ',' + g + ')';
  }
  KIV.colour = colour;
  function level(t) {
    const s = String(t).toLowerCase();
    if (s.includes('error') || s.includes('fatal') || s.includes('exception')) return 'error';
    if (s.includes('warn')) return 'warn';
    if (s.includes('debug')) return 'debug';
    return 'info';
  }
  // Escapes first, then turns colour markup into spans whose styles come only from the palette.
  function markup(text) {
    let s = KIV.escHtml(text), open = false;
    const close = () => { const r = open ? '</span>' : ''; open = false; return r; };
    s = s.replace(/çR-|ç([0-9]+(?:,[0-9]+)*)-|\x1b\[([0-9;]*)m/g, (all, marks, ansi) => {
      if (all === 'çR-') return close();
      if (marks !== undefined) {
        const nums = marks.split(',');
        const fg = colour(nums[0]), bg = nums.length > 1 ? colour(nums[1]) : null;
        let style = fg ? 'color:' + fg + ';' : '';
        if (bg) style += 'background:' + bg + ';';
        const r = close();
        open = true;
        return r + '<span style="' + style + '">';
      }
      let style = '', reset = false;
      for (const p of (ansi || '0').split(';')) {
        const n = Number(p || 0);
        if (n === 0) reset = true;
        else if (n === 1) style += 'font-weight:bold;';
        else if (n === 2) style += 'opacity:.7;';
        else if (n >= 30 && n <= 37) style += 'color:' + PALETTE[n - 30] + ';';
        else if (n >= 90 && n <= 97) style += 'color:' + PALETTE[n - 90 + 8] + ';';
        else if (n >= 40 && n <= 47) style += 'background:' + PALETTE[n - 40] + ';';
      }
      let r = close();
      if (style && !(reset && !style)) { open = true; r += '<span style="' + style + '">'; }
      return r;
    });
    return s + close();
  }
  KIV.markup = markup;
  function plain(text) { return String(text).replace(/ç[0-9,]*-|çR-|\x1b\[[0-9;]*m/g, ''); }
  function pad(n, w) { return String(n).padStart(w, '0'); }
  function lineNode(l) {
    const d = el('div', 'll ' + l.level);
    const t = l.at;
    d.appendChild(el('span', 't', pad(t.getHours(), 2) + ':' + pad(t.getMinutes(), 2) + ':' + pad(t.getSeconds(), 2) + '.' + pad(t.getMilliseconds(), 3)));
    d.appendChild(el('span', 'lv', l.level.toUpperCase()));
    if (l.child) d.appendChild(el('span', 'ch', '#' + l.child));
    const tx = el('span', 'tx');
    tx.innerHTML = markup(l.text);
    d.appendChild(tx);
    return d;
  }
  function drawLogs() {
    const p = $('log-panel');
    p.textContent = '';
    const e = LOGS.workers[LOGS.activeWorker];
    if (!e) return;
    for (const l of e.lines) p.appendChild(lineNode(l));
    p.scrollTop = p.scrollHeight;
  }
  function addLog(m) {
    const e = LOGS.workers[m.worker_id];
    if (!e) return;
    const l = { at: new Date(Number(m.time) || Date.now()), child: Number(m.child) || 0, text: String(m.text || ''), level: level(m.text || '') };
    e.lines.push(l);
    const drop = e.lines.length > LOG_KEEP;
    if (drop) e.lines.shift();
    if (LOGS.activeWorker !== m.worker_id || LOGS.paused) return;
    const p = $('log-panel');
    const atBottom = p.scrollHeight - p.scrollTop - p.clientHeight <= 60;
    if (drop && p.firstChild) p.firstChild.remove();
    p.appendChild(lineNode(l));
    if (atBottom) p.scrollTop = p.scrollHeight;
  }
  function download() {
    const e = LOGS.workers[LOGS.activeWorker];
    if (!e) return;
    const n = new Date();
    const stamp = n.getUTCFullYear() + '-' + pad(n.getUTCMonth() + 1, 2) + '-' + pad(n.getUTCDate(), 2) + '_' +
      pad(n.getUTCHours(), 2) + '-' + pad(n.getUTCMinutes(), 2) + '-' + pad(n.getUTCSeconds(), 2);
    const name = e.name.replace(/[^A-Za-z0-9_.-]/g, '-') + '_' + stamp + '.log';
    const body = e.lines.map((l) => '[' + l.at.toISOString() + '] [' + l.level.toUpperCase() + (l.child ? '#' + l.child : '') + '] ' + plain(l.text)).join('\n') + '\n';
    const a = el('a');
    a.href = URL.createObjectURL(new Blob([body], { type: 'text/plain' }));
    a.download = name;
    document.body.appendChild(a);
    a.click();
    setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 0);
  }
  KIV.downloadName = (name) => String(name).replace(/[^A-Za-z0-9_.-]/g, '-');

  // ---- server page ----
  function dl(id, rows) {
    const d = $(id);
    d.textContent = '';
    for (const [k, v] of rows) { d.appendChild(el('dt', null, k)); d.appendChild(el('dd', null, v === '' || v === undefined || v === null ? '—' : v)); }
  }
  function hist(id, data, scale) {
    const h = $(id);
    while (h.children.length < data.length) h.appendChild(el('i'));
    const top = Math.max(1, scale !== undefined ? scale : Math.max(...data));
    for (let i = 0; i < data.length; i++) h.children[i].style.height = (Math.min(1, data[i] / top) * 100) + '%';
  }
  function push30(a, v) { a.push(Number(v) || 0); while (a.length > 30) a.shift(); }
  function serverPage(m) {
    SI.data = m;
    const arch = m.arch || '';
    const totalMiB = mib(m.ram_total);
    dl('si-proc', [['Model', m.cpu_model], ['Architecture', arch], ['Physical cores', m.cpu_count], ['Threads', m.core_count], ['Base speed', m.cpu_speed ? m.cpu_speed + ' MHz' : '']]);
    SI.uptime = Number(m.uptime) || 0;
    const sys = () => dl('si-sys', [['Hostname', m.host], ['OS', m.os], ['Kernel', m.kernel], ['Architecture', arch], ['Uptime', SI.uptime ? upText(SI.uptime) : ''], ['KIV version', m.ver]]);
    sys();
    if (SI.uptimeTimer) clearInterval(SI.uptimeTimer);
    SI.uptimeTimer = setInterval(() => { if (SI.uptime) { SI.uptime++; sys(); } }, 1000);
    const tb = $('si-net').tBodies[0];
    tb.textContent = '';
    for (const n of m.net || []) {
      const tr = el('tr');
      const c = cells(tr, 7);
      const dot = el('span', 'dot' + (n.up ? ' on' : ''));
      c[0].appendChild(dot); c[0].appendChild(document.createTextNode(n.iface || ''));
      c[1].textContent = n.ip4 || '—';
      const v6 = n.ip6 || '';
      c[2].textContent = v6 ? (v6.length > 22 ? v6.slice(0, 19) + '…' : v6) : '—';
      c[3].textContent = n.mac || '—';
      c[4].textContent = bytesTotal(n.rxBytes);
      c[5].textContent = bytesTotal(n.txBytes);
      c[6].textContent = n.speed || '—';
      tb.appendChild(tr);
    }
    if (m.pings) latency(m.pings);
    $('si-ws-host').textContent = location.host;
    serverLive(m, totalMiB);
  }
  function serverLive(m, totalMiB) {
    totalMiB = totalMiB || mib(KIV.ramTotal);
    const cpu = Number(m.cpu_pct) || 0;
    gaugeInto($('si-cpu-gauge'), cpu, Math.round(cpu) + '%');
    push30(SI.cpuHist, cpu);
    hist('si-cpu-hist', SI.cpuHist);
    const used = mib(m.mem_used);
    const pct = totalMiB ? Math.round(used / totalMiB * 100) : 0;
    gaugeInto($('si-mem-gauge'), pct, pct + '%');
    $('si-mem-used').style.width = Math.min(100, pct) + '%';
    dl('si-mem', [['Total RAM', sizeMiB(totalMiB)], ['Used', sizeMiB(used)], ['Buffers / Cache', '0 MB'], ['Free', sizeMiB(Math.max(0, totalMiB - used))], ['Swap total', '0 MB'], ['Swap used', '0 MB']]);
    if (m.type === 'tick') {
      $('si-rx').textContent = rate(m.net_rx_kbps);
      $('si-tx').textContent = rate(m.net_tx_kbps);
      push30(SI.rxHist, m.net_rx_kbps); push30(SI.txHist, m.net_tx_kbps);
      const top = Math.max(1, ...SI.rxHist, ...SI.txHist);
      hist('si-rx-hist', SI.rxHist, top); hist('si-tx-hist', SI.txHist, top);
      $('si-l1').textContent = (Number(m.load_avg_1) || 0).toFixed(2);
      $('si-l5').textContent = (Number(m.load_avg_5) || 0).toFixed(2);
      $('si-l15').textContent = (Number(m.load_avg_15) || 0).toFixed(2);
    }
  }
  // The arc shared by the server page's gauges and the gauge module.
  function arcPath(frac) {
    const r = 36, cx = 54, cy = 46, a0 = 135, span = 270 * Math.max(0, Math.min(1, frac));
    if (span <= 0) return '';
    const rad = (d) => d * Math.PI / 180;
    const x0 = cx + r * Math.cos(rad(a0)), y0 = cy + r * Math.sin(rad(a0));
    const a1 = a0 + span, x1 = cx + r * Math.cos(rad(a1)), y1 = cy + r * Math.sin(rad(a1));
    return 'M' + x0.toFixed(2) + ' ' + y0.toFixed(2) + ' A' + r + ' ' + r + ' 0 ' + (span > 180 ? 1 : 0) + ' 1 ' + x1.toFixed(2) + ' ' + y1.toFixed(2);
  }
  const SVG = 'http://www.w3.org/2000/svg';
  function gaugeInto(host, pct, label, unit, color) {
    if (!host._svg) {
      const svg = document.createElementNS(SVG, 'svg');
      svg.setAttribute('viewBox', '0 0 108 84');
      svg.setAttribute('width', '108'); svg.setAttribute('height', '84');
      const bg = document.createElementNS(SVG, 'path');
      bg.setAttribute('d', arcPath(1)); bg.setAttribute('stroke', '#2a2a3a');
      const fg = document.createElementNS(SVG, 'path');
      for (const p of [bg, fg]) { p.setAttribute('fill', 'none'); p.setAttribute('stroke-width', '8'); p.setAttribute('stroke-linecap', 'round'); svg.appendChild(p); }
      const t = document.createElementNS(SVG, 'text');
      t.setAttribute('x', '54'); t.setAttribute('y', '50'); t.setAttribute('text-anchor', 'middle'); t.setAttribute('fill', '#ddd'); t.setAttribute('font-size', '15');
      const u = document.createElementNS(SVG, 'text');
      u.setAttribute('x', '54'); u.setAttribute('y', '66'); u.setAttribute('text-anchor', 'middle'); u.setAttribute('fill', '#7c86a2'); u.setAttribute('font-size', '9');
      svg.appendChild(t); svg.appendChild(u);
      host.appendChild(svg);
      host._svg = { fg, t, u };
    }
    const p = Math.max(0, Math.min(100, Number(pct) || 0));
    host._svg.fg.setAttribute('d', arcPath(p / 100));
    host._svg.fg.style.stroke = color || KIV.gaugeColor(p);
    host._svg.t.textContent = label;
    host._svg.u.textContent = unit || '';
  }
  KIV.gaugeInto = gaugeInto;
  KIV.arcPath = arcPath;
  function latency(list) {
    const box = $('si-lat');
    box.textContent = '';
    for (const p of list) {
      const r = el('div', 'latrow');
      r.appendChild(el('span', 'dot' + (p.ok ? ' on' : '')));
      r.appendChild(el('span', null, p.label));
      r.appendChild(el('span', null, p.host));
      r.appendChild(el('span', null, p.ok ? Number(p.ms).toFixed(1) + ' ms' : 'timeout'));
      box.appendChild(r);
    }
  }

  // ---- messages ----
  const handlers = {
    init(m) {
      $('overlay').hidden = true;
      KIV.ramTotal = Number(m.ram_total) || 0;
      const cores = Number(m.core_count) || 0, gib = KIV.ramTotal / 1073741824;
      KIV.server = { host: m.host, cpu: m.cpu_model, speed: m.cpu_speed, threads: cores, ver: m.ver };
      $('h-host').textContent = m.host || '';
      $('h-cpu').textContent = (m.cpu_model || '') + ' @' + NBSP + (m.cpu_speed || 0) + NBSP + 'MHz ' + cores + NBSP + (cores === 1 ? 'Thread' : 'Threads');
      $('h-ram').textContent = gib >= 1 ? Math.round(gib) + NBSP + 'Gb' : Math.round(KIV.ramTotal / 1048576) + NBSP + 'Mb';
      $('h-ver').textContent = m.ver || '';
      for (const w of KIV.workers.slice()) removeWorker(w);
      const dashes = m.dashboards || {};
      for (const d of m.workers || []) { if (dashes[d.id]) pendingLayouts[d.id] = dashes[d.id]; addWorker(d); }
      relayout();
      for (const d of m.workers || []) { const w = KIV.workers.find((x) => x.id === d.id); if (w) updateWorker(w, d); }
      if (!chartTimer) chartTimer = setInterval(chartTick, 1000);
      serverPage(m);
      wsPing();
      if (!pingTimer) pingTimer = setInterval(wsPing, PING_EVERY);
    },
    tick(m) {
      const seen = new Set();
      let changed = false;
      for (const d of m.workers || []) {
        seen.add(d.id);
        let w = KIV.workers.find((x) => x.id === d.id);
        if (!w) { w = addWorker(d); changed = true; }
        w.name = d.name;
        updateWorker(w, d);
      }
      for (const w of KIV.workers.slice()) if (!seen.has(w.id)) { removeWorker(w); changed = true; }
      if (changed) relayout();
      serverLive(m);
    },
    ping(m) {
      const w = KIV.workers.find((x) => x.name === m.worker || x.id === m.worker);
      if (!w) return;
      const error = String(m.event || '').includes('error');
      const inst = Number(m.instance) || 0;
      if (inst === 0) flashRow(w.row, error);
      else { const i = w.instances.find((x) => x.id === inst); flashRow(i ? i.row : w.row, error); }
      flashTabs(w, error);
    },
    log: addLog,
    latency(m) { latency(m.pings || []); },
    ws_pong() {
      $('si-ws-ms').textContent = (performance.now() - lastPing).toFixed(1) + ' ms';
      $('si-ws-dot').classList.add('on');
    },
    dash(m) { updateModule(m.worker_id, m.module_id, m.value, m.color || ''); },
    dash_config(m) {
      for (const [id, layout] of Object.entries(m.dashboards || {})) {
        if (!DASH.tabs || !DASH.tabs[id]) { pendingLayouts[id] = layout; continue; }
        setLayout(id, layout);
        if (DASH.activeWorker === id) drawDash();
      }
    },
  };

  // ---- pages and menu ----
  function showPage(name) {
    for (const p of document.querySelectorAll('.page')) p.classList.toggle('active', p.id === 'page-' + name);
    for (const a of document.querySelectorAll('#menu [data-page]')) a.classList.toggle('current', a.dataset.page === name);
    if (name === 'workers') redrawCharts();
    if (name === 'dashboard') { drawDash(); KIV.reinitHeatmaps(); }
  }
  KIV.showPage = showPage;
  function wireMenu() {
    const menu = $('menu'), btn = $('menu-btn');
    let timer = null, inside = false;
    const closeIn = (ms) => { clearTimeout(timer); timer = setTimeout(() => { if (!inside) menu.hidden = true; }, ms); };
    btn.addEventListener('click', () => { menu.hidden = !menu.hidden; if (!menu.hidden) closeIn(1000); });
    menu.addEventListener('mouseenter', () => { inside = true; clearTimeout(timer); });
    for (const n of [menu, btn])
      n.addEventListener('mouseleave', () => { if (n === menu) inside = false; if (!menu.hidden) closeIn(500); });
    const asks = { stop_all: 'Stop all workers?', restart_all: 'Restart all workers?', reload_config: 'Reload configuration file?' };
    for (const a of menu.querySelectorAll('a')) {
      a.addEventListener('click', (ev) => {
        if (a.dataset.page) { ev.preventDefault(); showPage(a.dataset.page); menu.hidden = true; }
        else if (a.dataset.action) {
          ev.preventDefault();
          menu.hidden = true;
          if (window.confirm(asks[a.dataset.action])) send({ cmd: a.dataset.action });
        }
      });
    }
    $('ov-refresh').addEventListener('click', () => location.reload());
    $('log-clear').addEventListener('click', () => { const e = LOGS.workers[LOGS.activeWorker]; if (e) { e.lines = []; drawLogs(); } });
    $('log-download').addEventListener('click', download);
    $('log-pause').addEventListener('click', (ev) => {
      LOGS.paused = !LOGS.paused;
      ev.target.textContent = LOGS.paused ? 'Resume' : 'Pause';
      if (!LOGS.paused) drawLogs();
    });
    showPage('workers');
  }
  function start() { wireMenu(); connect(); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
