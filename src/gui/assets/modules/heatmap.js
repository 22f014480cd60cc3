'use strict';
(function () {
  const maps = new Set();
  function base(m) {
    // The configured base colour tints the cells when no baseColor option says otherwise.
    const src = m.baseColor || m.base_color || '80,129,243';
    const hex = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(src);
    if (hex) return parseInt(hex[1], 16) + ',' + parseInt(hex[2], 16) + ',' + parseInt(hex[3], 16);
    return /^\d{1,3},\d{1,3},\d{1,3}$/.test(src) ? src : '80,129,243';
  }
  function cellColor(m, e) {
    if (!e) return 'rgba(255,255,255,0.04)';
    const v = Math.max(0, Math.min(100, Number(e.value) || 0));
    const c = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(e.color || '');
    if (c) return 'rgba(' + parseInt(c[1], 16) + ',' + parseInt(c[2], 16) + ',' + parseInt(c[3], 16) + ',' + (0.3 + v / 100 * 0.7).toFixed(2) + ')';
    return 'rgba(' + base(m) + ',' + (0.1 + v / 100 * 0.85).toFixed(2) + ')';
  }
  const def = {
    build(el, m) {
      m.history = Array.isArray(m.history) ? m.history : [];
      el._hm = KIV.el('div', 'hm');
      el.appendChild(el._hm);
      el.appendChild(KIV.el('div', 'mname', m.name));
      el._m = m;
      maps.add(el);
      if (window.ResizeObserver) new ResizeObserver(() => def.layout(el, m)).observe(el._hm);
    },
    init(el, m) { this.layout(el, m); },
    layout(el, m) {
      const size = Number(m.dotSize) || 6, gap = m.dotGap === undefined ? 1 : Number(m.dotGap) || 0;
      const w = el._hm.clientWidth || el.clientWidth, h = el._hm.clientHeight || el.clientHeight;
      const cols = Math.max(1, Math.floor((w - 16 + gap) / (size + gap)));
      const rows = Math.max(1, Math.floor((h - 8 + gap) / (size + gap)));
      if (el._cols === cols && el._rows === rows) return;
      el._cols = cols; el._rows = rows;
      const g = el._hm;
      g.textContent = '';
      g.style.gridTemplateColumns = 'repeat(' + cols + ', ' + size + 'px)';
      g.style.gridAutoRows = size + 'px';
      g.style.gap = gap + 'px';
      for (let i = 0; i < cols * rows; i++) {
        const c = KIV.el('i');
        c.style.width = size + 'px'; c.style.height = size + 'px';
        g.appendChild(c);
      }
      this.draw(el, m);
    },
    draw(el, m) {
      const n = (el._cols || 1) * (el._rows || 1);
      while (m.history.length > n) m.history.shift();
      const cells = el._hm.children;
      for (let i = 0; i < cells.length; i++) cells[i].style.background = cellColor(m, m.history[i]);
    },
    update(el, m, value, color) {
      m.history.push({ value: Number(value) || 0, color: color || '' });
      this.draw(el, m);
    },
  };
  KIV.registerModule('heatmap', def);
  KIV.reinitHeatmaps = function () {
    for (const el of Array.from(maps)) {
      if (!el.isConnected) { maps.delete(el); continue; }
      el._cols = el._rows = 0;
      def.layout(el, el._m);
    }
  };
})();
