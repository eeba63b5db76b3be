// The video window's page: a transport panel over the native picture, hidden
// after a while without pointer movement unless focus is inside or a drag runs.
(function (vt) {
  'use strict';
  const util = vt.util, controls = vt.controls, drag = vt.drag;
  const kf = window.kf;
  const $ = (id) => document.getElementById(id);
  const panel = $('vw_panel');
  const page = vt.video_window = {
    hide_after_ms: 2500,
    // Timers of the auto-hiding panel; tests replace it with a fake clock.
    clock: { set: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t) },
  };
  let timer = null;
  let duration = 0;
  const seek = drag.seek($('video_progress'), { name: 'Video position', live: false,
    send: (v) => util.post({ message_type: 'js2cpp_on_click', control_id: 'video_progress', progress: v }) });
  seek.enable(false);

  function busy() { return panel.contains(document.activeElement) || !!$('video_progress')._vt_dragging; }
  function arm() {
    if (timer !== null) page.clock.clear(timer);
    timer = null;
    panel.classList.remove('autohidden');
    if (!$('vw_autohide_panel').checked) return;
    timer = page.clock.set(function fire() {
      timer = null;
      if (!$('vw_autohide_panel').checked) return;
      if (busy()) { timer = page.clock.set(fire, page.hide_after_ms); return; }
      panel.classList.add('autohidden');
    }, page.hide_after_ms);
  }
  page.arm = arm;
  for (const name of ['pointermove', 'pointerdown', 'keydown']) document.addEventListener(name, arm, true);
  panel.addEventListener('focusin', arm);
  $('vw_autohide_panel').addEventListener('change', arm);
  controls.checkbox($('vw_autohide_panel'));

  $('vw_full_screen').addEventListener('click', () => util.post({ message_type: 'js2cpp_on_dblclick' }));
  $('picture').addEventListener('dblclick', () => util.post({ message_type: 'js2cpp_on_dblclick' }));
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !ev.defaultPrevented) { ev.preventDefault(); util.post({ message_type: 'js2cpp_on_click', control_id: 'escape_button' }); }
  });
  const go = $('video_seek_input');
  go.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    const value = go.value.trim();
    if (value !== '') util.post({ message_type: 'js2cpp_video_seek_to_timecode', value });
    go.value = '';
  });

  function video_duration(d) {
    if (!d || typeof d !== 'object') return 0;
    const tb = d.time_base, fr = d.framerate || d.frame_rate;
    if (typeof d.duration_ts === 'number' && d.duration_ts > 0 && tb && tb.den > 0) return d.duration_ts * tb.num / tb.den;
    if (typeof d.nb_frames === 'number' && fr && fr.num > 0) return d.nb_frames * fr.den / fr.num;
    return 0;
  }

  const PART = { disabled: 'boolean' };
  function player_state(arg) {
    const fn = 'cpp2js_video_player_state';
    if (!util.check(arg, { prefix: 'string', video_rewind_button: '~object', video_play_pause_button: '~object', video_sync_on_button: '~object',
      close_video_file_button: '~object', sync_to: '~object', video_source: '~object', video_description: '~object?' }, fn)) return;
    if (arg.prefix !== '') { util.warn_once(fn, 'prefix ' + arg.prefix, 'this window takes the prefix ""'); return; }
    const parts = [['video_rewind_button', PART], ['video_play_pause_button', { is_pause: 'boolean', disabled: 'boolean' }],
      ['video_sync_on_button', { is_on: 'boolean', disabled: 'boolean' }], ['close_video_file_button', PART], ['sync_to', { sess_name: 'string' }]];
    for (const [key, spec] of parts) if (arg[key] !== undefined && !util.check(arg[key], spec, fn)) return;
    if (arg.video_rewind_button) $('video_rewind_button').disabled = arg.video_rewind_button.disabled;
    if (arg.video_play_pause_button) {
      const b = $('video_play_pause_button');
      b.disabled = arg.video_play_pause_button.disabled;
      util.set_pressed(b, arg.video_play_pause_button.is_pause);
      b.textContent = arg.video_play_pause_button.is_pause ? '\u275a\u275a' : '\u25b6';
      b.setAttribute('aria-label', arg.video_play_pause_button.is_pause ? 'Pause video' : 'Play video');
    }
    if (arg.close_video_file_button) $('close_video_file_button').disabled = arg.close_video_file_button.disabled;
    // Only the receive window's state names a source: following and "Go to" are its own.
    const receiving = arg.video_source !== undefined;
    for (const id of ['video_sync_on_button', 'video_sync_label', 'video_seek_group', 'video_offset']) $(id).hidden = !receiving;
    if (arg.video_sync_on_button) {
      $('video_sync_on_button').disabled = arg.video_sync_on_button.disabled;
      util.set_pressed($('video_sync_on_button'), arg.video_sync_on_button.is_on);
    }
    if (arg.sync_to) $('video_sync_label').textContent = arg.sync_to.sess_name;
    if (arg.video_description !== undefined) {
      duration = video_duration(arg.video_description);
      seek.enable(duration > 0);
    }
  }

  function transport(arg) {
    const fn = 'cpp2js_video_transport_state';
    if (!util.check(arg, { prefix: 'string', is_playing: 'boolean', playback_pos_sec: '~number', playback_pos_tc: '~string' }, fn)) return;
    if (arg.prefix !== '') { util.warn_once(fn, 'prefix ' + arg.prefix, 'this window takes the prefix ""'); return; }
    // No position (a stream that does not tell it): no time, an empty bar.
    const known = arg.playback_pos_sec !== undefined;
    $('video_time').textContent = !known ? '' : arg.playback_pos_tc !== undefined ? arg.playback_pos_tc : util.format_seconds(arg.playback_pos_sec);
    if (duration > 0) seek.set(known ? arg.playback_pos_sec / duration : 0);
  }

  kf.on('cpp2js_video_player_state', player_state);
  kf.on('cpp2js_video_transport_state', transport);
  kf.on('cpp2js_rc_video_offset_changed', (arg) => {
    if (util.check(arg, { offset: 'int' }, 'cpp2js_rc_video_offset_changed')) $('video_offset').textContent = 'Offset ' + arg.offset;
  });
  kf.on('cpp2js_video_sync_to_changed', (arg) => {
    if (util.check(arg, { sess_name: 'string' }, 'cpp2js_video_sync_to_changed')) $('video_sync_label').textContent = arg.sess_name;
  });

  const o = util.start_object();
  $('vw_autohide_panel').checked = util.pick(o, 'autohide_panel', 'boolean', true);
  util.post({ message_type: 'js2cpp_page_loaded' });
  document.documentElement.setAttribute('data-ready', '1');
  arm();
})(window.vt = window.vt || {});
