'use strict';
KIV.registerModule('text', {
  build(el, m) {
    el._txt = KIV.el('div', 'text-val', m.value === undefined ? '' : m.value);
    el.appendChild(el._txt);
    el.appendChild(KIV.el('div', 'mname', m.name));
  },
  update(el, m, value) {
    m.value = value;
    el._txt.textContent = value === undefined || value === null ? '' : String(value);
  },
});
