// The monitor mixer: a strip per channel of both tabs, the listenback and
// master strips, their faders, knobs and routing.
(function (vt) {
  'use strict';
  const util = vt.util, controls = vt.controls, popup = vt.popup, drag = vt.drag;
  const main = vt.main = vt.main || {};
  const mixer = {};
  const $ = (id) => document.getElementById(id);
  const faders = Object.create(null);   // element id -> {set}
  const knobs = Object.create(null);
  let roving = null;

  function canvas(control_id, value, index) {
    const m = { message_type: 'js2cpp_on_canvas', control_id, value };
    if (index !== undefined) m.index = index;
    util.post(m);
  }
  function click(fields) { util.post(Object.assign({ message_type: 'js2cpp_on_click' }, fields)); }

  function make_strip(p, i) {
    const s = util.el('div', { id: p + '_mixer_channel_block_' + i, class: 'strip ' + p, role: 'group', 'data-index': i,
      'aria-label': (p === 'tr' ? 'Transmit' : 'Receive') + ' channel ' + (i + 1) });
    const label = util.el('span', { id: p + '_mixer_channel_label_' + i, class: 'label' });
    s.appendChild(label);
    if (p === 'tr') main.channels.editable_label(label, i);
    const route = util.el('button', { id: p + '_mixer_channel_popup_' + i, 'data-control': p + '_mixer_channel_popup', 'data-index': i,
      'data-hint': main.channels.ROUTE_HINT, 'aria-label': (p === 'tr' ? 'Input of mixer channel ' : 'Output of mixer channel ') + (i + 1) });
    route.appendChild(util.el('span', { id: p + '_mixer_channel_display_text_' + i, class: 'face' }));
    popup.make(route);
    s.appendChild(route);
    s.appendChild(util.el('div', { class: 'lane' }));
    const vol_id = p + '_mixer_channel_volume_' + i, pan_id = p + '_mixer_channel_panner_' + i;
    const vol = s.appendChild(util.el('div', { id: vol_id, 'data-control': p + '_mixer_channel_volume', 'data-index': i }));
    faders[vol_id] = drag.fader(vol, {
      name: 'Volume of channel ' + (i + 1),
      send: (db) => canvas(p + '_mixer_channel_volume', db, i),
      reset: () => { click({ control_id: p + '_mixer_channel_volume', index: i, value: 0 }); if (p === 'tr') faders[vol_id].set(0); },
    });
    const pan = s.appendChild(util.el('div', { id: pan_id, 'data-control': p + '_mixer_channel_panner', 'data-index': i }));
    knobs[pan_id] = drag.knob(pan, {
      name: 'Pan of channel ' + (i + 1),
      send: (v) => canvas(p + '_mixer_channel_panner', v, i),
      reset: () => { click({ control_id: p + '_mixer_channel_panner', index: i, value: 0 }); if (p === 'tr') knobs[pan_id].set(0); },
    });
    s.appendChild(util.el('button', { id: p + '_mixer_channel_mute_button_' + i, class: 'small m mute',
      'data-control': p + '_mixer_channel_mute_button', 'data-index': i, 'aria-label': 'Mute mixer channel ' + (i + 1) }, 'M'));
    s.appendChild(util.el('button', { id: p + '_mixer_channel_solo_button_' + i, class: 'small s solo',
      'data-control': p + '_mixer_channel_solo_button', 'data-index': i, 'aria-label': 'Solo mixer channel ' + (i + 1) }, 'S'));
    return s;
  }

  // Shows a record in its strip (new or kept from the last list); a fader
  // being dragged keeps the user's value.
  function fill_strip(p, r, i, entries) {
    const label = $(p + '_mixer_channel_label_' + i);
    util.set_text(label, r.channel_label);
    util.set_attr(label, 'title', r.channel_label);
    const route = $(p + '_mixer_channel_popup_' + i);
    popup.fill(route, entries, '');
    main.channels.set_route(route, p === 'tr' ? r.assigned_input : r.assigned_output, p === 'tr' ? r.actual_input : r.actual_output,
      p === 'tr' ? 'input' : 'output');
    faders[p + '_mixer_channel_volume_' + i].set(r.volume_val === undefined ? 0 : r.volume_val);
    knobs[p + '_mixer_channel_panner_' + i].set(typeof r.panner_val === 'number' ? r.panner_val : 0);
    main.channels.set_mute($(p + '_mixer_channel_mute_button_' + i), !r.mixer_muted);
    util.set_pressed($(p + '_mixer_channel_solo_button_' + i), r.mixer_solo);
  }

  mixer.rebuild = function (p, records, entries) {
    const group = $(p + '_mixer_strips');
    const strips = group.children;
    for (let i = strips.length - 1; i >= records.length; i--) {
      delete faders[p + '_mixer_channel_volume_' + i];
      delete knobs[p + '_mixer_channel_panner_' + i];
      strips[i].remove();
    }
    const frag = document.createDocumentFragment();
    for (let i = strips.length; i < records.length; i++) frag.appendChild(make_strip(p, i));
    group.appendChild(frag);
    records.forEach((r, i) => fill_strip(p, r, i, entries));
    if (roving) roving.refresh();
  };

  function bus(b) {
    const vol_id = 'mixer_channel_volume_' + b, pan_id = 'mixer_channel_panner_' + b;
    const name = b === 'master' ? 'master' : 'listenback';
    faders[vol_id] = drag.fader($(vol_id), {
      name: 'Volume of ' + name,
      send: (db) => canvas(vol_id, db),
      // Nothing comes back after a bus reset: the page sets its own fader.
      reset: () => { click({ control_id: vol_id }); faders[vol_id].set(0); },
    });
    knobs[pan_id] = drag.knob($(pan_id), {
      name: 'Pan of ' + name,
      send: (v) => canvas(pan_id, v),
      reset: () => { click({ control_id: pan_id }); knobs[pan_id].set(0); },
    });
    popup.make($('mixer_channel_popup_' + b));
  }

  function value_call(fn, table) {
    return (arg) => {
      if (!util.check(arg, { control_id: 'string', value: 'number' }, fn)) return;
      const c = table[arg.control_id];
      if (!c) { util.warn_once(fn, 'id ' + arg.control_id, 'no control "' + arg.control_id.slice(0, 80) + '"'); return; }
      c.set(arg.value);
    };
  }

  function display_value(arg) {
    const fn = 'cpp2js_change_mixer_display_value';
    if (!util.check(arg, { control_id: 'string', value: 'string' }, fn)) return;
    const face = util.find(arg.control_id, fn);
    if (!face) return;
    const route = face.closest('button.popup');
    if (!route || !face.classList.contains('face')) { util.warn_once(fn, 'kind ' + arg.control_id, '"' + arg.control_id + '" is no display'); return; }
    const name = popup.name_of(route, arg.value);
    face.textContent = name !== null ? name : '\u2014';
  }

  mixer.init = function () {
    bus('master');
    bus('listenback');
    roving = controls.roving($('mixer_strips'), '.strip', true);
  };

  mixer.apply_start = function (o) {
    main.channels.set_mute($('mixer_channel_mute_button_master'), util.pick(o, 'master_mute', 'boolean', true));
    main.channels.set_mute($('mixer_channel_mute_button_listenback'), util.pick(o, 'listenback_mute', 'boolean', true));
    faders.mixer_channel_volume_master.set(util.pick(o, 'master_volume', 'number', 0));
    faders.mixer_channel_volume_listenback.set(util.pick(o, 'listenback_volume', 'number', 0));
    knobs.mixer_channel_panner_master.set(util.pick(o, 'master_panner', 'number', 0));
    knobs.mixer_channel_panner_listenback.set(util.pick(o, 'listenback_panner', 'number', 0));
  };

  mixer.fader = (id) => faders[id];
  mixer.knob = (id) => knobs[id];

  mixer.register = function (kf) {
    kf.on('cpp2js_change_volume_value', value_call('cpp2js_change_volume_value', faders));
    kf.on('cpp2js_change_panner_value', value_call('cpp2js_change_panner_value', knobs));
    kf.on('cpp2js_change_mixer_display_value', display_value);
  };

  main.mixer = mixer;
})(window.vt = window.vt || {});
