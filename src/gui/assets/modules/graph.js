'use strict';
KIV.registerModule('graph', {
  build(el, m) {
    m.bars = Number(m.bars) || 30;
    m.history = Array.isArray(m.history) ? m.history.slice(-m.bars) : [];
    el._g = KIV.el('div', 'graph');
    el.appendChild(el._g);
    el.appendChild(KIV.el('div', 'mname', m.name));
  },
  init(el, m) { this.draw(el, m); },
  draw(el, m) {
    const g = el._g;
    while (g.children.length < m.bars) g.appendChild(KIV.el('i'));
    const top = Math.max(1, ...m.history);
    const off = m.bars - m.history.length;
    for (let i = 0; i < m.bars; i++) {
      const v = i < off ? 0 : m.history[i - off];
      g.children[i].style.height = (Math.max(0, v) / top * 100) + '%';
    }
  },
  update(el, m, value) {
    m.history.push(Number(value) || 0);
    while (m.history.length > m.bars) m.history.shift();
    this.draw(el, m);
  },
});
