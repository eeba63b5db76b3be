// Right column: the transmit audio files, the receive recorder, both video
// panels and the receive time-code generator.
(function (vt) {
  'use strict';
  const util = vt.util, controls = vt.controls, popup = vt.popup, drag = vt.drag;
  const main = vt.main = vt.main || {};
  const media = {};
  const $ = (id) => document.getElementById(id);
  const seeks = {};
  const duration = { tr_: 0, rc_: 0 };
  let video_fold = null;   // the shared video panels' flag, as last sent for the receive panel

  function canvas(control_id, value) { util.post({ message_type: 'js2cpp_on_canvas', control_id, value }); }

  function make_slots() {
    const box = $('tr_audio_slots');
    for (let n = 0; n < 4; n++) {
      const slot = util.el('div', { id: 'tr_audio_file_block_' + n, class: 'slot slot-' + n, 'data-index': n });
      slot.appendChild(util.el('span', { class: 'chip' }));
      const select = util.el('button', { class: 'name small', 'data-control': 'tr_audio_file_block', 'data-index': n,
        'aria-label': 'Use file ' + (n + 1) });
      const name_block = util.el('span', { id: 'tr_audio_file_name_block_' + n, class: 'name-block' });
      name_block.appendChild(util.el('span', { id: 'tr_audio_file_name_' + n, class: 'ellipsis' }, 'No file loaded'));
      select.appendChild(name_block);
      slot.appendChild(select);
      slot.appendChild(util.el('button', { id: 'tr_audio_file_button_' + n, class: 'small', 'data-control': 'tr_audio_file_button',
        'data-index': n, 'aria-label': 'Open file ' + (n + 1) }, 'Open\u2026'));
      slot.appendChild(util.el('button', { id: 'tr_close_audio_file_button_' + n, class: 'small icon', 'data-control': 'tr_close_audio_file_button',
        'data-index': n, 'aria-label': 'Close file ' + (n + 1), hidden: true }, '\u2715'));
      // The whole slot selects: a click on its chip or its margins is a click on its name.
      slot.addEventListener('click', (ev) => { if (!ev.target.closest('button')) select.click(); });
      box.appendChild(slot);
    }
  }

  function files_status(arg) {
    const fn = 'cpp2js_tr_audio_files_status_changed';
    if (!util.check(arg, { enable_playback_controls: 'boolean', files_list: 'array' }, fn)) return;
    for (const f of arg.files_list) {
      if (!util.check(f, { file_index: 'int', is_loaded: 'boolean', is_active: 'boolean' }, fn)) return;
      if (f.file_index < 0 || f.file_index > 3) { util.warn_once(fn, 'file_index', 'no audio slot ' + f.file_index); return; }
    }
    for (const f of arg.files_list) {
      $('tr_audio_file_block_' + f.file_index).classList.toggle('active', f.is_active);
      $('tr_close_audio_file_button_' + f.file_index).hidden = !f.is_loaded;
    }
    for (const id of ['tr_audio_backward_button', 'tr_audio_play_button', 'tr_audio_forward_button']) $(id).disabled = !arg.enable_playback_controls;
  }

  function position(p, fn) {
    return (arg) => {
      if (!util.check(arg, { position: 'number?', total_time: 'string', current_time: 'string' }, fn)) return;
      const bar = seeks[p + '_audio_file_progress_bar'];
      const time = $(p + '_audio_time');
      if (arg.position === null) {
        time.textContent = '';
        bar.set(0);
        if (p === 'tr') bar.enable(false);
        return;
      }
      if (p === 'tr') bar.enable(true);
      bar.set(arg.position);
      time.textContent = arg.current_time + ' / ' + arg.total_time;
    };
  }

  function flag(id, fn) {
    return (arg) => { if (util.check(arg, { is_on: 'boolean' }, fn)) util.set_pressed($(id), arg.is_on); };
  }

  function recorder_status(arg) {
    if (!util.check(arg, { file_name_set: 'boolean', is_playing: 'boolean', is_recording: 'boolean' }, 'cpp2js_rc_audio_recorder_status_changed')) return;
    util.set_pressed($('rc_audio_record_button'), arg.is_recording);
    util.set_pressed($('rc_audio_play_button'), arg.is_playing);
    for (const id of ['rc_audio_backward_button', 'rc_audio_play_button', 'rc_audio_forward_button']) $(id).disabled = !arg.file_name_set || arg.is_recording;
    const bar = $('rc_audio_file_progress_bar');
    bar.classList.toggle('recording', arg.is_recording);
    seeks.rc_audio_file_progress_bar.enable(arg.file_name_set && !arg.is_recording);
  }

  // ---- video ----
  function video_duration(d) {
    if (!d || typeof d !== 'object') return 0;
    const tb = d.time_base, fr = d.framerate || d.frame_rate;
    if (typeof d.duration_ts === 'number' && tb && typeof tb.num === 'number' && typeof tb.den === 'number' && tb.den > 0 && d.duration_ts > 0) {
      return d.duration_ts * tb.num / tb.den;
    }
    if (typeof d.nb_frames === 'number' && fr && typeof fr.num === 'number' && typeof fr.den === 'number' && fr.num > 0) {
      return d.nb_frames * fr.den / fr.num;
    }
    return 0;
  }
  function describe(d) {
    if (!d || typeof d !== 'object') return '';
    const parts = [];
    if (typeof d.codec_name === 'string') parts.push(d.codec_name);
    if (typeof d.width === 'number' && typeof d.height === 'number') parts.push(d.width + '\u00d7' + d.height);
    const fr = d.framerate || d.frame_rate;
    if (fr && typeof fr.num === 'number' && typeof fr.den === 'number' && fr.den > 0) parts.push((Math.round(fr.num / fr.den * 100) / 100) + ' fps');
    if (typeof d.file_path === 'string') parts.push(d.file_path.split(/[\\/]/).pop());
    return parts.join(' \u00b7 ');
  }

  const PART = { disabled: 'boolean' };
  function player_state(arg) {
    const fn = 'cpp2js_video_player_state';
    if (!util.check(arg, { prefix: 'string', video_rewind_button: '~object', video_play_pause_button: '~object', video_sync_on_button: '~object',
      close_video_file_button: '~object', sync_to: '~object', video_source: '~object', video_description: '~object?',
      file_start_timecode_overridden_by_user: '~string' }, fn)) return;
    const p = arg.prefix;
    if (p !== 'tr_' && p !== 'rc_') { util.warn_once(fn, 'prefix ' + p, 'no video panel "' + p.slice(0, 20) + '"'); return; }
    const parts = [['video_rewind_button', PART], ['video_play_pause_button', { is_pause: 'boolean', disabled: 'boolean' }],
      ['video_sync_on_button', { is_on: 'boolean', disabled: 'boolean' }], ['close_video_file_button', PART], ['sync_to', { sess_name: 'string' }],
      ['video_source', { source_kind: 'string', source_sess_id: 'number' }]];
    for (const [key, spec] of parts) if (arg[key] !== undefined && !util.check(arg[key], spec, fn)) return;
    if (arg.video_rewind_button) $(p + 'video_rewind_button').disabled = arg.video_rewind_button.disabled;
    if (arg.video_play_pause_button) {
      const b = $(p + 'video_play_pause_button');
      b.disabled = arg.video_play_pause_button.disabled;
      util.set_pressed(b, arg.video_play_pause_button.is_pause);
      b.textContent = arg.video_play_pause_button.is_pause ? '\u275a\u275a' : '\u25b6';
      b.setAttribute('aria-label', arg.video_play_pause_button.is_pause ? 'Pause video' : 'Play video');
    }
    if (arg.close_video_file_button) $(p + 'close_video_file_button').disabled = arg.close_video_file_button.disabled;
    const sync = $(p + 'video_sync_on_button');
    if (arg.video_sync_on_button && sync) { sync.disabled = arg.video_sync_on_button.disabled; util.set_pressed(sync, arg.video_sync_on_button.is_on); }
    if (arg.sync_to && p === 'rc_') $('rc_video_sync_to').textContent = 'Following: ' + arg.sync_to.sess_name;
    if (arg.video_source && p === 'rc_') select_source(arg.video_source.source_kind, arg.video_source.source_sess_id);
    if (arg.file_start_timecode_overridden_by_user !== undefined && p === 'rc_') controls.set_field($('rc_video_start_time_input'), arg.file_start_timecode_overridden_by_user);
    // A state of nothing loaded (close disabled) carries no description:
    // the last file's goes with it.
    const unloaded = arg.video_description === undefined && arg.close_video_file_button && arg.close_video_file_button.disabled;
    if (arg.video_description !== undefined || unloaded) {
      const d = unloaded ? null : arg.video_description;
      const loaded = d !== null;
      $(p + 'video_description').textContent = describe(d);
      $(p + 'video_detach_button').disabled = !loaded;
      $(p + 'video_full_screen_button').disabled = !loaded;
      $(p + 'video_view').classList.toggle('loaded', loaded);
      duration[p] = video_duration(d);
      seeks[p + 'video_progress'].enable(duration[p] > 0);
    }
  }

  function transport_state(arg) {
    const fn = 'cpp2js_video_transport_state';
    if (!util.check(arg, { prefix: 'string', is_playing: 'boolean', playback_pos_sec: '~number', playback_pos_tc: '~string' }, fn)) return;
    const p = arg.prefix;
    if (p !== 'tr_' && p !== 'rc_') { util.warn_once(fn, 'prefix ' + p, 'no video panel "' + p.slice(0, 20) + '"'); return; }
    // No position (a stream that does not tell it): no time, an empty bar.
    const known = arg.playback_pos_sec !== undefined;
    $(p + 'video_time').textContent = !known ? '' : arg.playback_pos_tc !== undefined ? arg.playback_pos_tc : util.format_seconds(arg.playback_pos_sec);
    if (duration[p] > 0) seeks[p + 'video_progress'].set(known ? arg.playback_pos_sec / duration[p] : 0);
  }

  function select_source(kind, id) {
    const el = $('rc_video_source');
    if (kind === 'vrsk_file') popup.select(el, 'vrsk_file');
    else if (kind === 'vrsk_stream') popup.select(el, String(id));
    else popup.select(el, '');
  }

  function sessions_for_video(arg) {
    const fn = 'cpp2js_rc_video_list_of_session_changed';
    if (!util.check(arg, { elements: 'array?', sync_to_sess_id: 'number', source_kind: 'string', source_sess_id: 'number' }, fn)) return;
    const sessions = arg.elements ? popup.parse_entries(arg.elements, fn) : [];
    if (!sessions) return;
    popup.fill($('rc_video_source'), [{ name: 'Local file', value: 'vrsk_file', disabled: false }].concat(sessions), '');
    select_source(arg.source_kind, arg.source_sess_id);
    popup.fill($('rc_video_sync_source_popup'), sessions, String(arg.sync_to_sess_id));
  }

  function offset_changed(arg) {
    if (!util.check(arg, { offset: 'int' }, 'cpp2js_rc_video_offset_changed')) return;
    controls.set_field($('rc_video_offset_input'), String(arg.offset));
  }

  // Both video panels follow the receive panel's flag: the transmit panel's
  // own flag also says "folded" whenever the transmit tab shows.
  function video_fold_hook(arg) {
    if (arg.panel_id === 'tr_video_block') return;
    video_fold = arg.is_collapse;
    controls.set_folded($('tr_video_block'), video_fold);
    controls.set_folded($('rc_video_mtcg_block'), video_fold);
    popup.close();
  }

  function setup_video(p) {
    const view = $(p + 'video_view');
    view.addEventListener('dragover', (ev) => { ev.preventDefault(); });
    view.addEventListener('drop', (ev) => {
      ev.preventDefault();
      util.post({ message_type: 'js2cpp_video_files_dropped', element_id: p + 'video_view', has_files: true });
    });
    const id = p + 'video_progress';
    seeks[id] = drag.seek($(id), { name: 'Video position', live: false,
      send: (v) => util.post({ message_type: 'js2cpp_on_click', control_id: id, progress: v }) });
    seeks[id].enable(false);
  }

  media.init = function () {
    make_slots();
    for (const p of ['tr', 'rc']) {
      const id = p + '_audio_file_progress_bar';
      seeks[id] = drag.seek($(id), { name: p === 'tr' ? 'File position' : 'Recording position', live: true, send: (v) => canvas(id, v) });
      seeks[id].enable(false);
    }
    setup_video('tr_');
    setup_video('rc_');
    controls.fold_hooks.tr_video_block = video_fold_hook;
    controls.fold_hooks.rc_video_mtcg_block = video_fold_hook;
    popup.make($('rc_video_source'));
    popup.make($('rc_video_sync_source_popup'));
    for (const id of ['rc_mtcg_output_popup', 'rc_mtcg_fps_popup', 'rc_mtcg_source_popup']) popup.make($(id));
    controls.field($('rc_video_offset_input'), (text) => {
      const n = controls.parse_int(text, -1e9, 1e9);
      if (n === null) { $('rc_video_offset_input').title = 'A whole number of frames'; return false; }
      $('rc_video_offset_input').removeAttribute('title');
      util.post({ message_type: 'js2cpp_video_offset_changed', value: n });
    });
    controls.field($('rc_mtcg_offset'), (text) => {
      const n = controls.parse_int(text, -1e9, 1e9);
      if (n === null) { $('rc_mtcg_offset').title = 'A whole number'; return false; }
      $('rc_mtcg_offset').removeAttribute('title');
      util.post({ message_type: 'js2cpp_set_mtcg_offset', value: n });
    });
    controls.field($('rc_video_start_time_input'), (text) => {
      util.post({ message_type: 'js2cpp_video_start_time', value: text.trim() });
    });
    const seek = $('rc_video_seek_input');
    seek.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        const value = seek.value.trim();
        if (value !== '') util.post({ message_type: 'js2cpp_video_seek_to_timecode', value });
        seek.value = '';
      } else if (ev.key === 'Escape') seek.value = '';
    });
  };

  media.register = function (kf) {
    kf.on('cpp2js_tr_audio_files_status_changed', files_status);
    kf.on('cpp2js_tr_audio_file_position_changed', position('tr', 'cpp2js_tr_audio_file_position_changed'));
    kf.on('cpp2js_rc_audio_recorder_position_changed', position('rc', 'cpp2js_rc_audio_recorder_position_changed'));
    kf.on('cpp2js_tr_audio_playback_status_changed', (arg) => {
      if (util.check(arg, { is_playing: 'boolean' }, 'cpp2js_tr_audio_playback_status_changed')) {
        const b = $('tr_audio_play_button');
        util.set_pressed(b, arg.is_playing);
        b.textContent = arg.is_playing ? '\u275a\u275a' : '\u25b6';
      }
    });
    kf.on('cpp2js_tr_audio_repeat_mode_changed', flag('tr_audio_repeat_button', 'cpp2js_tr_audio_repeat_mode_changed'));
    kf.on('cpp2js_tr_audio_sync_mode_changed', flag('tr_audio_sync_button', 'cpp2js_tr_audio_sync_mode_changed'));
    kf.on('cpp2js_rc_audio_repeat_mode_changed', flag('rc_audio_repeat_button', 'cpp2js_rc_audio_repeat_mode_changed'));
    kf.on('cpp2js_mtcg_status_changed', flag('rc_mtcg_button_button', 'cpp2js_mtcg_status_changed'));
    kf.on('cpp2js_rc_audio_recorder_status_changed', recorder_status);
    kf.on('cpp2js_video_player_state', player_state);
    kf.on('cpp2js_video_transport_state', transport_state);
    kf.on('cpp2js_rc_video_list_of_session_changed', sessions_for_video);
    kf.on('cpp2js_rc_video_offset_changed', offset_changed);
  };

  media.video_folded = () => video_fold;
  main.media = media;
})(window.vt = window.vt || {});
