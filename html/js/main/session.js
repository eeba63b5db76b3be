// Transmit session, listeners, status lines, talkback and listenback, and
// the two tabs' information strips.
(function (vt) {
  'use strict';
  const util = vt.util, controls = vt.controls;
  const main = vt.main = vt.main || {};
  const session = {};
  const $ = (id) => document.getElementById(id);
  // Timers of the information strips; tests replace it with a fake clock.
  session.clock = { set: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t) };

  function bottom_left(el) {
    const r = el.getBoundingClientRect();
    return { left: Math.round(r.left), top: Math.round(r.bottom) };
  }

  function setup_talk() {
    const b = $('talkback_button');
    let down = false;
    function press() {
      if (down) return;
      down = true;
      util.post({ message_type: 'js2cpp_on_click', control_id: 'talkback_button', status: true });
    }
    function release() {
      if (!down) return;
      down = false;
      util.post({ message_type: 'js2cpp_on_click', control_id: 'talkback_button', status: false });
    }
    b.addEventListener('pointerdown', (ev) => {
      if (ev.button !== undefined && ev.button !== 0) return;
      if (typeof b.setPointerCapture === 'function' && ev.pointerId !== undefined) {
        try { b.setPointerCapture(ev.pointerId); } catch (e) { /* released on the window instead */ }
      }
      press();
    });
    for (const name of ['pointerup', 'pointercancel', 'lostpointercapture']) b.addEventListener(name, release);
    window.addEventListener('pointerup', release);
    window.addEventListener('blur', release);
    b.addEventListener('keydown', (ev) => {
      if (ev.key !== ' ' && ev.key !== 'Enter') return;
      ev.preventDefault();
      if (!ev.repeat) press();
    });
    b.addEventListener('keyup', (ev) => { if (ev.key === ' ' || ev.key === 'Enter') { ev.preventDefault(); release(); } });
    b.addEventListener('blur', release);
  }

  function setup_info(p) {
    const block = $(p + '_info_message_block');
    block.appendChild(util.el('span', { id: p + '_info_message_text', class: 'text ellipsis' }));
    block.appendChild(util.el('button', { id: p + '_info_message_link', class: 'link', 'data-control': p + '_info_message_link', hidden: true }));
    block.appendChild(util.el('button', { id: p + '_info_message_button', class: 'small', 'data-control': p + '_info_message_close_button', hidden: true }));
    block.appendChild(util.el('button', { id: p + '_info_message_close_button', class: 'small icon', 'data-control': p + '_info_message_close_button', 'aria-label': 'Close message' }, '\u2715'));
    controls.click_fields[p + '_info_message_link'] = (el) => ({ link: el._vt_link || '' });
  }

  const timers = Object.create(null);
  function activate_message(arg) {
    const fn = 'cpp2js_activate_message_panel';
    const s = 'string';
    if (!util.check(arg, { panel_id: s, panel_color: s, text: s, text_color: s, link: s, link_color: s, button_text: s,
      button_color: s, button_text_color: s, timer_time_ms: 'number' }, fn)) return;
    const p = arg.panel_id === 'tr_info_message_block' ? 'tr' : arg.panel_id === 'rc_info_message_block' ? 'rc' : null;
    if (!p) { util.warn_once(fn, 'id ' + arg.panel_id, 'no information strip "' + arg.panel_id.slice(0, 80) + '"'); return; }
    const block = $(arg.panel_id);
    util.set_color(block, 'background-color', arg.panel_color);
    const text = $(p + '_info_message_text');
    text.textContent = arg.text;
    text.title = arg.text;
    util.set_color(text, 'color', arg.text_color);
    const link = $(p + '_info_message_link');
    link.hidden = arg.link === '';
    link.textContent = arg.link;
    link._vt_link = arg.link;
    util.set_color(link, 'color', arg.link_color);
    const button = $(p + '_info_message_button');
    button.hidden = arg.button_text === '';
    button.textContent = arg.button_text;
    util.set_color(button, 'background-color', arg.button_color);
    util.set_color(button, 'color', arg.button_text_color);
    block.hidden = false;
    if (timers[p]) { session.clock.clear(timers[p]); timers[p] = null; }
    if (arg.timer_time_ms > 0) timers[p] = session.clock.set(() => { timers[p] = null; block.hidden = true; }, arg.timer_time_ms);
  }
  function deactivate_message(arg) {
    const fn = 'cpp2js_deactivate_message_panel';
    if (!util.check(arg, { panel_id: 'string' }, fn)) return;
    const p = arg.panel_id === 'tr_info_message_block' ? 'tr' : arg.panel_id === 'rc_info_message_block' ? 'rc' : null;
    if (!p) { util.warn_once(fn, 'id ' + arg.panel_id, 'no information strip "' + arg.panel_id.slice(0, 80) + '"'); return; }
    if (timers[p]) { session.clock.clear(timers[p]); timers[p] = null; }
    $(arg.panel_id).hidden = true;
  }

  function connection_status(arg) {
    if (!util.check(arg, { enable_login: 'boolean', tr_session_name: 'string', input_device_selected: 'boolean',
      server_name: 'string', sending_enabled: 'boolean' }, 'cpp2js_connection_status_changed')) return;
    $('tr_login_button').textContent = arg.enable_login ? 'Log in' : 'Log out';
    $('tr_server_name').textContent = arg.server_name !== '' ? arg.server_name : 'Not connected';
    controls.set_field($('tr_session_name'), arg.tr_session_name);
    const live = $('tr_streaming_button');
    util.set_pressed(live, arg.sending_enabled);
    live.disabled = arg.enable_login || !arg.input_device_selected;
    $('tr_copy_link_button').disabled = arg.enable_login;
    $('tr_input_hint').hidden = arg.input_device_selected;
  }

  function password_enabled(arg) {
    if (!util.check(arg, { password_enabled: 'boolean', password: 'string' }, 'cpp2js_password_enabled_changed')) return;
    util.set_pressed($('tr_password_button'), arg.password_enabled);
    controls.set_field($('tr_password_input'), arg.password);
  }

  function users_list(arg) {
    const fn = 'cpp2js_update_users_list';
    if (!util.check(arg, { users_list: 'array?', users_aprove_required: 'boolean' }, fn)) return;
    const users = arg.users_list || [];
    for (const u of users) if (!util.check(u, { user_name: 'string', user_autorized: 'boolean' }, fn)) return;
    const block = $('tr_users_block');
    const focused = document.activeElement && block.contains(document.activeElement) ? document.activeElement.id : null;
    block.textContent = '';
    users.forEach((u, i) => {
      const row = util.el('div', { class: 'user-row', 'data-index': i });
      row.appendChild(util.el('span', { class: 'grow ellipsis', title: u.user_name }, u.user_name));
      if (arg.users_aprove_required) {
        row.appendChild(util.el('button', {
          id: 'tr_streaming_user_button_' + i, class: 'small', 'data-control': 'tr_streaming_user_button', 'data-index': i,
          'aria-pressed': u.user_autorized ? 'true' : 'false', 'aria-label': 'Approve ' + u.user_name,
        }, u.user_autorized ? 'Approved' : 'Not approved'));
      }
      block.appendChild(row);
    });
    if (users.length === 0) block.appendChild(util.el('div', { class: 'muted small' }, 'No listeners'));
    $('tr_users_title').textContent = 'Listeners (' + users.length + ')';
    if (focused && $(focused)) $(focused).focus();
    controls.changed();
  }

  function users_fold(arg) {
    if (!util.check(arg, { is_collapse: 'boolean' }, 'cpp2js_collapse_users_panel')) return;
    controls.set_folded($('tr_users_block'), arg.is_collapse);
    controls.changed();
  }

  function connection_text(arg) {
    if (!util.check(arg, { text: 'string', is_error: 'boolean' }, 'cpp2js_tr_connection_text')) return;
    const el = $('status_tr_connection_text');
    el.textContent = arg.text;
    el.title = arg.text;
    el.classList.toggle('error', arg.is_error);
  }

  // The talk button tells whether the talkback link carries the voice: green
  // only when connected; pressed without a link it shows the warning state.
  // While the link is down its hint also says why the last attempt failed.
  const talk_titles = {
    connected: ' (talkback connected)',
    connecting: 'Talkback is connecting: nobody hears you yet',
    not_connected: 'Talkback is not connected: nobody hears you',
  };
  // With the latch on (the program's default) a press starts talking and
  // the next one stops it: a hint saying "hold" would leave the user
  // talking after letting go.
  let latch = true;
  function talk_hint(link) {
    if (link !== 'connected') return talk_titles[link];
    return (latch ? 'Click to talk, click again to stop' : 'Hold to talk') + talk_titles.connected;
  }
  function talk_state() {
    const b = $('talkback_button');
    const pressed = b.getAttribute('aria-pressed') === 'true';
    // Without an input there is nothing to send: say where to choose one.
    const input = $('talkback_input_text').textContent;
    if (input === '' || input === 'None') {
      controls.set_hint(b, 'No talkback input: choose one with the \u25BE beside Talk');
      b.classList.toggle('warning', pressed);
      return;
    }
    const link = b.getAttribute('data-link') || 'not_connected';
    const reason = link === 'connected' ? '' : (b.getAttribute('data-reason') || '');
    controls.set_hint(b, talk_hint(link) + (reason ? '. The last attempt failed: ' + reason : ''));
    b.classList.toggle('warning', pressed && link !== 'connected');
  }
  function talkback_link(arg) {
    const fn = 'cpp2js_talkback_link_changed';
    if (!util.check(arg, { state: 'string', reason: '~string' }, fn)) return;
    if (!Object.prototype.hasOwnProperty.call(talk_titles, arg.state)) {
      util.warn_once(fn, 'state ' + arg.state, 'no talkback link state "' + arg.state.slice(0, 80) + '"');
      return;
    }
    const b = $('talkback_button');
    b.setAttribute('data-link', arg.state);
    b.setAttribute('data-reason', arg.reason || '');
    talk_state();
  }
  function talkback_status(arg) {
    if (!util.check(arg, { status: 'boolean' }, 'cpp2js_talkback_status_changed')) return;
    util.set_pressed($('talkback_button'), arg.status);
    talk_state();
  }

  function talkback_latch(arg) {
    if (!util.check(arg, { is_on: 'boolean' }, 'cpp2js_talkback_latch_changed')) return;
    latch = arg.is_on;
    talk_state();
  }

  function status_flag(id, fn) {
    return (arg) => { if (util.check(arg, { status: 'boolean' }, fn)) util.set_pressed($(id), arg.status); };
  }

  // A password field: Enter presses OK, Escape cancels; the text leaves the
  // page with the click and is not kept.
  function password_panel(p) {
    const input = $(p + '_password_input');
    controls.click_fields[p + '_password_ok_button'] = () => {
      const password = input.value;
      input.value = '';
      input._vt_committed = '';
      return { password };
    };
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); $(p + '_password_ok_button').click(); }
      else if (ev.key === 'Escape') { ev.preventDefault(); input.value = ''; $(p + '_password_cancel_button').click(); }
    });
  }
  session.password_panel = password_panel;

  session.init = function () {
    setup_talk();
    talk_state();
    setup_info('tr');
    setup_info('rc');
    password_panel('tr');
    controls.click_fields.tr_login_button = (el, ev) => ({ alt_key_pressed: ev.altKey === true, cmd_key_pressed: ev.ctrlKey === true || ev.metaKey === true });
    controls.click_fields.tr_recent_button = (el) => bottom_left(el);
    controls.click_fields.rc_recent_button = (el) => bottom_left(el);
    controls.txt_hooks.talkback_input_text = talk_state;
    controls.field($('tr_session_name'), (text) => {
      util.post({ message_type: 'js2cpp_set_tr_session_name', message_value: text });
    });
    // The name shown is the one the program keeps: it returns by a call.
    controls.val_hooks.tr_session_name = (el, v) => controls.set_field(el, String(v));
  };

  session.apply_start = function (o) {
    util.set_pressed($('tr_password_button'), util.pick(o, 'password_enabled', 'boolean', false));
    latch = util.pick(o, 'talkback_latch', 'boolean', true);
    talk_state();
  };

  session.register = function (kf) {
    kf.on('cpp2js_connection_status_changed', connection_status);
    kf.on('cpp2js_password_enabled_changed', password_enabled);
    kf.on('cpp2js_update_users_list', users_list);
    kf.on('cpp2js_collapse_users_panel', users_fold);
    kf.on('cpp2js_talkback_status_changed', talkback_status);
    kf.on('cpp2js_talkback_link_changed', talkback_link);
    kf.on('cpp2js_talkback_latch_changed', talkback_latch);
    kf.on('cpp2js_tr_connection_text', connection_text);
    kf.on('cpp2js_listenback_status_changed', status_flag('listenback_button', 'cpp2js_listenback_status_changed'));
    kf.on('cpp2js_activate_message_panel', activate_message);
    kf.on('cpp2js_deactivate_message_panel', deactivate_message);
  };

  main.session = session;
})(window.vt = window.vt || {});
