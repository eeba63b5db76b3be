// Channel lists of both tabs: rows of exactly one meter pitch, their
// routing, mute and solo, labels and the transmit selection for removal.
(function (vt) {
  'use strict';
  const util = vt.util, controls = vt.controls, popup = vt.popup;
  const main = vt.main = vt.main || {};
  const channels = {};
  const $ = (id) => document.getElementById(id);
  const state = { tr: { records: [], entries: [] }, rc: { records: [], entries: [] } };
  const selection = new Set();
  let anchor = null;
  const roving = {};

  const RECORD = {
    channel_label: 'string', streaming_muted: 'boolean', streaming_solo: 'boolean', mixer_muted: 'boolean', mixer_solo: 'boolean',
    disabled: '~boolean', volume_val: '~number?', panner_val: '~number?', session_color: '~string', stream_number: '~int',
    assigned_input: '~int', actual_input: '~int', assigned_output: '~int', actual_output: '~int',
  };
  channels.state = state;
  // The program reads the keys held when an entry is chosen.
  const ROUTE_HINT = 'Alt: all channels \u00b7 Alt+Shift: consecutive from here';
  channels.ROUTE_HINT = ROUTE_HINT;

  // A mute button keeps the program's "sounding" flag; it is lit when muted.
  channels.set_mute = function (el, sounding) {
    util.set_attr(el, 'data-on', sounding ? 'true' : 'false');
    util.set_pressed(el, !sounding);
  };
  function mute_fields(el) { return { value: el.getAttribute('data-on') === 'true' }; }
  function solo_fields(el, ev) { return { value: !util.is_pressed(el), multy_solo: ev.ctrlKey === true || ev.metaKey === true }; }
  for (const p of ['tr', 'rc']) {
    for (const where of ['streaming', 'mixer']) {
      controls.click_fields[p + '_' + where + '_channel_mute_button'] = mute_fields;
      controls.click_fields[p + '_' + where + '_channel_solo_button'] = solo_fields;
    }
  }

  // Shows a route popup's choice, and a warning while the route in use differs.
  channels.set_route = function (el, assigned, actual, kind) {
    // Marked before the choice shows, so what watches the choice sees both.
    const differs = actual !== undefined && actual !== assigned;
    if (el.classList.contains('warning') !== differs) el.classList.toggle('warning', differs);
    popup.select(el, String(assigned));
    if (differs) {
      const name = popup.name_of(el, String(actual));
      controls.set_hint(el, 'In use: ' + (name !== null ? name : 'none') + ' (the chosen ' + kind + ' is not available)');
    } else controls.set_hint(el, null);
  };

  // A label that turns into a field on double-click, F2 or Enter.
  channels.editable_label = function (span, index) {
    span.setAttribute('tabindex', '0');
    span.setAttribute('role', 'button');
    function edit() {
      if (span.hidden) return;
      const input = util.el('input', { type: 'text', class: span.className, 'aria-label': 'Name of channel ' + (index + 1), spellcheck: 'false' });
      input.value = span.textContent;
      span.hidden = true;
      span.parentNode.insertBefore(input, span.nextSibling);
      let done = false;
      function finish(commit) {
        if (done) return;
        done = true;
        const text = input.value;
        input.remove();
        span.hidden = false;
        if (commit && text !== span.textContent) {
          util.post({ message_type: 'js2cpp_set_tr_channel_label', index, message_value: text });
        }
        span.focus();
      }
      input.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter') { ev.preventDefault(); finish(true); }
        else if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); finish(false); }
      });
      input.addEventListener('blur', () => finish(true));
      input.focus();
      input.select();
    }
    span.addEventListener('dblclick', edit);
    span.addEventListener('keydown', (ev) => { if (ev.key === 'F2' || ev.key === 'Enter') { ev.preventDefault(); edit(); } });
  };

  function select_click(i, ev) {
    if (ev.shiftKey && anchor !== null) {
      selection.clear();
      for (let k = Math.min(anchor, i); k <= Math.max(anchor, i); k++) selection.add(k);
    } else if (ev.ctrlKey || ev.metaKey) {
      if (selection.has(i)) selection.delete(i); else selection.add(i);
      anchor = i;
    } else {
      const only = selection.size === 1 && selection.has(i);
      selection.clear();
      if (!only) selection.add(i);
      anchor = i;
    }
    show_selection();
  }
  function show_selection() {
    for (const b of document.querySelectorAll('#tr_channels_list .num')) {
      const on = selection.has(parseInt(b.getAttribute('data-index'), 10));
      if (b.classList.contains('selected') !== on) b.classList.toggle('selected', on);
      util.set_pressed(b, on);
    }
  }
  channels.selection = () => Array.from(selection).sort((a, b) => a - b);

  function make_row(p, r, i, entries) {
    const row = util.el('div', { class: 'channel-row', role: 'listitem', 'data-index': i });
    if (p === 'tr') {
      const num = util.el('button', { class: 'num', 'data-index': i, 'aria-pressed': 'false', 'aria-label': 'Select channel ' + (i + 1) }, i + 1);
      num.addEventListener('click', (ev) => select_click(i, ev));
      row.appendChild(num);
      const label = util.el('span', { id: 'tr_streaming_channel_label_' + i, class: 'label' });
      row.appendChild(label);
      channels.editable_label(label, i);
    } else {
      row.appendChild(util.el('span', { class: 'num bar' }, i + 1));
      row.appendChild(util.el('span', { id: 'rc_streaming_channel_label_' + i, class: 'label' }));
    }
    const route = util.el('button', { id: p + '_streaming_channel_popup_' + i, 'data-control': p + '_streaming_channel_popup',
      'data-index': i, 'data-hint': ROUTE_HINT, 'aria-label': (p === 'tr' ? 'Input of channel ' : 'Output of channel ') + (i + 1) });
    popup.make(route);
    row.appendChild(route);
    row.appendChild(util.el('button', { id: p + '_streaming_channel_mute_button_' + i, class: 'small mute', 'data-control': p + '_streaming_channel_mute_button',
      'data-index': i, 'aria-label': 'Mute channel ' + (i + 1) }, 'M'));
    row.appendChild(util.el('button', { id: p + '_streaming_channel_solo_button_' + i, class: 'small solo', 'data-control': p + '_streaming_channel_solo_button',
      'data-index': i, 'aria-label': 'Solo channel ' + (i + 1) }, 'S'));
    row.appendChild(util.el('div', { class: 'meter' }));
    return row;
  }

  // Shows a record in its row (new or kept from the last list).
  function fill_row(row, p, r, i, entries) {
    const label = document.getElementById(p + '_streaming_channel_label_' + i);
    util.set_text(label, r.channel_label);
    util.set_attr(label, 'title', r.channel_label);
    if (p === 'rc') {
      const num = row.firstElementChild;
      util.set_attr(num, 'title', 'Stream ' + (r.stream_number !== undefined ? r.stream_number : ''));
      util.set_color(num, 'border-left-color', r.session_color);
    }
    const route = document.getElementById(p + '_streaming_channel_popup_' + i);
    popup.fill(route, entries, '');
    channels.set_route(route, p === 'tr' ? r.assigned_input : r.assigned_output, p === 'tr' ? r.actual_input : r.actual_output,
      p === 'tr' ? 'input' : 'output');
    channels.set_mute(document.getElementById(p + '_streaming_channel_mute_button_' + i), !r.streaming_muted);
    util.set_pressed(document.getElementById(p + '_streaming_channel_solo_button_' + i), r.streaming_solo);
    const off = p === 'tr' && r.disabled === true;
    if (row.classList.contains('disabled') !== off) row.classList.toggle('disabled', off);
    if (off) util.set_attr(row, 'title', 'Not streamed: 128 channels at most'); else if (row.hasAttribute('title')) row.removeAttribute('title');
  }

  function check_list(arg, fn, names_key) {
    if (!util.check(arg, { channels_list: 'array?', [names_key]: 'array' }, fn)) return null;
    const records = arg.channels_list || [];
    for (const r of records) if (!util.check(r, RECORD, fn)) return null;
    const entries = popup.parse_entries(arg[names_key], fn);
    if (!entries) return null;
    return { records, entries };
  }

  // Rebuilds one tab's rows and strips, keeping focus, selection and scroll:
  // the rows and strips of channels that stay are refilled in place, only
  // added channels get new ones.
  channels.rebuild = function (p, records, entries) {
    const list = $(p + '_channels_list');
    const owner = popup.owner();
    if (owner && (list.contains(owner) || $(p + '_mixer_strips').contains(owner))) popup.close();
    state[p] = { records, entries };
    const rows = list.querySelectorAll(':scope > .channel-row');
    const focused = document.activeElement;
    for (let i = records.length; i < rows.length; i++) rows[i].remove();
    let add_row = list.querySelector(':scope > .add-row');
    if (p === 'tr' && !add_row) {
      add_row = util.el('div', { class: 'add-row' });
      add_row.appendChild(util.el('button', { id: 'tr_streaming_channels_block', 'data-control': 'tr_streaming_channels_block' }, '+ Add channel'));
      list.appendChild(add_row);
    }
    const frag = document.createDocumentFragment();
    records.forEach((r, i) => { if (i >= rows.length) frag.appendChild(make_row(p, r, i, entries)); });
    list.insertBefore(frag, add_row);
    records.forEach((r, i) => fill_row(list.children[i], p, r, i, entries));
    if (p === 'tr') {
      for (const k of Array.from(selection)) if (k >= records.length) selection.delete(k);
      $('tr_streaming_channel_minus_button').disabled = records.length === 0;
      show_selection();
    }
    $(p + '_channel_count').textContent = String(records.length);
    if (p === 'rc') {
      $('rc_channel_count').hidden = records.length === 0;
      main.receive.hints();
    }
    main.mixer.rebuild(p, records, entries);
    roving[p].refresh();
    // Focus that was in a removed row goes to the list.
    if (focused && focused !== document.body && !focused.isConnected && list.focus) {
      list.tabIndex = -1;
      list.focus();
    }
    controls.changed();
  };

  function refill(p, records, entries) {
    if (records.length !== state[p].records.length) { channels.rebuild(p, records, entries); return; }
    state[p] = { records, entries };
    const kind = p === 'tr' ? 'input' : 'output';
    records.forEach((r, i) => {
      const a = p === 'tr' ? r.assigned_input : r.assigned_output, b = p === 'tr' ? r.actual_input : r.actual_output;
      for (const id of [p + '_streaming_channel_popup_' + i, p + '_mixer_channel_popup_' + i]) {
        const el = $(id);
        if (!el) continue;
        popup.fill(el, entries, '');
        channels.set_route(el, a, b, kind);
      }
    });
  }

  function labels(arg) {
    const fn = 'cpp2js_update_channel_labels';
    if (!util.check(arg, { tab_prefix: 'string', channel_labels_list: 'array?' }, fn)) return;
    const p = arg.tab_prefix;
    if (p !== 'tr' && p !== 'rc') { util.warn_once(fn, 'tab ' + p, 'no tab "' + p.slice(0, 20) + '"'); return; }
    const list = arg.channel_labels_list || [];
    if (!list.every((t) => typeof t === 'string')) { util.warn_once(fn, 'channel_labels_list', 'a label is no text'); return; }
    list.forEach((text, i) => {
      for (const id of [p + '_streaming_channel_label_' + i, p + '_mixer_channel_label_' + i]) {
        const el = $(id);
        if (el) { el.textContent = text; el.title = text; }
      }
      if (state[p].records[i]) state[p].records[i].channel_label = text;
    });
  }

  function button_call(fn, cls) {
    return (arg) => {
      if (!util.check(arg, { control_id: 'string', is_button_on: 'boolean' }, fn)) return;
      const el = util.find(arg.control_id, fn);
      if (!el) return;
      if (!el.classList.contains(cls)) { util.warn_once(fn, 'kind ' + arg.control_id, '"' + arg.control_id + '" is no ' + cls + ' button'); return; }
      if (cls === 'mute') channels.set_mute(el, arg.is_button_on);
      else util.set_pressed(el, arg.is_button_on);
    };
  }

  channels.init = function () {
    roving.tr = controls.roving($('tr_channels_list'), '.channel-row', false);
    roving.rc = controls.roving($('rc_channels_list'), '.channel-row', false);
    controls.click_fields.tr_streaming_channel_minus_button = () => {
      const n = state.tr.records.length;
      if (n === 0) return null;
      const sel = channels.selection();
      return { indexes: sel.length ? sel : [n - 1] };
    };
    // A mixer label's new text names the row too.
    controls.stxt_hooks.push((arg) => {
      const m = /^tr_mixer_channel_label_(\d+)$/.exec(arg.control_id);
      const row = m ? $('tr_streaming_channel_label_' + m[1]) : null;
      if (row) { row.textContent = arg.label; row.title = arg.label; }
    });
    channels.rebuild('tr', [], []);
    channels.rebuild('rc', [], []);
  };

  channels.register = function (kf) {
    kf.on('cpp2js_update_tr_channels_list', (arg) => {
      const c = check_list(arg, 'cpp2js_update_tr_channels_list', 'input_names_list');
      if (c) channels.rebuild('tr', c.records, c.entries);
    });
    kf.on('cpp2js_update_rc_channels_list', (arg) => {
      const c = check_list(arg, 'cpp2js_update_rc_channels_list', 'output_names_list');
      if (c) channels.rebuild('rc', c.records, c.entries);
    });
    kf.on('cpp2js_update_tr_channels_list_inputs', (arg) => {
      const c = check_list(arg, 'cpp2js_update_tr_channels_list_inputs', 'input_names_list');
      if (c) refill('tr', c.records, c.entries);
    });
    kf.on('cpp2js_update_rc_channels_list_outputs', (arg) => {
      const c = check_list(arg, 'cpp2js_update_rc_channels_list_outputs', 'output_names_list');
      if (c) refill('rc', c.records, c.entries);
    });
    kf.on('cpp2js_update_channel_labels', labels);
    kf.on('cpp2js_mute_button_changed', button_call('cpp2js_mute_button_changed', 'mute'));
    kf.on('cpp2js_solo_button_changed', button_call('cpp2js_solo_button_changed', 'solo'));
  };

  main.channels = channels;
})(window.vt = window.vt || {});
