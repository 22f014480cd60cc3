'use strict';
KIV.registerModule('led', {
  build(el, m) {
    el._dot = KIV.el('div', 'led');
    el.appendChild(el._dot);
    el.appendChild(KIV.el('div', 'mname', m.name));
  },
  init(el, m) { this.draw(el, m, m.value); },
  draw(el, m, v) {
    const on = !!v && v !== '0' && v !== 'false';
    const c = m.color || '#28a745';
    el._dot.style.background = on ? c : '#2a2a3a';
    el._dot.style.boxShadow = on ? '0 0 10px ' + c : 'none';
  },
  update(el, m, value, color) {
    if (color) m.color = color;
    m.value = value;
    this.draw(el, m, value);
  },
});
