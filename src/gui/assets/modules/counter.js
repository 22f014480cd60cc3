'use strict';
KIV.registerModule('counter', {
  build(el, m) {
    m.value = Number(m.value) || 0;
    el._num = KIV.el('div', 'counter', KIV.fmtCounter(m.value));
    el.appendChild(el._num);
    el.appendChild(KIV.el('div', 'mname', m.name));
  },
  update(el, m, value) {
    const d = Number(value) || 0;
    m.value = (Number(m.value) || 0) + d;
    el._num.textContent = KIV.fmtCounter(m.value);
    if (d === 0) return;
    el._num.style.color = d > 0 ? '#5fc87a' : '#e05050';
    clearTimeout(el._t);
    el._t = setTimeout(() => { el._num.style.color = ''; }, 600);
  },
});
