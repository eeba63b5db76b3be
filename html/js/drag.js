// Fader, knob and seek bar: relative drags, keys, one message per animation
// frame while moving and one on release, paired touch messages.
(function (vt) {
  'use strict';
  const util = vt.util;
  const drag = {};
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

  // Posts the latest value at most once per animation frame.
  drag.throttle = function (post) {
    let pending = null, scheduled = false;
    return {
      push(v) {
        pending = v;
        if (scheduled) return;
        scheduled = true;
        util.frame(() => {
          scheduled = false;
          if (pending !== null) { const p = pending; pending = null; post(p); }
        });
      },
      flush(v) { pending = null; post(v); },
    };
  };

  // Follows one pointer from down to up on the window, so a drag leaving the
  // control goes on; touches are announced to the program in pairs.
  // Makes `el` an empty, focusable slider of class `cls` over min … max.
  function make_slider(el, cls, min, max, name) {
    el.classList.add(cls);
    el.setAttribute('role', 'slider');
    el.setAttribute('tabindex', el.getAttribute('tabindex') || '0');
    el.setAttribute('aria-valuemin', String(min));
    el.setAttribute('aria-valuemax', String(max));
    if (name) el.setAttribute('aria-label', name);
    el.textContent = '';
  }

  function follow(el, ev, on_move, on_end) {
    const touch = ev.pointerType === 'touch';
    const id = ev.pointerId;
    if (touch) vt.controls.touch(true);
    if (typeof el.setPointerCapture === 'function' && id !== undefined) {
      try { el.setPointerCapture(id); } catch (e) { /* no capture: the window still follows */ }
    }
    el._vt_dragging = true;
    function move(e) { if (id === undefined || e.pointerId === undefined || e.pointerId === id) on_move(e); }
    function end(e) {
      if (id !== undefined && e.pointerId !== undefined && e.pointerId !== id) return;
      window.removeEventListener('pointermove', move, true);
      window.removeEventListener('pointerup', end, true);
      window.removeEventListener('pointercancel', end, true);
      el._vt_dragging = false;
      on_end(e);
      if (touch) vt.controls.touch(false);
    }
    window.addEventListener('pointermove', move, true);
    window.addEventListener('pointerup', end, true);
    window.addEventListener('pointercancel', end, true);
  }

  // ---- fader: −∞, then −72 … +12 dB linear in dB, 0 dB at 6/7 ----
  const DB_MIN = -72, DB_MAX = 12, DB_BOTTOM = -120;
  drag.db_to_pos = (db) => (typeof db !== 'number' || !Number.isFinite(db) || db <= DB_MIN) ? 0 : clamp((db - DB_MIN) / (DB_MAX - DB_MIN), 0, 1);
  drag.pos_to_db = (p) => p <= 0 ? DB_BOTTOM : DB_MIN + p * (DB_MAX - DB_MIN);

  // opts: name (accessible name), send(db) while moving and on release,
  // reset() on double-click or Delete. Returns {set(db)}.
  drag.fader = function (el, opts) {
    make_slider(el, 'fader', DB_MIN, DB_MAX, opts.name);
    el.setAttribute('aria-orientation', 'vertical');
    el.appendChild(util.el('div', { class: 'track' }));
    const zero = el.appendChild(util.el('div', { class: 'zero' }));
    zero.style.setProperty('top', (100 / 7) + '%');
    const cap = el.appendChild(util.el('div', { class: 'cap' }));
    let pos = 0;
    const out = drag.throttle((p) => opts.send(Math.round(drag.pos_to_db(p) * 1000) / 1000));
    function render() {
      const top = ((1 - pos) * 100) + '%';
      if (cap.style.getPropertyValue('top') !== top) cap.style.setProperty('top', top);
      const db = drag.pos_to_db(pos);
      util.set_attr(el, 'aria-valuenow', String(Math.round(Math.max(db, DB_MIN) * 10) / 10));
      util.set_attr(el, 'aria-valuetext', util.format_db(db));
    }
    function set_pos(p) { pos = clamp(p, 0, 1); render(); }
    el.addEventListener('pointerdown', (ev) => {
      if (ev.button !== undefined && ev.button !== 0) return;
      ev.preventDefault();
      if (el.focus) el.focus();
      let y = ev.clientY;
      follow(el, ev, (e) => {
        const dy = e.clientY - y;
        y = e.clientY;
        set_pos(pos - dy / 100 * (e.shiftKey ? 0.1 : 1));
        out.push(pos);
      }, () => out.flush(pos));
    });
    el.addEventListener('dblclick', (ev) => { ev.preventDefault(); opts.reset(); });
    el.addEventListener('keydown', (ev) => {
      const step = ev.shiftKey ? 0.1 : 0.5;
      let db = pos <= 0 ? DB_MIN : drag.pos_to_db(pos);
      switch (ev.key) {
        case 'ArrowUp': case 'ArrowRight': db += step; break;
        case 'ArrowDown': case 'ArrowLeft': db -= step; break;
        case 'PageUp': db += 6; break;
        case 'PageDown': db -= 6; break;
        case 'Home': db = DB_MAX; break;
        case 'End': db = -Infinity; break;
        case 'Delete': case '0': ev.preventDefault(); opts.reset(); return;
        default: return;
      }
      ev.preventDefault();
      set_pos(db < DB_MIN ? 0 : drag.db_to_pos(db));
      out.flush(pos);
    });
    render();
    return {
      set(db) { if (!el._vt_dragging) set_pos(drag.db_to_pos(db)); },
      value() { return drag.pos_to_db(pos); },
    };
  };

  // ---- knob: pan −1 … +1, 100 px of vertical drag = the full range ----
  drag.knob = function (el, opts) {
    make_slider(el, 'knob', -1, 1, opts.name);
    const pointer = el.appendChild(util.el('div', { class: 'pointer' }));
    let value = 0;
    const out = drag.throttle((v) => opts.send(Math.round(v * 1000) / 1000));
    function set_value(v) {
      value = clamp(v, -1, 1);
      const turn = 'rotate(' + (value * 135) + 'deg)';
      if (pointer.style.getPropertyValue('transform') !== turn) pointer.style.setProperty('transform', turn);
      util.set_attr(el, 'aria-valuenow', String(Math.round(value * 100) / 100));
      util.set_attr(el, 'aria-valuetext', util.format_pan(value));
      util.set_attr(el, 'title', util.format_pan(value));
    }
    el.addEventListener('pointerdown', (ev) => {
      if (ev.button !== undefined && ev.button !== 0) return;
      ev.preventDefault();
      if (el.focus) el.focus();
      let y = ev.clientY;
      follow(el, ev, (e) => {
        const dy = e.clientY - y;
        y = e.clientY;
        set_value(value - dy / 100 * 2 * (e.shiftKey ? 0.1 : 1));
        out.push(value);
      }, () => out.flush(value));
    });
    el.addEventListener('dblclick', (ev) => { ev.preventDefault(); opts.reset(); });
    el.addEventListener('keydown', (ev) => {
      const step = ev.shiftKey ? 0.01 : 0.05;
      let v = value;
      switch (ev.key) {
        case 'ArrowUp': case 'ArrowRight': v += step; break;
        case 'ArrowDown': case 'ArrowLeft': v -= step; break;
        case 'PageUp': v += 0.25; break;
        case 'PageDown': v -= 0.25; break;
        case 'Home': v = 1; break;
        case 'End': v = -1; break;
        case 'Delete': case '0': ev.preventDefault(); opts.reset(); return;
        default: return;
      }
      ev.preventDefault();
      set_value(Math.round(v * 100) / 100);
      out.flush(value);
    });
    set_value(0);
    return {
      set(v) { if (!el._vt_dragging && typeof v === 'number' && Number.isFinite(v)) set_value(v); },
      value() { return value; },
    };
  };

  // ---- seek bar: fraction 0 … 1 ----
  // opts: name, live (send while moving) or not (send on release and keys),
  // send(fraction).
  drag.seek = function (el, opts) {
    make_slider(el, 'seek', 0, 100, opts.name);
    const fill = el.appendChild(util.el('div', { class: 'fill' }));
    let value = 0;
    let enabled = true;
    const out = drag.throttle((v) => opts.send(v));
    function set_value(v) {
      value = clamp(v, 0, 1);
      fill.style.setProperty('width', (value * 100) + '%');
      el.setAttribute('aria-valuenow', String(Math.round(value * 1000) / 10));
      el.setAttribute('aria-valuetext', Math.round(value * 100) + ' %');
    }
    function at(e) {
      const r = el.getBoundingClientRect();
      return r.width > 0 ? (e.clientX - r.left) / r.width : value;
    }
    el.addEventListener('pointerdown', (ev) => {
      if (!enabled || (ev.button !== undefined && ev.button !== 0)) return;
      ev.preventDefault();
      if (el.focus) el.focus();
      set_value(at(ev));
      if (opts.live) out.push(value);
      follow(el, ev, (e) => { set_value(at(e)); if (opts.live) out.push(value); }, (e) => {
        if (e && typeof e.clientX === 'number') set_value(at(e));
        out.flush(value);
      });
    });
    el.addEventListener('keydown', (ev) => {
      if (!enabled) return;
      const step = ev.shiftKey ? 0.001 : 0.01;
      let v = value;
      switch (ev.key) {
        case 'ArrowUp': case 'ArrowRight': v += step; break;
        case 'ArrowDown': case 'ArrowLeft': v -= step; break;
        case 'PageUp': v += 0.1; break;
        case 'PageDown': v -= 0.1; break;
        case 'Home': v = 0; break;
        case 'End': v = 1; break;
        default: return;
      }
      ev.preventDefault();
      set_value(v);
      out.flush(value);
    });
    set_value(0);
    return {
      set(v) { if (!el._vt_dragging && typeof v === 'number' && Number.isFinite(v)) set_value(v); },
      enable(on) { enabled = on; el.setAttribute('aria-disabled', on ? 'false' : 'true'); el.tabIndex = on ? 0 : -1; },
      value() { return value; },
    };
  };

  vt.drag = drag;
})(window.vt = window.vt || {});
