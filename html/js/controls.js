// Click delegation, fields, folding panels, roving groups and the generic
// program calls every page shares (text, value, display, panels).
(function (vt) {
  'use strict';
  const util = vt.util;
  const controls = {};

  // control id -> fn(element, event) giving the extra fields of its click,
  // or null when the click sends nothing.
  controls.click_fields = Object.create(null);
  // Called after a program call changed what the page shows, so that the
  // native-area report can follow (set by layout.js).
  controls.changed = function () { if (vt.layout) vt.layout.schedule(); };

  controls.click_message = function (el, ev) {
    const control_id = el.getAttribute('data-control') || el.id;
    const message = { message_type: 'js2cpp_on_click', control_id };
    const index = el.getAttribute('data-index');
    if (index !== null) message.index = parseInt(index, 10);
    const build = controls.click_fields[control_id];
    if (build) {
      const extra = build(el, ev || {});
      if (extra === null) return null;
      Object.assign(message, extra);
    }
    return message;
  };

  function on_click(ev) {
    const el = ev.target && ev.target.closest ? ev.target.closest('button[data-control]') : null;
    if (!el || el.disabled || el.hasAttribute('data-noclick') || el.classList.contains('popup')) return;
    const message = controls.click_message(el, ev);
    if (message) util.post(message);
  }

  // A text field that commits on Enter and on leaving when changed; Escape
  // restores the last committed (or program-set) text. commit(text) returns
  // false to refuse the text: the field then shows the warning state.
  controls.field = function (input, commit) {
    input._vt_committed = input.value;
    input._vt_field = true;
    function try_commit() {
      if (input.value === input._vt_committed) { input.classList.remove('warning'); return true; }
      if (commit(input.value) === false) {
        input.classList.add('warning');
        return false;
      }
      input.classList.remove('warning');
      input._vt_committed = input.value;
      return true;
    }
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); try_commit(); }
      else if (ev.key === 'Escape') {
        if (input.value !== input._vt_committed) { ev.stopPropagation(); ev.preventDefault(); }
        input.value = input._vt_committed;
        input.classList.remove('warning');
      }
    });
    input.addEventListener('blur', () => { try_commit(); });
  };

  // Sets a field's text from the program: while the user edits it the text
  // waits, and Escape restores to it.
  controls.set_field = function (input, text) {
    const editing = document.activeElement === input && input.value !== input._vt_committed;
    input._vt_committed = text;
    if (!editing) { input.value = text; input.classList.remove('warning'); }
  };

  // An integer field: the text must be a whole number within [min, max].
  controls.parse_int = function (text, min, max) {
    const t = String(text).trim();
    if (!/^[-+]?\d+$/.test(t)) return null;
    const n = parseInt(t, 10);
    if (!Number.isSafeInteger(n) || n < min || n > max) return null;
    return n;
  };

  // Roving group: only one item of the container is in the tab order; ↑/↓
  // (or Ctrl+←/→ when horizontal) reach the same control in the next item.
  controls.roving = function (container, item_selector, horizontal) {
    function items() { return Array.from(container.querySelectorAll(item_selector)); }
    function focusables(item) { return Array.from(item.querySelectorAll('button, input, [role="slider"]')); }
    function make_current(item) {
      for (const it of items()) {
        const t = it === item ? 0 : -1;
        for (const f of focusables(it)) if (f.tabIndex !== t || !f.hasAttribute('tabindex')) f.tabIndex = t;
      }
      container._vt_current = item ? item.getAttribute('data-index') : null;
    }
    container.addEventListener('focusin', (ev) => {
      const item = ev.target.closest(item_selector);
      if (item && item.getAttribute('data-index') !== container._vt_current) make_current(item);
    });
    container.addEventListener('keydown', (ev) => {
      const fwd = horizontal ? (ev.ctrlKey && ev.key === 'ArrowRight') : ev.key === 'ArrowDown';
      const back = horizontal ? (ev.ctrlKey && ev.key === 'ArrowLeft') : ev.key === 'ArrowUp';
      if (!fwd && !back) return;
      if (ev.target.getAttribute('role') === 'slider' && !horizontal) return;
      if (ev.target.tagName === 'INPUT' && !horizontal) return;
      const item = ev.target.closest(item_selector);
      if (!item) return;
      const list = items();
      const next = list[list.indexOf(item) + (fwd ? 1 : -1)];
      if (!next) return;
      // The same control of the next item, the tab prefix aside (the mixer's
      // transmit strips run on into its receive strips).
      const control = (ev.target.getAttribute('data-control') || '').replace(/^(tr|rc)_/, '');
      const target = control ? Array.from(focusables(next)).find((f) =>
        (f.getAttribute('data-control') || '').replace(/^(tr|rc)_/, '') === control) : null;
      const f = target || focusables(next)[0];
      if (f) { ev.preventDefault(); make_current(next); f.focus(); }
    });
    return {
      // After a rebuild: the same item stays current where it still exists.
      refresh() {
        const list = items();
        const keep = list.find((it) => it.getAttribute('data-index') === container._vt_current);
        make_current(keep || list[0] || null);
      },
    };
  };

  // Paired touch messages around a drag made with a finger.
  controls.touch = function (is_touched) {
    util.post({ message_type: 'js2cpp_canvas_touch', is_touched });
  };

  // A dialog's keys: Enter presses the default (a focused button presses
  // itself, a field that took the Enter keeps it), Escape cancels.
  controls.dialog_keys = function (on_enter, on_escape) {
    document.addEventListener('keydown', (ev) => {
      if (ev.defaultPrevented) return;
      if (ev.key === 'Enter' && on_enter) {
        const t = ev.target;
        if (t && (t.tagName === 'BUTTON' || t.getAttribute && t.getAttribute('role') === 'slider')) return;
        ev.preventDefault();
        on_enter(ev);
      } else if (ev.key === 'Escape' && on_escape) {
        ev.preventDefault();
        on_escape(ev);
      }
    });
  };

  // A checkbox posts its new state.
  controls.checkbox = function (input) {
    input.addEventListener('change', () => {
      util.post({ message_type: 'js2cpp_on_checkbox', control_id: input.getAttribute('data-control') || input.id, checked: input.checked });
    });
  };

  // ---- generic program calls ----
  controls.stxt_hooks = [];
  controls.val_hooks = Object.create(null);
  // Per control id: called after the program changed the element's text.
  controls.txt_hooks = Object.create(null);

  function txt(arg) {
    const fn = 'cpp2js_change_textContent';
    if (!util.check(arg, { control_id: 'string', label: 'string' }, fn)) return;
    const el = util.find(arg.control_id, fn);
    if (!el) return;
    if (el.textContent !== arg.label) el.textContent = arg.label;
    const hook = controls.txt_hooks[arg.control_id];
    if (hook) hook(el);
  }

  function stxt(arg) {
    const fn = 'cpp2js_change_scrollable_textContent';
    if (!util.check(arg, { container_id: 'string', control_id: 'string', label: 'string' }, fn)) return;
    const container = util.find(arg.container_id, fn);
    const el = util.find(arg.control_id, fn);
    if (!container || !el) return;
    if (!container.contains(el)) {
      util.warn_once(fn, 'in ' + arg.control_id, '"' + arg.control_id + '" is not inside "' + arg.container_id + '"');
      return;
    }
    el.textContent = arg.label;
    el.title = arg.label;
    container.scrollLeft = 0;
    el.scrollLeft = 0;
    if (el.parentElement && el.parentElement.classList.contains('cut-start')) cut_start(el, arg.label);
    for (const hook of controls.stxt_hooks) hook(arg);
  }

  // A text cut at its start (a path, whose end names the file) shows "…"
  // where it was cut; the whole text is the hint. The cut follows the box's
  // width: window size, a side column's scroll bar, an unfolded panel.
  function cut_start(span, text) {
    span._vt_full = text;
    fit_start(span);
    const box = span.parentElement;
    if (!box._vt_fit && window.ResizeObserver) {
      box._vt_fit = new ResizeObserver(() => { if (span._vt_full !== undefined) fit_start(span); });
      box._vt_fit.observe(box);
    }
  }
  function fit_start(span) {
    const box = span.parentElement;
    const chars = Array.from(span._vt_full);
    const fits = () => box.scrollWidth <= box.clientWidth;
    util.set_text(span, span._vt_full);
    if (fits()) return;
    // The fewest characters dropped from the start that let the rest fit.
    let lo = 1, hi = chars.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      span.textContent = '\u2026' + chars.slice(mid).join('');
      if (fits()) hi = mid; else lo = mid + 1;
    }
    span.textContent = '\u2026' + chars.slice(lo).join('');
  }

  function val(arg) {
    const fn = 'cpp2js_change_value';
    if (!util.check(arg, { control_id: 'string', value: 'any' }, fn)) return;
    if (typeof arg.value !== 'string' && typeof arg.value !== 'number' && typeof arg.value !== 'boolean') {
      util.warn_once(fn, 'value', '"value" is not a text or a number');
      return;
    }
    const el = util.find(arg.control_id, fn);
    if (!el) return;
    const text = String(arg.value);
    const hook = controls.val_hooks[arg.control_id];
    if (hook) { hook(el, arg.value); return; }
    if (el.classList.contains('popup') && vt.popup) vt.popup.select(el, text);
    else if (el.tagName === 'INPUT') controls.set_field(el, text);
    else el.textContent = text;
  }

  function disp(arg) {
    const fn = 'cpp2js_change_display';
    if (!util.check(arg, { control_id: 'string', display: 'string' }, fn)) return;
    const el = util.find(arg.control_id, fn);
    if (!el) return;
    if (arg.display === 'none') { el.hidden = true; el.classList.remove('invisible'); }
    else if (arg.display === 'flex') { el.hidden = false; el.classList.remove('invisible'); }
    else if (arg.display === 'hidden') { el.hidden = false; el.classList.add('invisible'); }
    else { util.warn_once(fn, 'display ' + arg.display, 'unknown display "' + arg.display.slice(0, 40) + '"'); return; }
    controls.changed();
  }

  // Folds or opens a panel and marks its heads.
  controls.set_folded = function (panel, folded) {
    panel.hidden = folded;
    const heads = document.querySelectorAll('[aria-controls="' + panel.id + '"]');
    for (const h of heads) h.setAttribute('aria-expanded', folded ? 'false' : 'true');
  };
  controls.fold_hooks = Object.create(null);

  function fold(arg) {
    const fn = 'cpp2js_collapse_panel';
    if (!util.check(arg, { is_collapse: 'boolean', button_id: '~string', panel_id: 'string', focus_id: '~string' }, fn)) return;
    const hook = controls.fold_hooks[arg.panel_id];
    if (hook) { hook(arg); controls.changed(); return; }
    const panel = util.find(arg.panel_id, fn);
    if (!panel) return;
    controls.set_folded(panel, arg.is_collapse);
    if (!arg.is_collapse && arg.focus_id) {
      const f = document.getElementById(arg.focus_id);
      if (f) f.focus();
    }
    if (vt.popup) vt.popup.close();
    controls.changed();
  }

  controls.register_generic = function () {
    const kf = window.kf;
    kf.on('cpp2js_change_textContent', txt);
    kf.on('cpp2js_change_scrollable_textContent', stxt);
    kf.on('cpp2js_change_value', val);
    kf.on('cpp2js_change_display', disp);
    kf.on('cpp2js_collapse_panel', fold);
  };

  // A click puts the clicked button's hint away until the pointer leaves
  // the button: the window or menu the click opens would otherwise come up
  // under the hint, which the web view shows a moment later.
  // A hint the page changes while it is away (through set_hint) waits for
  // the pointer to leave as well; one the page takes back stays away.
  function hint_away(ev) {
    const b = ev.target && ev.target.closest ? ev.target.closest('button[title]') : null;
    if (!b || b.hasAttribute('data-noclick') || b._vt_hint_away) return;
    const away = { hint: b.title };
    b._vt_hint_away = away;
    b.removeAttribute('title');
    b.addEventListener('pointerleave', () => {
      delete b._vt_hint_away;
      // A title set straight on the button meanwhile is the newer one.
      if (!b.hasAttribute('title') && away.hint) b.title = away.hint;
    }, { once: true });
  }

  // Sets a control's hint, or takes it away when `text` is empty or null.
  controls.set_hint = function (el, text) {
    if (el._vt_hint_away) { el._vt_hint_away.hint = text || ''; return; }
    if (text) util.set_attr(el, 'title', text);
    else if (el.hasAttribute('title')) el.removeAttribute('title');
  };

  document.addEventListener('click', hint_away, true);
  document.addEventListener('click', on_click);
  vt.controls = controls;
})(window.vt = window.vt || {});
