// Receive tab, left column: joining, the joined sessions, the session
// password, and the status line over the channel list.
(function (vt) {
  'use strict';
  const util = vt.util, controls = vt.controls, popup = vt.popup;
  const main = vt.main = vt.main || {};
  const receive = {};
  const $ = (id) => document.getElementById(id);
  let maximum = 4;
  let joined = 0;
  let panel = null;  // the colour of the panel the session blocks lie on

  const SESSION = {
    session_unique_id: 'int', session_name: 'string', host_name: 'string', session_color: 'string',
    stream_muted: 'boolean', available_streams: 'array?', selected_audio_stream: '~any', codec_name: 'string',
    sample_rate: 'string', latency: 'string', info_message_text_left: 'string', info_message_text_right: 'string',
    info_message_background_color: 'string', info_message_color: 'string',
  };

  function connect_state() { $('rc_connect_button').disabled = joined >= maximum; }

  function fill_block(block, s, fn) {
    const id = s.session_unique_id;
    const q = (cls) => block.querySelector('.' + cls);
    util.set_color(q('colour'), 'background-color', s.session_color);
    q('name').textContent = s.session_name;
    q('name').title = s.session_name;
    q('host').textContent = s.host_name;
    const mute = $('rc_stream_mute_button_' + id);
    util.set_pressed(mute, s.stream_muted);
    const info = q('info');
    const left = q('info-left'), right = q('info-right');
    left.textContent = s.info_message_text_left;
    left.title = s.info_message_text_left;
    right.textContent = s.info_message_text_right;
    info.hidden = s.info_message_text_left === '' && s.info_message_text_right === '';
    util.set_color(info, 'background-color', s.info_message_background_color);
    // A bar the program sends see-through ("Connected") shows the panel.
    if (panel === null) panel = util.token('--c-panel');
    util.set_color(info, 'color', util.readable_color(s.info_message_color, s.info_message_background_color, panel));
    const streams = $('rc_stream_channel_audio_popup_' + id);
    const entries = s.available_streams ? popup.parse_entries(s.available_streams, fn) : [];
    streams.disabled = !s.available_streams;
    const sel = s.selected_audio_stream;
    popup.fill(streams, entries || [], sel === undefined || sel === null ? '' : String(sel));
    q('codec').textContent = s.codec_name + ' \u00b7 ' + s.sample_rate;
    $('rc_stream_status_latency_' + id).textContent = s.latency;
  }

  function make_block(s) {
    const id = s.session_unique_id;
    const block = util.el('div', { id: 'rc_session_' + id, class: 'session-block', role: 'group', 'data-index': id });
    block.appendChild(util.el('div', { class: 'colour' }));
    const head = block.appendChild(util.el('div', { class: 'row' }));
    head.appendChild(util.el('span', { class: 'name grow ellipsis' }));
    head.appendChild(util.el('button', { id: 'rc_stream_mute_button_' + id, class: 'small mute', 'data-control': 'rc_stream_mute_button',
      'data-index': id, 'aria-pressed': 'false', 'aria-label': 'Mute ' + s.session_name }, 'M'));
    head.appendChild(util.el('button', { id: 'rc_stream_delete_button_' + id, class: 'small', 'data-control': 'rc_stream_delete_button',
      'data-index': id, 'aria-label': 'Leave ' + s.session_name }, 'Leave'));
    // The clock beside the host, the format beside the latency: one line each.
    const where = block.appendChild(util.el('div', { class: 'row small muted' }));
    where.appendChild(util.el('span', { class: 'host grow ellipsis' }));
    where.appendChild(util.el('span', { id: 'rc_stream_label_time_' + id, class: 'mono clock' }));
    const info = block.appendChild(util.el('div', { class: 'info row' }));
    // A status is a sentence ("Connected to Session. Please Wait for
    // Approval from Remote Transmitter"): it wraps rather than losing its end.
    info.appendChild(util.el('span', { class: 'info-left grow' }));
    info.appendChild(util.el('span', { class: 'info-right ellipsis' }));
    const streams = util.el('button', { id: 'rc_stream_channel_audio_popup_' + id, 'data-control': 'rc_stream_channel_audio_popup',
      'data-index': id, class: 'small', 'aria-label': 'Stream of ' + s.session_name });
    block.appendChild(streams);
    popup.make(streams);
    const line = block.appendChild(util.el('div', { class: 'row small muted' }));
    line.appendChild(util.el('span', { class: 'codec ellipsis grow' }));
    line.appendChild(util.el('span', { id: 'rc_stream_status_latency_' + id, class: 'mono clock' }));
    return block;
  }

  function sessions_list(arg) {
    const fn = 'cpp2js_update_rc_connected_sessions_list';
    if (!util.check(arg, { connected_sessions_list: 'array', maximum_allowed_sessions_number: 'int' }, fn)) return;
    const list = arg.connected_sessions_list;
    for (const s of list) {
      if (!util.check(s, SESSION, fn)) return;
      if (s.available_streams && !popup.parse_entries(s.available_streams, fn)) return;
    }
    const box = $('rc_sessions_list');
    const focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement.id : null;
    if (box.contains(popup.owner())) popup.close();
    box.textContent = '';
    for (const s of list.slice(0, 4)) {
      const block = make_block(s);
      box.appendChild(block);
      fill_block(block, s, fn);
    }
    joined = list.length;
    maximum = arg.maximum_allowed_sessions_number;
    connect_state();
    receive.hints();
    if (focused && $(focused)) $(focused).focus();
    controls.changed();
  }

  function session_stream(arg) {
    const fn = 'cpp2js_update_rc_session_stream';
    if (!util.check(arg, SESSION, fn)) return;
    if (arg.available_streams && !popup.parse_entries(arg.available_streams, fn)) return;
    const block = $('rc_session_' + arg.session_unique_id);
    if (!block) return;
    fill_block(block, arg, fn);
  }

  function connect_disabled(arg) {
    if (!util.check(arg, { maximum_allowed_sessions_number: 'int' }, 'cpp2js_update_rc_connect_buttom_disabled')) return;
    maximum = arg.maximum_allowed_sessions_number;
    connect_state();
  }

  function status_line(arg) {
    if (!util.check(arg, { message_text: 'string', gradient_on: 'boolean', text_color: 'string', color: 'string' }, 'cpp2js_rc_gradient_line_status_changed')) return;
    const line = $('rc_status_line');
    line.textContent = arg.message_text;
    line.title = arg.message_text;
    util.set_color(line, 'background-color', arg.color);
    util.set_color(line, 'color', arg.text_color);
    line.classList.toggle('gradient', arg.gradient_on);
  }

  // A receive row plays on an output of its own while its route shows one
  // that is in use (a route marked as not available plays nowhere).
  function own_output(el) {
    return parseInt(popup.value(el), 10) >= 0 && !el.classList.contains('warning');
  }

  // Under the band: how to join while none is joined; a warning while
  // sessions play into nothing: the master goes to no output (a first
  // start's "None") and no row has an output of its own.
  receive.hints = function () {
    const master = $('mixer_channel_popup_master');
    const none = popup.value(master) === '-1';
    const rows = $('rc_channels_list').querySelectorAll('.channel-row [data-control="rc_streaming_channel_popup"]');
    const nowhere = none && joined > 0 && rows.length > 0 && !Array.from(rows).some(own_output);
    const was = [$('rc_join_hint').hidden, $('rc_master_hint').hidden];
    $('rc_join_hint').hidden = joined > 0;
    $('rc_master_hint').hidden = !nowhere;
    master.classList.toggle('warning', nowhere);
    controls.set_hint(master, nowhere ? 'No master output: choose one to hear the sessions' : null);
    if (was[0] !== $('rc_join_hint').hidden || was[1] !== $('rc_master_hint').hidden) controls.changed();
  };

  receive.init = function () {
    popup.face_hooks.mixer_channel_popup_master = () => receive.hints();
    popup.face_hooks.rc_streaming_channel_popup = () => receive.hints();
    controls.field($('rc_user_name'), (text) => {
      util.post({ message_type: 'js2cpp_on_click', control_id: 'rc_user_name', value: text });
    });
    main.session.password_panel('rc');
    // The session the prompt asks for, whole on hover as on its block.
    controls.txt_hooks.rc_password_session_text = (el) => { el.title = el.textContent; };
  };

  receive.register = function (kf) {
    kf.on('cpp2js_update_rc_connected_sessions_list', sessions_list);
    kf.on('cpp2js_update_rc_session_stream', session_stream);
    kf.on('cpp2js_update_rc_connect_buttom_disabled', connect_disabled);
    kf.on('cpp2js_rc_gradient_line_status_changed', status_line);
  };

  main.receive = receive;
})(window.vt = window.vt || {});
