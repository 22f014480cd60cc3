'use strict';
KIV.registerModule('gauge', {
  build(el, m) {
    el._g = KIV.el('div', 'gauge');
    el.appendChild(el._g);
    el.appendChild(KIV.el('div', 'mname', m.name));
  },
  init(el, m) { this.draw(el, m, Number(m.value) || 0); },
  text(m, v) {
    if (!m.unit) return KIV.fmtCounter(v);
    const n = Number.isInteger(v) ? String(v) : v.toFixed(1);
    return m.unit.charAt(0) === '%' ? n + m.unit : n + ' ' + m.unit;
  },
  draw(el, m, value) {
    const min = Number(m.min) || 0, max = m.max === undefined ? 100 : Number(m.max) || 0;
    const v = Math.min(Math.max(Number(value) || 0, min), Math.max(min, max));
    // A range with no width has nothing to fill.
    const pct = max > min ? Math.max(0, Math.min(100, (v - min) / (max - min) * 100)) : 0;
    KIV.gaugeInto(el._g, pct, this.text(m, v), '', m.color || '');
    el._g.dataset.value = String(v);
  },
  update(el, m, value, color) {
    if (color) m.color = color;
    m.value = value;
    this.draw(el, m, value);
  },
});
