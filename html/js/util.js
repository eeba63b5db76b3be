// Shared helpers of every page: argument checks, warnings once per key,
// formats, colours and element building.
(function (vt) {
  'use strict';
  const util = {};
  const warned = new Set();

  // One console warning per (function, key): a program sending the same bad
  // call many times a second does not flood the console.
  util.warn_once = function (fn, key, text) {
    const k = fn + '\u0000' + key;
    if (warned.has(k)) return;
    warned.add(k);
    console.warn(fn + ': ' + text);
  };

  function kind_ok(value, kind) {
    switch (kind) {
      case 'string': return typeof value === 'string';
      case 'boolean': return typeof value === 'boolean';
      case 'number': return typeof value === 'number' && Number.isFinite(value);
      case 'int': return Number.isInteger(value);
      case 'array': return Array.isArray(value);
      case 'object': return value !== null && typeof value === 'object' && !Array.isArray(value);
      case 'any': return value !== undefined;
      default: return false;
    }
  }

  // True when arg is an object whose keys have the kinds of spec: "string",
  // "boolean", "number", "int", "array", "object", "any"; a trailing "?"
  // also takes null, a leading "~" lets the key be absent. Otherwise one
  // warning and false: the caller then changes nothing.
  util.check = function (arg, spec, fn) {
    if (!kind_ok(arg, 'object')) {
      util.warn_once(fn, '\u0000arg', 'the argument is not an object');
      return false;
    }
    for (const key of Object.keys(spec)) {
      let kind = spec[key];
      const optional = kind[0] === '~';
      if (optional) kind = kind.slice(1);
      const nullable = kind.endsWith('?');
      if (nullable) kind = kind.slice(0, -1);
      const value = arg[key];
      if (value === undefined && optional) continue;
      if (value === null && nullable) continue;
      if (!kind_ok(value, kind)) {
        util.warn_once(fn, key, '"' + key + '" is not ' + (nullable ? kind + ' or null' : kind));
        return false;
      }
    }
    return true;
  };

  // The element with that id, or a warning once per (function, id) and null.
  util.find = function (id, fn) {
    const el = typeof id === 'string' && id !== '' ? document.getElementById(id) : null;
    if (!el) util.warn_once(fn, 'id ' + id, 'no element "' + String(id).slice(0, 80) + '"');
    return el;
  };

  // A program colour as CSS, or null: #rgb, #rrggbb, #rrggbbaa, transparent,
  // or 6 or 8 hex digits without the '#'.
  util.color = function (text) {
    if (typeof text !== 'string') return null;
    const t = text.trim();
    if (t === 'transparent') return t;
    if (/^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(t)) return t;
    if (/^([0-9a-f]{6}|[0-9a-f]{8})$/i.test(t)) return '#' + t;
    return null;
  };

  util.set_color = function (el, property, text) {
    const c = util.color(text);
    if (c) el.style.setProperty(property, c);
    else el.style.removeProperty(property);
  };

  // [r, g, b, a] of a program colour, each 0..1; null for one that is not
  // a colour.
  function rgba(text) {
    const c = util.color(text);
    if (!c) return null;
    if (c === 'transparent') return [0, 0, 0, 0];
    let h = c.slice(1);
    if (h.length === 3) h = h.replace(/./g, (d) => d + d);
    const at = (i) => parseInt(h.slice(i, i + 2), 16) / 255;
    return [at(0), at(2), at(4), h.length === 8 ? at(6) : 1];
  }
  // Relative luminance (WCAG 2) of [r, g, b].
  function luminance(c) {
    const lin = (v) => (v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4));
    return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
  }
  // The colour the eye sees where `background` lies over `behind` (opaque),
  // as the page composites it; `background` itself when it is opaque; null
  // when neither gives an opaque colour.
  function seen(background, behind) {
    const b = rgba(background);
    if (!b) return null;
    if (b[3] === 1) return b;
    const u = behind === undefined ? null : rgba(behind);
    if (!u || u[3] !== 1) return null;
    return [0, 1, 2].map((i) => b[i] * b[3] + u[i] * (1 - b[3]));
  }
  const contrast = (a, b) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  function ratio(text, background, behind) {
    const f = rgba(text), b = seen(background, behind);
    return !f || f[3] !== 1 || !b ? null : contrast(luminance(f), luminance(b));
  }
  // A text colour readable on `background`: `text` itself when it reaches
  // 4.5:1 there (WCAG AA for small text), else black or white, whichever
  // contrasts more. A background that is not opaque is taken over `behind`
  // (the opaque colour that shows through it); without one, `text` stays
  // as it is.
  util.readable_color = function (text, background, behind) {
    const r = ratio(text, background, behind);
    if (r === null || r >= 4.5) return text;
    const bg = luminance(seen(background, behind));
    return contrast(0, bg) >= contrast(1, bg) ? '#000000' : '#ffffff';
  };
  util.contrast_ratio = function (text, background, behind) { return ratio(text, background, behind); };
  // The value of a colour token of the page's style ("--c-panel").
  util.token = function (name) {
    return window.getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  };

  const MINUS = '\u2212';
  util.MINUS = MINUS;
  // "−6.0 dB"; "−∞ dB" at or below −72 dB and for a silent channel's null.
  util.format_db = function (db) {
    if (typeof db !== 'number' || !Number.isFinite(db) || db <= -72) return MINUS + '\u221e dB';
    const t = db.toFixed(1);
    return (t[0] === '-' ? MINUS + t.slice(1) : t) + ' dB';
  };
  util.format_pan = function (v) {
    const p = Math.round(Math.max(-1, Math.min(1, v)) * 100);
    return p === 0 ? 'C' : (p < 0 ? 'L ' + -p : 'R ' + p);
  };
  // A video position H:MM:SS.s.
  util.format_seconds = function (s) {
    if (typeof s !== 'number' || !Number.isFinite(s) || s < 0) s = 0;
    const tenths = Math.floor(s * 10 + 1e-6);
    const h = Math.floor(tenths / 36000);
    const m = Math.floor(tenths / 600) % 60;
    const sec = Math.floor(tenths / 10) % 60;
    return h + ':' + String(m).padStart(2, '0') + ':' + String(sec).padStart(2, '0') + '.' + (tenths % 10);
  };

  // el('button', {id: 'x', class: 'a b', 'aria-label': 'y'}, 'text')
  util.el = function (tag, attrs, text) {
    const e = document.createElement(tag);
    if (attrs) {
      for (const k of Object.keys(attrs)) {
        const v = attrs[k];
        if (v === undefined || v === null || v === false) continue;
        if (k === 'class') e.className = v;
        else e.setAttribute(k, v === true ? '' : String(v));
      }
    }
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  };

  // Setters that leave an unchanged element alone: a refill of many rows
  // then invalidates only what changed.
  util.set_pressed = function (el, on) { util.set_attr(el, 'aria-pressed', on ? 'true' : 'false'); };
  util.set_attr = function (el, name, value) { if (el.getAttribute(name) !== value) el.setAttribute(name, value); };
  util.set_text = function (el, text) { if (el.textContent !== text) el.textContent = text; };
  util.is_pressed = function (el) { return el.getAttribute('aria-pressed') === 'true'; };

  // Posts a message unless a field is missing (a half-filled message would
  // stop the program's handler).
  util.post = function (message) {
    for (const k of Object.keys(message)) {
      const v = message[k];
      if (v === undefined || (typeof v === 'number' && !Number.isFinite(v))) {
        console.warn('post: ' + message.message_type + ' has no valid "' + k + '"; not sent');
        return false;
      }
    }
    return window.kf ? window.kf.post(message) : false;
  };

  // The start-up object, or an empty object when the page runs outside the program.
  util.start_object = function () {
    const o = typeof window.kf_cpp === 'undefined' ? null : window.kf_cpp;
    return o !== null && typeof o === 'object' && !Array.isArray(o) ? o : {};
  };
  util.pick = function (o, key, kind, fallback) {
    const v = o[key];
    if (kind === 'number' ? typeof v === 'number' && Number.isFinite(v) : typeof v === kind) return v;
    return fallback;
  };

  // Runs fn on the next animation frame, or soon where there are none.
  util.frame = function (fn) {
    if (typeof window.requestAnimationFrame === 'function') return window.requestAnimationFrame(fn);
    return setTimeout(fn, 16);
  };

  vt.util = util;
})(window.vt = window.vt || {});
