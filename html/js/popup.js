// Popups: a button showing the chosen entry, and the one list box that
// shows a popup's entries.
(function (vt) {
  'use strict';
  const util = vt.util;
  const popup = {};
  let box = null;       // the list box element
  let owner = null;     // the popup it shows
  let active = -1;      // keyboard position in the list box
  let typed = '';
  let typed_at = 0;

  // control id -> fn(element) giving the extra fields of its choice.
  popup.fields = Object.create(null);
  // control id -> fn(entries, selected_text) giving the value to select.
  popup.select_rules = Object.create(null);
  // control id -> fn(element) run whenever its choice (or its entries) changed.
  popup.face_hooks = Object.create(null);
  // Native areas the open list box covers (set while open, read by layout.js).
  popup.covered = new Set();

  function state(el) {
    if (!el._vt_popup) el._vt_popup = { entries: [], selected: null };
    return el._vt_popup;
  }
  function face(el) {
    const f = el.querySelector('.face');
    if (f) return f;
    const s = util.el('span', { class: 'face' });
    el.textContent = '';
    el.appendChild(s);
    return s;
  }
  const choosable = (e) => !e.disabled && e.value !== 'DISABLED';

  function render_face(el) {
    const st = state(el);
    const chosen = st.entries.find((e) => e.value === st.selected && choosable(e));
    const f = face(el);
    util.set_text(f, chosen ? chosen.name : (el._vt_empty_text && st.entries.length === 0 ? el._vt_empty_text : '\u2014'));
    const hook = popup.face_hooks[el.getAttribute('data-control') || el.id];
    if (hook) hook(el);
  }

  // Makes a button a popup; its "face" child (or a new one) shows the choice.
  popup.make = function (el, empty_text) {
    el.classList.add('popup');
    el.setAttribute('aria-haspopup', 'listbox');
    el.setAttribute('aria-expanded', 'false');
    el._vt_empty_text = empty_text || null;
    state(el);
    render_face(el);
    el.addEventListener('click', () => { if (!el.disabled) popup.toggle(el); });
    el.addEventListener('keydown', (ev) => {
      if ((ev.key === 'ArrowDown' && ev.altKey) || ((ev.key === 'Enter' || ev.key === ' ') && owner !== el)) {
        ev.preventDefault();
        popup.open(el);
      }
    });
    return el;
  };

  // Entries from the program: [{element_name, element_value, disabled?}].
  // False (and no change) when one is malformed.
  popup.parse_entries = function (elements, fn) {
    const out = [];
    for (const e of elements) {
      if (!util.check(e, { element_name: 'string', element_value: 'any', disabled: '~boolean' }, fn)) return null;
      if (typeof e.element_value !== 'string' && typeof e.element_value !== 'number') {
        util.warn_once(fn, 'element_value', '"element_value" is not a text or a number');
        return null;
      }
      out.push({ name: e.element_name, value: String(e.element_value), disabled: e.disabled === true });
    }
    return out;
  };

  popup.fill = function (el, entries, selected_text) {
    const st = state(el);
    st.entries = entries;
    const rule = popup.select_rules[el.getAttribute('data-control') || el.id];
    st.selected = rule ? rule(entries, selected_text) : selected_text;
    render_face(el);
    if (owner === el) popup.close();
  };
  popup.select = function (el, value_text) {
    const st = state(el);
    const rule = popup.select_rules[el.getAttribute('data-control') || el.id];
    st.selected = rule ? rule(st.entries, value_text) : value_text;
    render_face(el);
  };
  popup.value = (el) => state(el).selected;
  popup.entries = (el) => state(el).entries;
  popup.name_of = function (el, value_text) {
    const e = state(el).entries.find((x) => x.value === value_text);
    return e ? e.name : null;
  };

  // The choice's message, posted at once: the program reads the held keys.
  popup.choose = function (el, entry) {
    if (!choosable(entry)) return;
    popup.close();
    const control_id = el.getAttribute('data-control') || el.id;
    const message = { message_type: 'js2cpp_on_popup', control_id, value: entry.value };
    const index = el.getAttribute('data-index');
    if (index !== null) message.index = parseInt(index, 10);
    const build = popup.fields[control_id];
    if (build) {
      const extra = build(el, entry);
      if (extra === null) return;
      Object.assign(message, extra);
    }
    util.post(message);
  };

  function ensure_box() {
    if (box && box.isConnected) return box;
    box = util.el('div', { id: 'vt_listbox', role: 'listbox', tabindex: '-1', hidden: true });
    document.body.appendChild(box);
    box.addEventListener('mousedown', (ev) => ev.preventDefault());
    box.addEventListener('click', (ev) => {
      const opt = ev.target.closest('[role="option"]');
      if (!opt || !owner) return;
      const entry = state(owner).entries[parseInt(opt.getAttribute('data-i'), 10)];
      if (entry) popup.choose(owner, entry);
    });
    return box;
  }

  function set_active(i) {
    const opts = box.children;
    if (active >= 0 && opts[active]) opts[active].classList.remove('active');
    active = i;
    if (active >= 0 && opts[active]) {
      opts[active].classList.add('active');
      box.setAttribute('aria-activedescendant', opts[active].id);
      if (opts[active].scrollIntoView) opts[active].scrollIntoView({ block: 'nearest' });
    }
  }

  const intersects = (a, b) => a.left < b.left + b.width && b.left < a.left + a.width &&
    a.top < b.top + b.height && b.top < a.top + a.height;

  // Places the list box beside its popup clear of the native views when it
  // can; else the video and waveform areas it covers count as hidden.
  function place(el) {
    const r = el.getBoundingClientRect();
    // Wide enough for the longest entry (about 7 px a character) and the hint.
    const longest = state(el).entries.reduce((m, e) => Math.max(m, e.name.length), 0);
    const w = Math.min(360, Math.max(r.width, 120, longest * 7 + 24, el.hasAttribute('data-hint') ? 270 : 0));
    const h = Math.min(state(el).entries.length, 16) * 22 + 2 + (el.hasAttribute('data-hint') ? 22 : 0);
    const vw = window.innerWidth, vh = window.innerHeight;
    const lefts = [r.left, r.right - w];
    const tops = [r.bottom + 2, r.top - h - 2];
    const natives = vt.layout ? vt.layout.native_rects() : [];
    let chosen = null, fallback = null;
    for (const top of tops) {
      for (const left of lefts) {
        const rect = { left, top, width: w, height: h };
        if (left < 0 || top < 0 || left + w > vw || top + h > vh) continue;
        if (!fallback) fallback = rect;
        if (!natives.some((n) => intersects(n, rect))) { chosen = rect; break; }
      }
      if (chosen) break;
    }
    const rect = chosen || fallback || { left: Math.max(0, Math.min(r.left, vw - w)), top: Math.max(0, vh - h), width: w, height: h };
    popup.covered = new Set(natives.filter((n) => n.hideable && intersects(n, rect)).map((n) => n.name));
    box.style.setProperty('left', Math.round(rect.left) + 'px');
    box.style.setProperty('top', Math.round(rect.top) + 'px');
    box.style.setProperty('width', Math.round(w) + 'px');
  }

  popup.open = function (el) {
    if (owner === el) return;
    popup.close();
    ensure_box();
    owner = el;
    box.textContent = '';
    const st = state(el);
    let sel = -1;
    st.entries.forEach((e, i) => {
      const opt = util.el('div', {
        role: 'option', id: 'vt_option_' + i, 'data-i': i,
        'aria-selected': e.value === st.selected ? 'true' : 'false',
        'aria-disabled': choosable(e) ? null : 'true',
      }, e.name);
      if (e.value === st.selected) sel = i;
      box.appendChild(opt);
    });
    const label = el.getAttribute('aria-label');
    if (label) box.setAttribute('aria-label', label);
    // A hint under the entries (the routing lists name their modifier keys).
    const hint = el.getAttribute('data-hint');
    if (hint) box.appendChild(util.el('div', { class: 'hint', 'aria-hidden': 'true' }, hint));
    box.hidden = false;
    place(el);
    el.setAttribute('aria-expanded', 'true');
    set_active(sel >= 0 ? sel : st.entries.findIndex(choosable));
    if (vt.layout) vt.layout.schedule();
  };

  popup.close = function () {
    if (!owner) return;
    owner.setAttribute('aria-expanded', 'false');
    owner = null;
    active = -1;
    if (box) { box.hidden = true; box.textContent = ''; }
    popup.covered = new Set();
    if (vt.layout) vt.layout.schedule();
  };
  popup.toggle = function (el) { if (owner === el) popup.close(); else popup.open(el); };
  popup.is_open = () => owner !== null;
  popup.owner = () => owner;

  function move(step) {
    const entries = state(owner).entries;
    for (let i = active + step; i >= 0 && i < entries.length; i += step) {
      if (choosable(entries[i])) { set_active(i); return; }
    }
  }

  document.addEventListener('keydown', (ev) => {
    if (!owner) return;
    const entries = state(owner).entries;
    // The keys the list box uses go no further (a dialog's Enter and Escape).
    if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); const o = owner; popup.close(); o.focus(); }
    else if (ev.key === 'ArrowDown') { ev.preventDefault(); ev.stopPropagation(); move(1); }
    else if (ev.key === 'ArrowUp') { ev.preventDefault(); ev.stopPropagation(); move(-1); }
    else if (ev.key === 'Enter' || ev.key === ' ') {
      ev.preventDefault();
      ev.stopPropagation();
      if (entries[active]) popup.choose(owner, entries[active]);
    } else if (ev.key === 'Tab') popup.close();
    else if (ev.key.length === 1 && !ev.ctrlKey && !ev.metaKey) {
      const now = Date.now();
      typed = (now - typed_at < 800 ? typed : '') + ev.key.toLowerCase();
      typed_at = now;
      const i = entries.findIndex((e) => choosable(e) && e.name.toLowerCase().startsWith(typed));
      if (i >= 0) set_active(i);
    }
  }, true);
  document.addEventListener('mousedown', (ev) => {
    if (!owner) return;
    if (box && box.contains(ev.target)) return;
    if (owner.contains(ev.target)) return;
    popup.close();
  }, true);

  // The program's popup-list message: refill and select.
  popup.on_list = function (fn, arg, name_key) {
    const key = name_key || 'popup_element_name';
    if (!util.check(arg, { [key]: 'string', selected_element: 'any', elements: 'array' }, fn)) return false;
    const el = util.find(arg[key], fn);
    if (!el) return false;
    if (!el.classList.contains('popup')) { util.warn_once(fn, 'not popup ' + arg[key], '"' + arg[key] + '" is no popup'); return false; }
    const entries = popup.parse_entries(arg.elements, fn);
    if (!entries) return false;
    const sel = arg.selected_element;
    popup.fill(el, entries, sel === null || typeof sel === 'object' ? '' : String(sel));
    return true;
  };

  vt.popup = popup;
})(window.vt = window.vt || {});
