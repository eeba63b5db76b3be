// The main page (html/standalone.html) in jsdom: start-up, every control's
// message, every program call, bad calls, the start-up burst and the
// native-area report.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { open_page, long_text, markup } = require('./support.js');
const contract = require('./fixtures/main_contract.json');
const burst = require('./fixtures/main_burst.json');

const MINUS = '\u2212';

async function page_after_burst(opts = {}) {
  const p = await open_page('standalone.html', Object.assign({ kf_cpp: {} }, opts));
  for (const [fn, arg] of burst) p.call(fn, arg);
  await p.frames(3);
  p.take();
  return p;
}
// Messages except the native-area reports, which have their own tests.
const sent = (p) => p.take().filter((m) => m.message_type !== 'js2cpp_meter_location');

test('start-up applies the start-up object, registers every call, then announces the page once', async () => {
  const cases = [
    { name: 'object', kf_cpp: { master_mute: false, master_volume: -6, master_panner: -0.5, listenback_mute: true,
      listenback_volume: -80, listenback_panner: 0.25, password_enabled: true, debug: false },
      master_muted: 'true', master_db: MINUS + '6.0 dB', listen_db: MINUS + '\u221e dB', master_pan: 'L 50', listen_pan: 'R 25', password: 'true' },
    { name: 'undefined', master_muted: 'false', master_db: '0.0 dB', listen_db: '0.0 dB', master_pan: 'C', listen_pan: 'C', password: 'false' },
    { name: 'null', kf_cpp: null, master_muted: 'false', master_db: '0.0 dB', listen_db: '0.0 dB', master_pan: 'C', listen_pan: 'C', password: 'false' },
    { name: 'wrong types', kf_cpp: { master_mute: 'no', master_volume: 'loud', password_enabled: 1 },
      master_muted: 'false', master_db: '0.0 dB', listen_db: '0.0 dB', master_pan: 'C', listen_pan: 'C', password: 'false' },
  ];
  for (const c of cases) {
    let missing_at_announcement = null;
    const opts = {
      before(w) {
        const post = w.webkit.messageHandlers.kf.postMessage;
        w.webkit.messageHandlers.kf.postMessage = (text) => {
          if (JSON.parse(text).message_type === 'js2cpp_page_loaded') {
            // Every call must find its function when the program answers the announcement.
            const warn = w.console.warn;
            const unknown = [];
            w.console.warn = (t) => { if (String(t).includes('no page function')) unknown.push(String(t)); };
            for (const fn of contract.calls) w.kf.receive(JSON.stringify({ message_type: 'kf_js2cpp_call', fn, arg: 7 }));
            w.console.warn = warn;
            missing_at_announcement = unknown;
          }
          post(text);
        };
      },
    };
    if ('kf_cpp' in c) opts.kf_cpp = c.kf_cpp;
    const p = await open_page('standalone.html', opts);
    assert.deepStrictEqual(p.of_type('js2cpp_page_loaded'), [{ message_type: 'js2cpp_page_loaded' }], c.name);
    assert.deepStrictEqual(missing_at_announcement, [], c.name);
    assert.strictEqual(p.document.documentElement.getAttribute('data-ready'), '1');
    assert.strictEqual(p.$('mixer_channel_mute_button_master').getAttribute('aria-pressed'), c.master_muted, c.name);
    assert.strictEqual(p.$('mixer_channel_volume_master').getAttribute('aria-valuetext'), c.master_db, c.name);
    assert.strictEqual(p.$('mixer_channel_volume_listenback').getAttribute('aria-valuetext'), c.listen_db, c.name);
    assert.strictEqual(p.$('mixer_channel_panner_master').getAttribute('aria-valuetext'), c.master_pan, c.name);
    assert.strictEqual(p.$('mixer_channel_panner_listenback').getAttribute('aria-valuetext'), c.listen_pan, c.name);
    assert.strictEqual(p.$('tr_password_button').getAttribute('aria-pressed'), c.password, c.name);
    assert.deepStrictEqual(p.errors(), [], c.name);
    p.close();
  }
});

test('the start-up burst gives the expected page', async () => {
  const p = await page_after_burst();
  const d = p.document;
  const count = (id) => d.querySelectorAll('[id="' + id + '"]').length;
  for (const id of contract.ids) assert.strictEqual(count(id), 1, id);
  for (let i = 0; i < 8; i++) for (const t of contract.per_item.tr) assert.strictEqual(count(t.replace('{i}', i)), 1, t + i);
  for (let i = 0; i < 6; i++) for (const t of contract.per_item.rc) assert.strictEqual(count(t.replace('{i}', i)), 1, t + i);
  for (const s of [101, 102]) for (const t of contract.per_item.session) assert.strictEqual(count(t.replace('{s}', s)), 1, t + s);
  for (const [control, panels] of Object.entries(contract.heads)) {
    const heads = d.querySelectorAll('[data-control="' + control + '"]');
    assert.deepStrictEqual(Array.from(heads, (h) => h.getAttribute('aria-controls')).sort(), panels.slice().sort(), control);
  }
  assert.strictEqual(d.querySelectorAll('#tr_channels_list > .channel-row').length, 8);
  assert.strictEqual(d.querySelectorAll('#rc_channels_list > .channel-row').length, 6);
  assert.strictEqual(p.$('tr_channels_list').lastElementChild.querySelector('#tr_streaming_channels_block') !== null, true);
  assert.strictEqual(d.querySelectorAll('#tr_mixer_strips > .strip').length, 8);
  assert.strictEqual(d.querySelectorAll('#rc_mixer_strips > .strip').length, 6);
  assert.strictEqual(d.querySelectorAll('#rc_sessions_list > .session-block').length, 2);
  const face = (id) => p.$(id).querySelector('.face').textContent;
  const expect = [
    ['tr row 1 label', p.$('tr_streaming_channel_label_1').textContent, 'Vox 2'],
    ['rc strip 2 label', p.$('rc_mixer_channel_label_2').textContent, 'Bus 3'],
    ['tr route 3', face('tr_streaming_channel_popup_3'), 'Input 4'],
    ['rc route 4', face('rc_streaming_channel_popup_4'), 'Output 5'],
    ['route not in use warns', p.$('tr_streaming_channel_popup_5').classList.contains('warning'), true],
    ['route in use calm', p.$('tr_streaming_channel_popup_4').classList.contains('warning'), false],
    ['streaming mute 4', p.$('tr_streaming_channel_mute_button_4').getAttribute('aria-pressed'), 'true'],
    ['streaming mute 3', p.$('tr_streaming_channel_mute_button_3').getAttribute('aria-pressed'), 'false'],
    ['streaming solo 3', p.$('tr_streaming_channel_solo_button_3').getAttribute('aria-pressed'), 'true'],
    ['mixer mute 1', p.$('rc_mixer_channel_mute_button_1').getAttribute('aria-pressed'), 'true'],
    ['mixer solo 2', p.$('tr_mixer_channel_solo_button_2').getAttribute('aria-pressed'), 'true'],
    ['tr fader 0', p.$('tr_mixer_channel_volume_0').getAttribute('aria-valuetext'), MINUS + '6.0 dB'],
    ['silent rc fader 0', p.$('rc_mixer_channel_volume_0').getAttribute('aria-valuetext'), MINUS + '\u221e dB'],
    ['tr knob 0', p.$('tr_mixer_channel_panner_0').getAttribute('aria-valuetext'), 'L 30'],
    ['master face', p.$('mixer_channel_display_text_master').textContent, 'Output 1-2'],
    ['listenback face', p.$('mixer_channel_display_text_listenback').textContent, 'Mixer Master'],
    ['master fader', p.$('mixer_channel_volume_master').getAttribute('aria-valuetext'), MINUS + '3.0 dB'],
    ['master sounding', p.$('mixer_channel_mute_button_master').getAttribute('aria-pressed'), 'false'],
    ['listenback knob', p.$('mixer_channel_panner_listenback').getAttribute('aria-valuetext'), 'R 50'],
    ['midi source: first output of session 102', face('rc_midi_source_popup'), 'Out 1'],
    ['midi source value', p.window.vt.popup.value(p.$('rc_midi_source_popup')), '102_1'],
    ['time-code rate', face('rc_mtcg_fps_popup'), '25'],
    ['video source', face('rc_video_source'), 'Stems B'],
    ['video follows', face('rc_video_sync_source_popup'), 'Mix A'],
    ['following', p.$('rc_video_sync_to').textContent, 'Following: Mix A'],
    ['rc video time code', p.$('rc_video_time').textContent, '10:00:02:12'],
    ['rc video bar', p.$('rc_video_progress').getAttribute('aria-valuenow'), '25'],
    ['rc play is on', p.$('rc_video_play_pause_button').getAttribute('aria-pressed'), 'true'],
    ['tr play disabled', p.$('tr_video_play_pause_button').disabled, true],
    ['session name', p.$('tr_session_name').value, 'Mix A'],
    ['server', p.$('tr_server_name').textContent, 'eu-1.example'],
    ['live', p.$('tr_streaming_button').getAttribute('aria-pressed'), 'true'],
    ['listeners', p.$('tr_users_title').textContent, 'Listeners (2)'],
    ['approval 1', p.$('tr_streaming_user_button_1').getAttribute('aria-pressed'), 'false'],
    ['session 102 text', p.$('rc_session_102').querySelector('.info-left').textContent, 'Inactive Link. No stream on this link or stream has not started yet'],
    ['session stream', face('rc_stream_channel_audio_popup_101'), 'Main mix'],
    ['session latency', p.$('rc_stream_status_latency_101').textContent, '0.50 sec'],
    ['file name', p.$('tr_audio_file_name_0').textContent, 'take-04.wav'],
    ['active slot', p.$('tr_audio_file_block_0').classList.contains('active'), true],
    ['close of loaded slot', p.$('tr_close_audio_file_button_0').hidden, false],
    ['close of empty slot', p.$('tr_close_audio_file_button_1').hidden, true],
    ['file time', p.$('tr_audio_time').textContent, '01:00 / 04:00'],
    ['status line', p.$('rc_status_line').textContent, 'Receiving 2 sessions'],
    ['status colour', p.$('rc_status_line').style.getPropertyValue('background-color'), 'rgb(0, 177, 73)'],
    ['listen on', p.$('listenback_button').getAttribute('aria-pressed'), 'true'],
    ['talk text', p.$('talkback_input_text').textContent, 'Input 1 (Studio)'],
    ['tr count', p.$('tr_channel_count').textContent, '8'],
    ['connect enabled', p.$('rc_connect_button').disabled, false],
  ];
  for (const [what, got, want] of expect) assert.strictEqual(got, want, what);
  assert.deepStrictEqual(p.errors(), []);
  assert.deepStrictEqual(p.warnings(), []);
  p.close();
});

// Opens a popup and clicks the entry with that text.
function choose(p, id, text) {
  p.click(p.$(id));
  const opt = Array.from(p.document.querySelectorAll('#vt_listbox [role="option"]')).find((o) => o.textContent === text);
  assert.ok(opt, id + ': entry ' + text);
  p.click(opt);
}
function type_in(p, id, text, key = 'Enter') {
  const el = p.$(id);
  el.focus();
  el.value = text;
  p.key(el, key);
}
const C = (control_id, extra) => Object.assign({ message_type: 'js2cpp_on_click', control_id }, extra);
const P = (control_id, value, extra) => Object.assign({ message_type: 'js2cpp_on_popup', control_id, value }, extra);
const V = (control_id, value, extra) => Object.assign({ message_type: 'js2cpp_on_canvas', control_id, value }, extra);

test('every control posts exactly its message, typed', async () => {
  const plain = ['transmitter_tab_button', 'receiver_tab_button', 'talkback_input_button', 'listenback_button', 'listenback_output_button',
    'settings_button', 'tr_streaming_button', 'tr_copy_link_button', 'tr_password_button', 'tr_password_cancel_button',
    'tr_streaming_channel_plus_button', 'tr_streaming_channels_block', 'tr_audio_backward_button', 'tr_audio_play_button',
    'tr_audio_forward_button', 'tr_audio_repeat_button', 'tr_audio_sync_button', 'tr_choose_video_file_button', 'rc_connect_button',
    'rc_password_cancel_button', 'rc_audio_record_button', 'rc_audio_repeat_button', 'rc_audio_folder_button', 'rc_choose_video_file_button',
    'rc_video_rewind_button', 'rc_video_play_pause_button', 'rc_close_video_file_button', 'rc_video_detach_button',
    'rc_video_full_screen_button', 'rc_video_sync_on_button', 'rc_mtcg_button_button', 'mixer_channel_mute_button_master',
    'mixer_channel_mute_button_listenback', 'tr_info_message_close_button', 'rc_info_message_close_button', 'system_message_close_button'];
  const heads = ['tr_users_button', 'i_button', 'midi_button', 'audio_button', 'video_button', 'sync_button', 'mixer_monitor_button'];
  const rows = [];
  for (const id of plain) rows.push([id, (p) => p.click(p.$(id)), [C(id)]]);
  for (const h of heads) rows.push(['head ' + h, (p) => p.click(p.document.querySelector('[data-control="' + h + '"]')), [C(h)]]);
  rows.push(
    ['login plain', (p) => p.click(p.$('tr_login_button')), [C('tr_login_button', { alt_key_pressed: false, cmd_key_pressed: false })]],
    ['login Alt+Ctrl', (p) => p.click(p.$('tr_login_button'), { altKey: true, ctrlKey: true }), [C('tr_login_button', { alt_key_pressed: true, cmd_key_pressed: true })]],
    ['login Meta', (p) => p.click(p.$('tr_login_button'), { metaKey: true }), [C('tr_login_button', { alt_key_pressed: false, cmd_key_pressed: true })]],
    ['tr recent', (p) => p.click(p.$('tr_recent_button')), [C('tr_recent_button', { left: 0, top: 0 })]],
    ['rc recent', (p) => p.click(p.$('rc_recent_button')), [C('rc_recent_button', { left: 0, top: 0 })]],
    ['talk held by pointer', (p) => { p.pointer(p.$('talkback_button'), 'pointerdown'); p.pointer(p.$('talkback_button'), 'pointerup'); },
      [C('talkback_button', { status: true }), C('talkback_button', { status: false })]],
    ['talk held by Space, repeats ignored', (p) => {
      const b = p.$('talkback_button');
      p.key(b, ' '); p.key(b, ' ', { repeat: true }); p.key(b, ' ', {}, 'keyup');
    }, [C('talkback_button', { status: true }), C('talkback_button', { status: false })]],
    ['talk released when focus leaves', (p) => { const b = p.$('talkback_button'); b.focus(); p.key(b, ' '); b.blur(); },
      [C('talkback_button', { status: true }), C('talkback_button', { status: false })]],
    ['tr password', (p) => { p.$('tr_password_input').value = 'secret'; p.click(p.$('tr_password_ok_button')); },
      [C('tr_password_ok_button', { password: 'secret' })]],
    ['rc password by Enter', (p) => type_in(p, 'rc_password_input', 'pw 2'), [C('rc_password_ok_button', { password: 'pw 2' })]],
    ['remove: none selected takes the last', (p) => p.click(p.$('tr_streaming_channel_minus_button')),
      [C('tr_streaming_channel_minus_button', { indexes: [7] })]],
    ['remove: Ctrl adds to the selection', (p) => {
      const nums = p.document.querySelectorAll('#tr_channels_list .num');
      p.click(nums[5]); p.click(nums[2], { ctrlKey: true });
      p.click(p.$('tr_streaming_channel_minus_button'));
    }, [C('tr_streaming_channel_minus_button', { indexes: [2, 5] })]],
    ['remove: Shift extends', (p) => {
      const nums = p.document.querySelectorAll('#tr_channels_list .num');
      p.click(nums[4]); p.click(nums[1], { shiftKey: true });
      p.click(p.$('tr_streaming_channel_minus_button'));
    }, [C('tr_streaming_channel_minus_button', { indexes: [1, 2, 3, 4] })]],
    ['streaming mute of a muted channel unmutes', (p) => p.click(p.$('tr_streaming_channel_mute_button_4')),
      [C('tr_streaming_channel_mute_button', { index: 4, value: false })]],
    ['streaming mute of a sounding channel mutes', (p) => p.click(p.$('rc_streaming_channel_mute_button_0')),
      [C('rc_streaming_channel_mute_button', { index: 0, value: true })]],
    ['solo plain is exclusive', (p) => p.click(p.$('tr_streaming_channel_solo_button_3')),
      [C('tr_streaming_channel_solo_button', { index: 3, value: false, multy_solo: false })]],
    ['solo with Ctrl adds', (p) => p.click(p.$('rc_streaming_channel_solo_button_1'), { ctrlKey: true }),
      [C('rc_streaming_channel_solo_button', { index: 1, value: true, multy_solo: true })]],
    ['mixer mute', (p) => p.click(p.$('rc_mixer_channel_mute_button_1')), [C('rc_mixer_channel_mute_button', { index: 1, value: false })]],
    ['mixer solo', (p) => p.click(p.$('tr_mixer_channel_solo_button_5'), { metaKey: true }),
      [C('tr_mixer_channel_solo_button', { index: 5, value: true, multy_solo: true })]],
    ['listener approval', (p) => p.click(p.$('tr_streaming_user_button_1')), [C('tr_streaming_user_button', { index: 1 })]],
    ['session mute', (p) => p.click(p.$('rc_stream_mute_button_101')), [C('rc_stream_mute_button', { index: 101 })]],
    ['leave session', (p) => p.click(p.$('rc_stream_delete_button_102')), [C('rc_stream_delete_button', { index: 102 })]],
    ['file slot', (p) => p.click(p.document.querySelector('[data-control="tr_audio_file_block"][data-index="2"]')), [C('tr_audio_file_block', { index: 2 })]],
    ['file slot by its chip', (p) => p.click(p.$('tr_audio_file_block_3').querySelector('.chip')), [C('tr_audio_file_block', { index: 3 })]],
    ['file slot by its margin', (p) => p.click(p.$('tr_audio_file_block_1')), [C('tr_audio_file_block', { index: 1 })]],
    ['open file', (p) => p.click(p.$('tr_audio_file_button_1')), [C('tr_audio_file_button', { index: 1 })]],
    ['close file', (p) => p.click(p.$('tr_close_audio_file_button_0')), [C('tr_close_audio_file_button', { index: 0 })]],
    ['route of a row', (p) => choose(p, 'tr_streaming_channel_popup_2', 'Input 8'), [P('tr_streaming_channel_popup', '7', { index: 2 })]],
    ['route of a strip', (p) => choose(p, 'rc_mixer_channel_popup_1', 'Output 3'), [P('rc_mixer_channel_popup', '2', { index: 1 })]],
    ['master output', (p) => choose(p, 'mixer_channel_popup_master', 'Output 3-4'), [P('mixer_channel_popup_master', '2')]],
    ['listenback output', (p) => choose(p, 'mixer_channel_popup_listenback', 'Output 2'), [P('mixer_channel_popup_listenback', '1')]],
    ['session stream', (p) => choose(p, 'rc_stream_channel_audio_popup_101', 'Stems'), [P('rc_stream_channel_audio_popup', 's2', { index: 101 })]],
    ['midi input', (p) => choose(p, 'tr_midi_input_popup', 'Keys'), [P('tr_midi_input_popup', '77')]],
    ['midi output', (p) => choose(p, 'rc_midi_output_popup', 'Synth'), [P('rc_midi_output_popup', '91')]],
    ['midi source', (p) => choose(p, 'rc_midi_source_popup', 'Out 2'), [P('rc_midi_source_popup', '102_2')]],
    ['midi source caption cannot be chosen', (p) => choose(p, 'rc_midi_source_popup', 'Mix A'), []],
    ['time-code output', (p) => choose(p, 'rc_mtcg_output_popup', 'None'), [P('rc_mtcg_output_popup', '0')]],
    ['time-code rate', (p) => choose(p, 'rc_mtcg_fps_popup', '30d'), [P('rc_mtcg_fps_popup', '2')]],
    ['time-code source', (p) => choose(p, 'rc_mtcg_source_popup', 'Stems B'), [P('rc_mtcg_source_popup', '102')]],
    ['video source', (p) => choose(p, 'rc_video_source', 'Local file'), [P('rc_video_source', 'vrsk_file')]],
    ['video follows', (p) => choose(p, 'rc_video_sync_source_popup', 'Stems B'), [P('rc_video_sync_source_popup', '102')]],
    ['popup by keys', (p) => {
      const b = p.$('rc_mtcg_fps_popup');
      b.focus(); p.key(b, 'ArrowDown', { altKey: true });
      const lb = p.$('vt_listbox');
      p.key(lb, 'ArrowDown'); p.key(lb, 'ArrowDown'); p.key(lb, 'Enter');
    }, [P('rc_mtcg_fps_popup', '3')]],
    ['session name on Enter', (p) => type_in(p, 'tr_session_name', 'Mix B'), [{ message_type: 'js2cpp_set_tr_session_name', message_value: 'Mix B' }]],
    ['session name on leaving', (p) => { const e = p.$('tr_session_name'); e.focus(); e.value = 'Mix C'; e.blur(); },
      [{ message_type: 'js2cpp_set_tr_session_name', message_value: 'Mix C' }]],
    ['session name unchanged sends nothing', (p) => { const e = p.$('tr_session_name'); e.focus(); e.blur(); }, []],
    ['session name: Escape restores', (p) => { type_in(p, 'tr_session_name', 'oops', 'Escape'); p.$('tr_session_name').blur(); }, []],
    ['your name', (p) => type_in(p, 'rc_user_name', 'Ana'), [C('rc_user_name', { value: 'Ana' })]],
    ['video offset', (p) => type_in(p, 'rc_video_offset_input', ' -12 '), [{ message_type: 'js2cpp_video_offset_changed', value: -12 }]],
    ['video offset not a number', (p) => type_in(p, 'rc_video_offset_input', '1.5'), []],
    ['time-code offset', (p) => type_in(p, 'rc_mtcg_offset', '3'), [{ message_type: 'js2cpp_set_mtcg_offset', value: 3 }]],
    ['time-code offset not a number', (p) => type_in(p, 'rc_mtcg_offset', 'x3'), []],
    ['video start', (p) => type_in(p, 'rc_video_start_time_input', ' 01:00:00:00 '), [{ message_type: 'js2cpp_video_start_time', value: '01:00:00:00' }]],
    ['go to', (p) => type_in(p, 'rc_video_seek_input', '00:01:00:00'), [{ message_type: 'js2cpp_video_seek_to_timecode', value: '00:01:00:00' }]],
    ['channel label', (p) => {
      const l = p.$('tr_streaming_channel_label_1');
      l.dispatchEvent(new p.window.MouseEvent('dblclick', { bubbles: true }));
      const input = l.nextSibling;
      input.value = 'Kick';
      p.key(input, 'Enter');
    }, [{ message_type: 'js2cpp_set_tr_channel_label', index: 1, message_value: 'Kick' }]],
    ['strip label by F2', (p) => {
      const l = p.$('tr_mixer_channel_label_0');
      p.key(l, 'F2');
      const input = l.nextSibling;
      input.value = 'Snare';
      p.key(input, 'Enter');
    }, [{ message_type: 'js2cpp_set_tr_channel_label', index: 0, message_value: 'Snare' }]],
    ['label edit cancelled', (p) => {
      const l = p.$('tr_mixer_channel_label_0');
      p.key(l, 'Enter');
      const input = l.nextSibling;
      input.value = 'nope';
      p.key(input, 'Escape');
    }, []],
    ['fader step', (p) => p.key(p.$('tr_mixer_channel_volume_0'), 'ArrowUp'), [V('tr_mixer_channel_volume', -5.5, { index: 0 })]],
    ['fader fine step', (p) => p.key(p.$('rc_mixer_channel_volume_1'), 'ArrowDown', { shiftKey: true }), [V('rc_mixer_channel_volume', -0.1, { index: 1 })]],
    ['fader large step', (p) => p.key(p.$('mixer_channel_volume_master'), 'PageDown'), [V('mixer_channel_volume_master', -9)]],
    ['fader bottom stop', (p) => p.key(p.$('mixer_channel_volume_listenback'), 'End'), [V('mixer_channel_volume_listenback', -120)]],
    ['fader reset by double-click', (p) => p.$('tr_mixer_channel_volume_0').dispatchEvent(new p.window.MouseEvent('dblclick', { bubbles: true })),
      [C('tr_mixer_channel_volume', { index: 0, value: 0 })]],
    ['bus fader reset by Delete', (p) => p.key(p.$('mixer_channel_volume_master'), 'Delete'), [C('mixer_channel_volume_master')]],
    ['knob step', (p) => p.key(p.$('tr_mixer_channel_panner_1'), 'ArrowRight'), [V('tr_mixer_channel_panner', 0.05, { index: 1 })]],
    ['knob reset', (p) => p.key(p.$('rc_mixer_channel_panner_2'), '0'), [C('rc_mixer_channel_panner', { index: 2, value: 0 })]],
    ['bus knob reset', (p) => p.key(p.$('mixer_channel_panner_listenback'), 'Delete'), [C('mixer_channel_panner_listenback')]],
    ['video seek by key', (p) => p.key(p.$('rc_video_progress'), 'End'), [C('rc_video_progress', { progress: 1 })]],
    ['video drop', (p) => p.$('tr_video_view').dispatchEvent(new p.window.Event('drop', { bubbles: true, cancelable: true })),
      [{ message_type: 'js2cpp_video_files_dropped', element_id: 'tr_video_view', has_files: true }]],
    ['disabled button posts nothing', (p) => p.click(p.$('tr_video_play_pause_button')), []],
  );
  const p = await page_after_burst();
  for (const [what, action, want] of rows) {
    p.take();
    action(p);
    assert.deepStrictEqual(sent(p), want, what);
  }
  assert.ok(!p.$('tr_password_input').value && !p.$('rc_password_input').value, 'passwords are not kept');
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('drags post one value per frame and one on release, touches in pairs', async () => {
  const p = await page_after_burst();
  const w = p.window;
  const fader = p.$('tr_mixer_channel_volume_3');   // 0 dB: 6/7 of the travel
  const ev = (type, init, touch) => {
    const e = new w.MouseEvent(type, Object.assign({ bubbles: true, cancelable: true, button: 0 }, init));
    if (touch) Object.defineProperty(e, 'pointerType', { value: 'touch' });
    return e;
  };
  fader.dispatchEvent(ev('pointerdown', { clientY: 300 }));
  w.dispatchEvent(ev('pointermove', { clientY: 290 }));   // up 10 px: +8.4 dB
  w.dispatchEvent(ev('pointermove', { clientY: 280 }));   // a further 10 px, same frame
  assert.deepStrictEqual(sent(p), [], 'nothing before the frame');
  await p.frames(1);
  const a = sent(p);
  assert.strictEqual(a.length, 1);
  assert.strictEqual(a[0].control_id, 'tr_mixer_channel_volume');
  assert.strictEqual(a[0].index, 3);
  assert.ok(Math.abs(a[0].value - 12) < 1e-9, 'two 10 px steps from 0 dB reach the top: ' + a[0].value);
  // A program value arriving during the drag is not shown.
  p.call('cpp2js_update_channel_labels', { tab_prefix: 'tr', channel_labels_list: ['a'] });
  w.dispatchEvent(ev('pointermove', { clientY: 380, shiftKey: true }));   // 100 px with Shift = 10 px of travel
  w.dispatchEvent(ev('pointerup', { clientY: 380 }));
  const b = sent(p);
  assert.strictEqual(b.length, 1, 'one value on release');
  assert.ok(Math.abs(b[0].value - (12 - 8.4)) < 1e-9, String(b[0].value));
  await p.frames(1);
  assert.deepStrictEqual(sent(p), [], 'the frame after release sends nothing more');

  // A drag down past the bottom sends the bottom stop.
  fader.dispatchEvent(ev('pointerdown', { clientY: 0 }));
  w.dispatchEvent(ev('pointerup', { clientY: 0 }));
  p.take();
  fader.dispatchEvent(ev('pointerdown', { clientY: 0 }));
  w.dispatchEvent(ev('pointermove', { clientY: 500 }));
  w.dispatchEvent(ev('pointerup', { clientY: 500 }));
  assert.strictEqual(sent(p).pop().value, -120);
  assert.strictEqual(fader.getAttribute('aria-valuetext'), MINUS + '\u221e dB');

  // Touch: the pair encloses the drag's messages.
  const knob = p.$('mixer_channel_panner_master');
  knob.dispatchEvent(ev('pointerdown', { clientY: 100 }, true));
  w.dispatchEvent(ev('pointermove', { clientY: 75 }, true));
  w.dispatchEvent(ev('pointerup', { clientY: 75 }, true));
  assert.deepStrictEqual(sent(p), [
    { message_type: 'js2cpp_canvas_touch', is_touched: true },
    V('mixer_channel_panner_master', 0.5),
    { message_type: 'js2cpp_canvas_touch', is_touched: false },
  ]);

  // Audio seek bars follow the pointer's place; video bars send on release only.
  const bar = p.$('tr_audio_file_progress_bar');
  bar.getBoundingClientRect = () => ({ left: 100, top: 0, width: 200, height: 10, right: 300, bottom: 10 });
  bar.dispatchEvent(ev('pointerdown', { clientX: 150 }));
  await p.frames(1);
  assert.deepStrictEqual(sent(p), [V('tr_audio_file_progress_bar', 0.25)]);
  w.dispatchEvent(ev('pointerup', { clientX: 200 }));
  assert.deepStrictEqual(sent(p), [V('tr_audio_file_progress_bar', 0.5)]);
  const vbar = p.$('rc_video_progress');
  vbar.getBoundingClientRect = () => ({ left: 0, top: 0, width: 100, height: 10, right: 100, bottom: 10 });
  vbar.dispatchEvent(ev('pointerdown', { clientX: 10 }));
  w.dispatchEvent(ev('pointermove', { clientX: 40 }));
  await p.frames(1);
  assert.deepStrictEqual(sent(p), []);
  p.call('cpp2js_video_transport_state', { prefix: 'rc_', is_playing: true, playback_pos_sec: 9 });
  assert.strictEqual(vbar.getAttribute('aria-valuenow'), '40', 'positions during a drag are ignored');
  w.dispatchEvent(ev('pointerup', { clientX: 40 }));
  assert.deepStrictEqual(sent(p), [C('rc_video_progress', { progress: 0.4 })]);
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('program calls change the page', async () => {
  const txt = (control_id, label) => ['cpp2js_change_textContent', { control_id, label }];
  const face = (p, id) => p.$(id).querySelector('.face').textContent;
  const rows = [
    [txt('tr_topbar_timecode', '01:02:03.040'), (p) => p.$('tr_topbar_timecode').textContent, '01:02:03.040'],
    [txt('status_rc_speed_text_down', markup), (p) => p.$('status_rc_speed_text_down').textContent, markup],
    [txt('rc_stream_label_time_102', '00:00:05'), (p) => p.$('rc_stream_label_time_102').textContent, '00:00:05'],
    [txt('rc_password_session_text', 'Live'), (p) => [p.$('rc_password_session_text').textContent, p.$('rc_password_session_text').title,
      p.$('rc_password_block').contains(p.$('rc_password_session_text'))].join('|'), 'Live|Live|true'],
    [['cpp2js_change_scrollable_textContent', { container_id: 'tr_mixer_channel_block_2', control_id: 'tr_mixer_channel_label_2', label: 'Bass' }],
      (p) => [p.$('tr_mixer_channel_label_2').textContent, p.$('tr_mixer_channel_label_2').title, p.$('tr_streaming_channel_label_2').textContent].join('|'), 'Bass|Bass|Bass'],
    [['cpp2js_change_scrollable_textContent', { container_id: 'rc_audio_recorder_block', control_id: 'rc_audio_file_name', label: '/rec/take.wav' }],
      (p) => p.$('rc_audio_file_name').title, '/rec/take.wav'],
    [['cpp2js_change_scrollable_textContent', { container_id: 'tr_audio_block', control_id: 'rc_audio_file_name', label: 'x' }],
      (p) => p.$('rc_audio_file_name').textContent, 'No file'],
    [['cpp2js_change_value', { control_id: 'tr_streaming_channel_popup_0', value: '3' }], (p) => face(p, 'tr_streaming_channel_popup_0'), 'Input 4'],
    [['cpp2js_change_value', { control_id: 'tr_streaming_channel_popup_0', value: '55' }], (p) => face(p, 'tr_streaming_channel_popup_0'), '\u2014'],
    [['cpp2js_change_value', { control_id: 'rc_mtcg_offset', value: '-2' }], (p) => p.$('rc_mtcg_offset').value, '-2'],
    [['cpp2js_change_value', { control_id: 'tr_session_name', value: 'Kept' }], (p) => p.$('tr_session_name').value, 'Kept'],
    [['cpp2js_change_display', { control_id: 'listenback_mixer_channel_and_label_block', display: 'none' }],
      (p) => p.$('listenback_mixer_channel_and_label_block').hidden, true],
    [['cpp2js_change_display', { control_id: 'mixer_channel_panner_listenback', display: 'hidden' }],
      (p) => p.$('mixer_channel_panner_listenback').classList.contains('invisible') && !p.$('mixer_channel_panner_listenback').hidden, true],
    [['cpp2js_collapse_panel', { is_collapse: true, button_id: 'midi_button', panel_id: 'rc_midi_block' }],
      (p) => p.$('rc_midi_block').hidden + '|' + p.document.querySelector('[aria-controls="rc_midi_block"]').getAttribute('aria-expanded'), 'true|false'],
    [['cpp2js_collapse_panel', { is_collapse: false, panel_id: 'tr_password_block', focus_id: 'tr_password_input' }],
      (p) => !p.$('tr_password_block').hidden && p.document.activeElement === p.$('tr_password_input'), true],
    [['cpp2js_collapse_panel', { is_collapse: true, button_id: 'video_button', panel_id: 'tr_video_block' }], (p) => p.$('tr_video_block').hidden, false],
    [['cpp2js_collapse_panel', { is_collapse: true, button_id: 'sync_button', panel_id: 'rc_video_mtcg_block' }],
      (p) => p.$('tr_video_block').hidden + '|' + p.$('rc_video_mtcg_block').hidden + '|' +
        p.document.querySelector('[data-control="video_button"]').getAttribute('aria-expanded'), 'true|true|false'],
    [['cpp2js_collapse_users_panel', { is_collapse: true }], (p) => p.$('tr_users_block').hidden, true],
    [['cpp2js_activate_receiver_tab', null], (p) => [p.document.body.getAttribute('data-tab'), p.$('rc_tab').hidden, p.$('tr_tab').hidden,
      p.$('receiver_tab_button').getAttribute('aria-selected')].join('|'), 'rc|false|true|true'],
    [['cpp2js_mute_button_changed', { control_id: 'tr_streaming_channel_mute_button_0', is_button_on: false }],
      (p) => p.$('tr_streaming_channel_mute_button_0').getAttribute('aria-pressed') + p.$('tr_streaming_channel_mute_button_0').getAttribute('data-on'), 'truefalse'],
    [['cpp2js_solo_button_changed', { control_id: 'rc_mixer_channel_solo_button_5', is_button_on: true }],
      (p) => p.$('rc_mixer_channel_solo_button_5').getAttribute('aria-pressed'), 'true'],
    [['cpp2js_change_volume_value', { control_id: 'mixer_channel_volume_listenback', value: 12 }],
      (p) => p.$('mixer_channel_volume_listenback').getAttribute('aria-valuetext'), '12.0 dB'],
    [['cpp2js_change_panner_value', { control_id: 'mixer_channel_panner_master', value: -1 }],
      (p) => p.$('mixer_channel_panner_master').getAttribute('aria-valuetext'), 'L 100'],
    [['cpp2js_change_mixer_display_value', { control_id: 'tr_mixer_channel_display_text_1', value: '1000' }],
      (p) => p.$('tr_mixer_channel_display_text_1').textContent, 'Audio Player - Channel 1'],
    [['cpp2js_change_mixer_display_value', { control_id: 'mixer_channel_display_text_master', value: '77' }],
      (p) => p.$('mixer_channel_display_text_master').textContent, '\u2014'],
    [['cpp2js_connection_status_changed', { enable_login: true, tr_session_name: '', input_device_selected: false, server_name: '', sending_enabled: false }],
      (p) => [p.$('tr_login_button').textContent, p.$('tr_server_name').textContent, p.$('tr_streaming_button').disabled,
        p.$('tr_copy_link_button').disabled, p.$('tr_input_hint').hidden].join('|'), 'Log in|Not connected|true|true|false'],
    [['cpp2js_password_enabled_changed', { password_enabled: true, password: 'pw' }], (p) => p.$('tr_password_button').getAttribute('aria-pressed'), 'true'],
    [['cpp2js_update_users_list', { users_list: null, users_aprove_required: false }],
      (p) => p.$('tr_users_title').textContent + '|' + p.document.querySelectorAll('[data-control="tr_streaming_user_button"]').length, 'Listeners (0)|0'],
    [['cpp2js_update_users_list', { users_list: [{ user_name: markup, user_autorized: false }], users_aprove_required: false }],
      (p) => p.$('tr_users_block').textContent + '|' + p.$('tr_users_block').querySelectorAll('img').length, markup + '|0'],
    [['cpp2js_update_rc_connect_buttom_disabled', { maximum_allowed_sessions_number: 2 }], (p) => p.$('rc_connect_button').disabled, true],
    [['cpp2js_update_rc_session_stream', Object.assign({}, burst.find((b) => b[0] === 'cpp2js_update_rc_connected_sessions_list')[1].connected_sessions_list[1],
      { info_message_text_left: 'Connected', stream_muted: true, latency: '1.00 sec' })],
      (p) => [p.$('rc_session_102').querySelector('.info-left').textContent, p.$('rc_stream_mute_button_102').getAttribute('aria-pressed'),
        p.$('rc_stream_status_latency_102').textContent].join('|'), 'Connected|true|1.00 sec'],
    [['cpp2js_update_rc_connected_sessions_list', { connected_sessions_list: [], maximum_allowed_sessions_number: 4 }],
      (p) => p.$('rc_sessions_list').childElementCount + '|' + p.$('rc_connect_button').disabled, '0|false'],
    [['cpp2js_rc_gradient_line_status_changed', { message_text: 'Ready', gradient_on: false, text_color: 'FF0000', color: 'nonsense' }],
      (p) => [p.$('rc_status_line').textContent, p.$('rc_status_line').style.getPropertyValue('color'),
        p.$('rc_status_line').style.getPropertyValue('background-color'), p.$('rc_status_line').classList.contains('gradient')].join('|'),
      'Ready|rgb(255, 0, 0)||false'],
    [['cpp2js_update_channel_labels', { tab_prefix: 'rc', channel_labels_list: null }], (p) => p.$('rc_streaming_channel_label_0').textContent, 'Bus 1'],
    [['cpp2js_update_channel_labels', { tab_prefix: 'rc', channel_labels_list: ['L', 'R'] }],
      (p) => p.$('rc_streaming_channel_label_1').textContent + p.$('rc_mixer_channel_label_1').textContent + p.$('rc_streaming_channel_label_2').textContent, 'RRBus 3'],
    [['cpp2js_update_tr_channels_list', { channels_list: null, input_names_list: [{ element_name: 'None', element_value: -1 }] }],
      (p) => [p.$('tr_channels_list').querySelectorAll('.channel-row').length, p.$('tr_mixer_strips').childElementCount,
        p.$('tr_streaming_channel_minus_button').disabled, !!p.$('tr_streaming_channels_block')].join('|'), '0|0|true|true'],
    [['cpp2js_update_tr_channels_list_inputs', { channels_list: burst[3][1].channels_list.map((r) => Object.assign({}, r, { assigned_input: 0 })),
      input_names_list: [{ element_name: 'First', element_value: 0 }] }],
      (p) => face(p, 'tr_streaming_channel_popup_6') + '|' + face(p, 'tr_mixer_channel_popup_6'), 'First|First'],
    [['cpp2js_midi_message_received', { tab_prefix: 'rc', data_part: '90 3C 7F', channel_part: '1', value_part: 'C4' }],
      (p) => p.$('rc_midi_monitor').lastElementChild.textContent, '90 3C 7F1C4'],
    [['cpp2js_rc_audio_recorder_status_changed', { file_name_set: true, is_playing: false, is_recording: true }],
      (p) => [p.$('rc_audio_record_button').getAttribute('aria-pressed'), p.$('rc_audio_play_button').disabled,
        p.$('rc_audio_file_progress_bar').classList.contains('recording')].join('|'), 'true|true|true'],
    [['cpp2js_rc_audio_recorder_position_changed', { position: 0.5, total_time: '02:00', current_time: '01:00' }],
      (p) => p.$('rc_audio_time').textContent, '01:00 / 02:00'],
    [['cpp2js_tr_audio_file_position_changed', { position: null, total_time: '00:00', current_time: '00:00' }],
      (p) => p.$('tr_audio_time').textContent + '|' + p.$('tr_audio_file_progress_bar').getAttribute('aria-disabled'), '|true'],
    [['cpp2js_tr_audio_playback_status_changed', { is_playing: true }], (p) => p.$('tr_audio_play_button').getAttribute('aria-pressed'), 'true'],
    [['cpp2js_tr_audio_repeat_mode_changed', { is_on: true }], (p) => p.$('tr_audio_repeat_button').getAttribute('aria-pressed'), 'true'],
    [['cpp2js_tr_audio_sync_mode_changed', { is_on: true }], (p) => p.$('tr_audio_sync_button').getAttribute('aria-pressed'), 'true'],
    [['cpp2js_rc_audio_repeat_mode_changed', { is_on: true }], (p) => p.$('rc_audio_repeat_button').getAttribute('aria-pressed'), 'true'],
    [['cpp2js_mtcg_status_changed', { is_on: true }], (p) => p.$('rc_mtcg_button_button').getAttribute('aria-pressed'), 'true'],
    [['cpp2js_tr_audio_files_status_changed', { enable_playback_controls: false, files_list: [{ file_index: 0, is_loaded: false, is_active: false }] }],
      (p) => [p.$('tr_close_audio_file_button_0').hidden, p.$('tr_audio_play_button').disabled, p.$('tr_audio_file_block_0').classList.contains('active')].join('|'), 'true|true|false'],
    [['cpp2js_video_transport_state', { prefix: 'tr_', is_playing: false, playback_pos_sec: 3725.25 }], (p) => p.$('tr_video_time').textContent, '1:02:05.2'],
    [['cpp2js_video_player_state', { prefix: 'tr_', video_description: { codec_name: 'vp9', width: 640, height: 360, nb_frames: 250,
      framerate: { num: 25, den: 1 }, file_path: '/v/clip.webm' } }],
      (p) => [p.$('tr_video_description').textContent, p.$('tr_video_full_screen_button').disabled, p.$('tr_video_progress').getAttribute('aria-disabled')].join('|'),
      'vp9 \u00b7 640\u00d7360 \u00b7 25 fps \u00b7 clip.webm|false|false'],
    [['cpp2js_video_player_state', { prefix: 'tr_', close_video_file_button: { disabled: true } }],
      (p) => [p.$('tr_video_description').textContent, p.$('tr_video_full_screen_button').disabled].join('|'), '|true'],
    [['cpp2js_video_player_state', { prefix: 'rc_', video_play_pause_button: { is_pause: false, disabled: true } }],
      (p) => [p.$('rc_video_play_pause_button').getAttribute('aria-pressed'), p.$('rc_video_play_pause_button').disabled, p.$('rc_video_rewind_button').disabled].join('|'),
      'false|true|false'],
    [['cpp2js_rc_video_list_of_session_changed', { elements: null, sync_to_sess_id: 0, source_kind: 'vrsk_file', source_sess_id: 0 }],
      (p) => face(p, 'rc_video_source') + '|' + p.window.vt.popup.entries(p.$('rc_video_sync_source_popup')).length, 'Local file|0'],
    [['cpp2js_rc_video_offset_changed', { offset: -4 }], (p) => p.$('rc_video_offset_input').value, '-4'],
    [['cpp2js_update_popup_list', { popup_element_name: 'rc_mtcg_fps_popup', selected_element: '3', elements: [{ element_name: '30', element_value: 3 }] }],
      (p) => face(p, 'rc_mtcg_fps_popup'), '30'],
    [['cpp2js_update_popup_list', { popup_element_name: 'rc_midi_source_popup', selected_element: 0, elements: [{ element_name: 'None', element_value: '0' }] }],
      (p) => face(p, 'rc_midi_source_popup'), 'None'],
  ];
  for (const [[fn, arg], read, want] of rows) {
    const p = await page_after_burst();
    p.call(fn, arg);
    assert.strictEqual(read(p), want, fn + ' ' + JSON.stringify(arg).slice(0, 120));
    assert.deepStrictEqual(p.errors(), [], fn);
    assert.deepStrictEqual(p.warnings().filter((l) => !l.includes('is not inside')), [], fn);
    assert.strictEqual(p.window.__pwned, undefined);
    p.close();
  }
});

test('a received video\'s time field shows the position the program sends, and nothing without one', async () => {
  const p = await page_after_burst();
  const field = () => [p.$('rc_video_time').textContent, p.$('rc_video_progress').getAttribute('aria-valuenow')].join('|');
  // A transmitted clip of 4.4 s that starts at 1.4 s.
  p.call('cpp2js_video_player_state', { prefix: 'rc_', video_description: { codec_name: 'h264', width: 64, height: 48,
    time_base: { num: 1, den: 90000 }, duration_ts: 396000, start_time_ts: 126000 } });
  const steps = [
    ['the stream tells its position', { prefix: 'rc_', is_playing: true, playback_pos_sec: 2.2 }, '0:00:02.2|50'],
    ['the stream does not tell it', { prefix: 'rc_', is_playing: false }, '|0'],
    ['it tells it again', { prefix: 'rc_', is_playing: true, playback_pos_sec: 1.4 }, '0:00:01.4|31.8'],
  ];
  for (const [what, arg, want] of steps) {
    p.call('cpp2js_video_transport_state', arg);
    assert.strictEqual(field(), want, what);
  }
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('the receive tab says how to join, and warns while sessions play into nothing', async () => {
  const p = await open_page('standalone.html', { kf_cpp: {} });
  const session = burst.find(([fn]) => fn === 'cpp2js_update_rc_connected_sessions_list');
  const burst_channels = burst.find(([fn]) => fn === 'cpp2js_update_rc_channels_list');
  // The rows as a first join makes them: no output of their own.
  const routed = (list, assigned, actual) => ({ ...list[1],
    channels_list: list[1].channels_list.map((r) => ({ ...r, assigned_output: assigned, actual_output: actual })) });
  const channels = [burst_channels[0], routed(burst_channels, -1, -1)];
  const row_output = (i, value) => p.call('cpp2js_change_value', { control_id: 'rc_streaming_channel_popup_' + i, value });
  const master = (value) => p.call('cpp2js_change_value', { control_id: 'mixer_channel_popup_master', value });
  const none_list = { popup_element_name: 'mixer_channel_popup_master', selected_element: -1,
    elements: [{ element_name: 'None', element_value: -1 }, { element_name: 'Output 1-2', element_value: 0 }] };
  const no_sessions = { connected_sessions_list: [], maximum_allowed_sessions_number: 4 };
  const shown = () => [p.$('rc_join_hint').hidden ? '' : 'join', p.$('rc_master_hint').hidden ? '' : 'master',
    p.$('rc_channel_count').hidden ? '' : 'count', p.$('mixer_channel_popup_master').classList.contains('warning') ? 'warn' : ''].join('|');
  // Each step on top of the last, as a first start goes on.
  const steps = [
    ['a first start', () => {}, 'join|||'],
    ['master None, nothing joined', () => p.call('cpp2js_update_popup_list', none_list), 'join|||'],
    ['joined, no stream yet', () => p.call(session[0], session[1]), '|||'],
    ['the stream plays', () => p.call(channels[0], channels[1]), '|master|count|warn'],
    ['an output chosen', () => master('0'), '||count|'],
    ['None again', () => master('-1'), '|master|count|warn'],
    // A row on an output of its own plays somewhere: no warning.
    ['one row on an output of its own', () => row_output(1, '1'), '||count|'],
    ['that row back to None', () => row_output(1, '-1'), '|master|count|warn'],
    ['rows that come with outputs of their own', () => p.call(burst_channels[0], burst_channels[1]), '||count|'],
    ['those outputs gone from the device', () => p.call('cpp2js_update_rc_channels_list_outputs',
      routed(burst_channels, 0, -1)), '|master|count|warn'],
    ['the outputs back', () => p.call('cpp2js_update_rc_channels_list_outputs', routed(burst_channels, 0, 0)), '||count|'],
    ['every row to None', () => p.call('cpp2js_update_rc_channels_list_outputs', routed(burst_channels, -1, -1)),
      '|master|count|warn'],
    ['left the sessions', () => { p.call(session[0], no_sessions); p.call(channels[0], { channels_list: null, output_names_list: [] }); }, 'join|||'],
  ];
  for (const [what, act, want] of steps) {
    act();
    assert.strictEqual(shown(), want, what);
  }
  assert.match(p.$('rc_join_hint').textContent, /Join from clipboard/);
  assert.match(p.$('rc_master_hint').textContent, /None/);
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('a session\'s status bar keeps its text readable (4.5:1) on every session colour', async () => {
  const p = await page_after_burst();
  const base = burst.find((b) => b[0] === 'cpp2js_update_rc_connected_sessions_list')[1].connected_sessions_list[1];
  const info = () => p.$('rc_session_102').querySelector('.info');
  // The program's four session colours under its waiting texts (#1D1D1D),
  // and "Connected" in the session colour on no bar, read on the panel
  // that shows through (#0073FF was 3.6:1 there).
  const panel = p.window.getComputedStyle(p.document.documentElement).getPropertyValue('--c-panel').trim();
  assert.match(panel, /^#[0-9a-f]{6}$/i);
  const cases = [
    ['#0073FF', '#1D1D1D', 'Waiting for Password ...'],
    ['#0073FF', '#1D1D1D', 'Connected to Session. Please Wait for Approval from Remote Transmitter'],
    ['#EA6F00', '#1D1D1D', 'Waiting for Password ...'],
    ['#00FFE1', '#1D1D1D', 'No Streaming. Waiting for Stream to Start ...'],
    ['#FFCD37', '#1D1D1D', 'Waiting for Password ...'],
    ['#123456', '#FFFFFF', 'an error'],
    ['#00000000', '#0073FF', 'Connected'],
    ['#00000000', '#EA6F00', 'Connected'],
    ['#00000000', '#00FFE1', 'Connected'],
    ['#00000000', '#FFCD37', 'Connected'],
  ];
  const hex = (rgb) => '#' + rgb.match(/\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('');
  for (const [bg, fg, text] of cases) {
    p.call('cpp2js_update_rc_session_stream', Object.assign({}, base,
      { info_message_background_color: bg, info_message_color: fg, info_message_text_left: text }));
    const shown = hex(info().style.getPropertyValue('color'));
    const under = bg.length === 9 ? panel : bg;
    const ratio = p.window.vt.util.contrast_ratio(shown, under);
    assert.ok(ratio >= 4.5, text + ' on ' + under + ': ' + shown + ' gives ' + ratio.toFixed(2) + ':1');
    if (p.window.vt.util.contrast_ratio(fg, under) >= 4.5) assert.strictEqual(shown, fg.toLowerCase(), 'a readable colour stays');
  }
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('a field being edited keeps its text; Escape restores the program\'s', async () => {
  const p = await page_after_burst();
  const f = p.$('tr_session_name');
  f.focus();
  f.value = 'typing';
  p.call('cpp2js_change_value', { control_id: 'tr_session_name', value: 'From program' });
  assert.strictEqual(f.value, 'typing');
  p.key(f, 'Escape');
  assert.strictEqual(f.value, 'From program');
  assert.deepStrictEqual(sent(p), []);
  p.close();
});

test('the transmit status says what the stream and the talkback link really do', async () => {
  const p = await page_after_burst();
  // The stream's line: the connection's state, an error in the error colour.
  const line = p.$('status_tr_connection_text');
  for (const [text, is_error] of [['Live', false], ['connection refused', true], ['Not logged in', false]]) {
    p.call('cpp2js_tr_connection_text', { text, is_error });
    assert.deepStrictEqual([line.textContent, line.title, line.classList.contains('error')], [text, text, is_error], text);
  }

  // Listener rows: the approval control says which state it is in.
  const users = (approval, list) => p.call('cpp2js_update_users_list', { users_list: list, users_aprove_required: approval });
  users(true, [{ user_name: 'Bob', user_autorized: true }, { user_name: 'Ann (2)', user_autorized: false }]);
  const buttons = () => [...p.document.querySelectorAll('[data-control="tr_streaming_user_button"]')]
    .map((b) => b.textContent + '/' + b.getAttribute('aria-pressed'));
  assert.deepStrictEqual(buttons(), ['Approved/true', 'Not approved/false']);
  users(false, [{ user_name: 'Bob', user_autorized: true }]);
  assert.deepStrictEqual(buttons(), []);

  // The talk button: green (pressed, no warning) only while the link is up;
  // pressed without a link it warns and its hint says nobody hears.
  const talk = p.$('talkback_button');
  const look = () => [talk.getAttribute('aria-pressed'), talk.classList.contains('warning'), talk.title];
  const rows = [
    [['cpp2js_talkback_status_changed', { status: true }], ['true', true, 'Talkback is not connected: nobody hears you']],
    [['cpp2js_talkback_link_changed', { state: 'connecting' }], ['true', true, 'Talkback is connecting: nobody hears you yet']],
    [['cpp2js_talkback_link_changed', { state: 'connected' }], ['true', false, 'Click to talk, click again to stop (talkback connected)']],
    [['cpp2js_talkback_link_changed', { state: 'not_connected' }], ['true', true, 'Talkback is not connected: nobody hears you']],
    [['cpp2js_talkback_status_changed', { status: false }], ['false', false, 'Talkback is not connected: nobody hears you']],
    // A failure's reason follows the hint while the link is down, and goes
    // with the next state that has none.
    [['cpp2js_talkback_link_changed', { state: 'connecting', reason: 'the talkback server does not accept HTTP/3 datagrams, which carry the voice' }],
      ['false', false, 'Talkback is connecting: nobody hears you yet. The last attempt failed: the talkback server does not accept HTTP/3 datagrams, which carry the voice']],
    [['cpp2js_talkback_status_changed', { status: true }],
      ['true', true, 'Talkback is connecting: nobody hears you yet. The last attempt failed: the talkback server does not accept HTTP/3 datagrams, which carry the voice']],
    [['cpp2js_talkback_link_changed', { state: 'not_connected', reason: 'Forbidden' }], ['true', true, 'Talkback is not connected: nobody hears you. The last attempt failed: Forbidden']],
    [['cpp2js_talkback_link_changed', { state: 'connecting' }], ['true', true, 'Talkback is connecting: nobody hears you yet']],
    [['cpp2js_talkback_link_changed', { state: 'connected', reason: 'stale' }], ['true', false, 'Click to talk, click again to stop (talkback connected)']],
    // The hint follows the latch: a press that latches must not say "hold".
    [['cpp2js_talkback_latch_changed', { is_on: false }], ['true', false, 'Hold to talk (talkback connected)']],
    [['cpp2js_talkback_latch_changed', { is_on: true }], ['true', false, 'Click to talk, click again to stop (talkback connected)']],
    [['cpp2js_talkback_latch_changed', { is_on: 'no' }], ['true', false, 'Click to talk, click again to stop (talkback connected)']],
    [['cpp2js_talkback_latch_changed', { is_on: false }], ['true', false, 'Hold to talk (talkback connected)']],
  ];
  for (const [[fn, arg], expected] of rows) {
    p.call(fn, arg);
    assert.deepStrictEqual(look(), expected, fn + ' ' + JSON.stringify(arg));
  }

  // Without a talkback input the hint says where to choose one, whatever
  // the link does; choosing one brings the link's hint back.
  const input = (label) => p.call('cpp2js_change_textContent', { control_id: 'talkback_input_text', label });
  const choose = 'No talkback input: choose one with the \u25BE beside Talk';
  const without = [
    [() => input('None'), ['true', true, choose]],
    [() => p.call('cpp2js_talkback_link_changed', { state: 'not_connected' }), ['true', true, choose]],
    [() => p.call('cpp2js_talkback_status_changed', { status: false }), ['false', false, choose]],
    [() => input('JACK: default - Input 1'), ['false', false, 'Talkback is not connected: nobody hears you']],
  ];
  for (const [act, expected] of without) {
    act();
    assert.deepStrictEqual(look(), expected);
  }
  assert.deepStrictEqual(p.errors(), []);
  assert.deepStrictEqual(sent(p), []);
  p.close();

  // The start-up object gives the mode the program starts in.
  const q = await page_after_burst({ kf_cpp: { talkback_latch: false } });
  q.call('cpp2js_talkback_link_changed', { state: 'connected' });
  assert.strictEqual(q.$('talkback_button').title, 'Hold to talk (talkback connected)');
  q.close();
});

test('information strips: a timer hides them, 0 keeps them, a new message replaces', async () => {
  const p = await page_after_burst();
  const timers = [];
  p.window.vt.main.session.clock = {
    set: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length; },
    clear: (t) => { timers[t - 1].live = false; },
  };
  const msg = (extra) => Object.assign({ panel_id: 'tr_info_message_block', panel_color: '#007D99', text: 'Session link copied to Clipboard',
    text_color: '#FFFFFF', link: '', link_color: '', button_text: '', button_color: '', button_text_color: '', timer_time_ms: 2000 }, extra);
  p.call('cpp2js_activate_message_panel', msg());
  const block = p.$('tr_info_message_block');
  assert.strictEqual(block.hidden, false);
  assert.strictEqual(p.$('tr_info_message_text').textContent, 'Session link copied to Clipboard');
  assert.strictEqual(p.$('tr_info_message_link').hidden, true);
  assert.strictEqual(timers[0].ms, 2000);
  p.call('cpp2js_activate_message_panel', msg({ text: 'Update', link: 'https://example.invalid/x', button_text: 'Later', timer_time_ms: 0 }));
  assert.strictEqual(timers[0].live, false, 'the replaced message\'s timer is cleared');
  assert.strictEqual(timers.length, 1, 'timer 0 keeps the strip');
  p.click(p.$('tr_info_message_link'));
  p.click(p.$('tr_info_message_button'));
  assert.deepStrictEqual(sent(p), [C('tr_info_message_link', { link: 'https://example.invalid/x' }), C('tr_info_message_close_button')]);
  p.call('cpp2js_activate_message_panel', msg({ panel_id: 'rc_info_message_block', timer_time_ms: 500 }));
  timers[1].fn();
  assert.strictEqual(p.$('rc_info_message_block').hidden, true);
  assert.strictEqual(block.hidden, false);
  p.call('cpp2js_deactivate_message_panel', { panel_id: 'tr_info_message_block' });
  assert.strictEqual(block.hidden, true);
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('bad program calls change nothing, warn once and never throw', async () => {
  const generic = [null, [], {}, 'text', 5];
  const specific = {
    cpp2js_change_textContent: [{ control_id: 5, label: 'x' }, { control_id: 'no_such_id', label: 'x' }, { control_id: 'tr_topbar_timecode' }],
    cpp2js_change_scrollable_textContent: [{ container_id: 'no_such', control_id: 'tr_audio_file_name_0', label: 'x' },
      { container_id: 'tr_audio_file_name_block_1', control_id: 'tr_audio_file_name_0', label: 'x' }],
    cpp2js_change_value: [{ control_id: 'rc_mtcg_offset', value: { a: 1 } }, { control_id: 'nope', value: '1' }, { control_id: 'rc_mtcg_offset' }],
    cpp2js_change_display: [{ control_id: 'mixer_master_strip', display: 'grid' }, { control_id: 'nope', display: 'none' }],
    cpp2js_collapse_panel: [{ is_collapse: 'yes', panel_id: 'tr_midi_block' }, { is_collapse: true, panel_id: 'nope' }],
    cpp2js_collapse_users_panel: [{ is_collapse: 1 }],
    cpp2js_update_popup_list: [{ popup_element_name: 'tr_midi_input_popup', selected_element: 0, elements: [{ element_name: 'x' }] },
      { popup_element_name: 'tr_midi_input_popup', selected_element: 0, elements: [7] },
      { popup_element_name: 'tr_topbar_timecode', selected_element: 0, elements: [] },
      { popup_element_name: 'nope', selected_element: 0, elements: [] }, { popup_element_name: 'tr_midi_input_popup', elements: [] }],
    cpp2js_connection_status_changed: [{ enable_login: true, tr_session_name: 'x', input_device_selected: true, server_name: 'x' }],
    cpp2js_password_enabled_changed: [{ password_enabled: true, password: 5 }],
    cpp2js_update_users_list: [{ users_list: [{ user_name: 'a' }], users_aprove_required: true }, { users_list: {}, users_aprove_required: true }],
    cpp2js_midi_message_received: [{ tab_prefix: 'xx', data_part: '', channel_part: '', value_part: '' }, { tab_prefix: 'tr', data_part: 1 }],
    cpp2js_update_tr_channels_list: [{ channels_list: [{ channel_label: 'x' }], input_names_list: [] },
      { channels_list: [], input_names_list: null }, { channels_list: 'x', input_names_list: [] }],
    cpp2js_update_tr_channels_list_inputs: [{ channels_list: [{}], input_names_list: [] }],
    cpp2js_update_rc_channels_list: [{ channels_list: [], input_names_list: [] }],
    cpp2js_update_rc_channels_list_outputs: [{ channels_list: [{ channel_label: 3 }], output_names_list: [] }],
    cpp2js_update_channel_labels: [{ tab_prefix: 'tr_', channel_labels_list: ['a'] }, { tab_prefix: 'tr', channel_labels_list: [1] }],
    cpp2js_mute_button_changed: [{ control_id: 'tr_streaming_channel_mute_button_99', is_button_on: true },
      { control_id: 'tr_streaming_channel_solo_button_0', is_button_on: true }, { control_id: 'tr_streaming_channel_mute_button_0', is_button_on: 'no' }],
    cpp2js_solo_button_changed: [{ control_id: 'tr_streaming_channel_mute_button_0', is_button_on: true }],
    cpp2js_change_volume_value: [{ control_id: 'mixer_channel_volume_master', value: 'loud' }, { control_id: 'mixer_channel_volume_x', value: 1 },
      { control_id: 'mixer_channel_volume_master', value: null }],
    cpp2js_change_panner_value: [{ control_id: 'mixer_channel_volume_master', value: 0.5 }],
    cpp2js_change_mixer_display_value: [{ control_id: 'tr_topbar_timecode', value: '1' }, { control_id: 'mixer_channel_display_text_master', value: 0 }],
    cpp2js_listenback_status_changed: [{ status: 'on' }],
    cpp2js_talkback_status_changed: [{ status: null }],
    cpp2js_talkback_link_changed: [{ state: 'up' }, { state: 1 }, { state: 'connecting', reason: 5 }],
    cpp2js_talkback_latch_changed: [{ is_on: 'yes' }, { latch: false }],
    cpp2js_tr_connection_text: [{ text: 'x' }, { text: 1, is_error: false }],
    cpp2js_update_rc_connected_sessions_list: [{ connected_sessions_list: [{ session_unique_id: 'a' }], maximum_allowed_sessions_number: 4 },
      { connected_sessions_list: [], maximum_allowed_sessions_number: 'four' }],
    cpp2js_update_rc_connect_buttom_disabled: [{ maximum_allowed_sessions_number: 1.5 }],
    cpp2js_update_rc_session_stream: [{ session_unique_id: 101 }],
    cpp2js_rc_gradient_line_status_changed: [{ message_text: 'x', gradient_on: 'yes', text_color: '', color: '' }],
    cpp2js_rc_video_list_of_session_changed: [{ elements: [{ element_name: 1, element_value: 1 }], sync_to_sess_id: 0, source_kind: 'vrsk_file', source_sess_id: 0 }],
    cpp2js_mtcg_status_changed: [{ is_on: 0 }],
    cpp2js_rc_audio_recorder_status_changed: [{ file_name_set: true }],
    cpp2js_rc_audio_repeat_mode_changed: [{ is_on: 'true' }],
    cpp2js_rc_audio_recorder_position_changed: [{ position: 'half', total_time: '', current_time: '' }],
    cpp2js_tr_audio_files_status_changed: [{ enable_playback_controls: true, files_list: [{ file_index: 9, is_loaded: true, is_active: true }] }],
    cpp2js_tr_audio_file_position_changed: [{ position: 0.5 }],
    cpp2js_tr_audio_playback_status_changed: [{ is_playing: [] }],
    cpp2js_tr_audio_repeat_mode_changed: [{}],
    cpp2js_tr_audio_sync_mode_changed: [{ is_on: null }],
    cpp2js_video_transport_state: [{ prefix: 'xx_', is_playing: true, playback_pos_sec: 1 }, { prefix: 'rc_', is_playing: true, playback_pos_sec: '1' }],
    cpp2js_video_player_state: [{ prefix: 'zz_' }, { prefix: 'rc_', video_play_pause_button: { is_pause: 'yes', disabled: false } }],
    cpp2js_rc_video_offset_changed: [{ offset: 1.5 }],
    cpp2js_activate_message_panel: [{ panel_id: 'tr_info_message_block', text: 'x' }, { panel_id: 'nope', panel_color: '', text: '', text_color: '',
      link: '', link_color: '', button_text: '', button_color: '', button_text_color: '', timer_time_ms: 0 }],
    cpp2js_deactivate_message_panel: [{ panel_id: 'mixer_block' }],
  };
  const p = await page_after_burst();
  const snapshot = () => p.document.body.outerHTML + '|' + p.document.body.getAttribute('data-tab');
  for (const fn of contract.calls) {
    if (fn === 'cpp2js_activate_transmitter_tab' || fn === 'cpp2js_activate_receiver_tab') continue;   // these take no argument
    for (const arg of generic.concat(specific[fn] || [])) {
      const before = snapshot();
      const lines = p.console_lines.length;
      p.call(fn, arg);
      assert.strictEqual(snapshot(), before, fn + ' changed the page with ' + JSON.stringify(arg));
      const added = p.console_lines.slice(lines);
      assert.ok(added.every((l) => l.startsWith('warn: ' + fn)), fn + ': ' + added.join(' / '));
      p.call(fn, arg);
      assert.strictEqual(p.console_lines.length, lines + added.length, fn + ': one warning per key');
    }
  }
  assert.deepStrictEqual(p.errors(), []);
  assert.deepStrictEqual(sent(p), []);
  p.close();
});

test('long texts and markup stay text', async () => {
  const p = await page_after_burst();
  p.call('cpp2js_change_textContent', { control_id: 'status_quality_text', label: long_text });
  p.call('cpp2js_change_scrollable_textContent', { container_id: 'tr_audio_file_name_block_1', control_id: 'tr_audio_file_name_1', label: markup });
  p.call('cpp2js_update_channel_labels', { tab_prefix: 'tr', channel_labels_list: [markup, long_text] });
  p.call('cpp2js_rc_gradient_line_status_changed', { message_text: markup, gradient_on: false, text_color: '', color: '' });
  assert.strictEqual(p.$('status_quality_text').textContent.length, 100 * 1024);
  assert.strictEqual(p.$('tr_audio_file_name_1').textContent, markup);
  assert.strictEqual(p.$('tr_streaming_channel_label_0').textContent, markup);
  assert.strictEqual(p.$('tr_mixer_channel_label_1').textContent, long_text);
  assert.strictEqual(p.document.querySelectorAll('img').length, 0);
  assert.strictEqual(p.window.__pwned, undefined);
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('keyboard: rows and strips are roving groups', async () => {
  const p = await page_after_burst();
  const tabbable = (sel) => Array.from(p.document.querySelectorAll(sel)).filter((e) => e.tabIndex === 0).length;
  assert.strictEqual(tabbable('#tr_channels_list [data-control="tr_streaming_channel_mute_button"]'), 1);
  p.$('tr_streaming_channel_mute_button_2').focus();
  p.key(p.$('tr_streaming_channel_mute_button_2'), 'ArrowDown');
  assert.strictEqual(p.document.activeElement.id, 'tr_streaming_channel_mute_button_3');
  assert.strictEqual(p.$('tr_streaming_channel_mute_button_3').tabIndex, 0);
  assert.strictEqual(p.$('tr_streaming_channel_mute_button_2').tabIndex, -1);
  p.$('tr_mixer_channel_solo_button_7').focus();
  p.key(p.$('tr_mixer_channel_solo_button_7'), 'ArrowRight', { ctrlKey: true });
  assert.strictEqual(p.document.activeElement.id, 'rc_mixer_channel_solo_button_0', 'Ctrl+→ reaches the next strip across the groups');
  // A rebuild keeps the focused control.
  p.call('cpp2js_update_rc_channels_list', burst[4][1]);
  assert.strictEqual(p.document.activeElement.id, 'rc_mixer_channel_solo_button_0');
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

function stub_box(el, r) {
  el.getBoundingClientRect = () => Object.assign({ right: r.left + r.width, bottom: r.top + r.height }, r);
}
function stub(el, props) {
  for (const [k, v] of Object.entries(props)) Object.defineProperty(el, k, { value: v, configurable: true, writable: true });
}

test('the native-area report: 31 typed keys, first after two frames, then once per frame per change', async () => {
  const p = await page_after_burst();
  const reports = () => p.of_type('js2cpp_meter_location');
  p.take();
  // Geometry as a real layout would give it.
  const list = p.$('tr_channels_list');
  stub_box(list, { left: 336, top: 100, width: 664, height: 402 });
  stub(list, { clientLeft: 1, clientTop: 1, clientWidth: 654, clientHeight: 400, scrollTop: 34 });
  stub_box(p.$('mixer_strips'), { left: 10, top: 600, width: 1188, height: 220 });
  stub(p.$('mixer_strips'), { clientWidth: 1188, scrollLeft: 74 });
  stub_box(p.$('tr_mixer_strips'), { left: -64, top: 600, width: 592, height: 212 });
  stub_box(p.$('rc_mixer_strips'), { left: 540, top: 600, width: 444, height: 212 });
  stub_box(p.$('mixer_master_strip'), { left: 1282, top: 600, width: 70, height: 212 });
  stub_box(p.$('listenback_mixer_channel_and_label_block'), { left: 1212, top: 600, width: 70, height: 212 });
  stub_box(p.$('talkback_meter_lane'), { left: 968, top: 36, width: 100, height: 4 });
  stub_box(p.$('listenback_meter_lane'), { left: 1140, top: 36, width: 102, height: 4 });
  stub_box(p.$('tr_video_view'), { left: 1017, top: 330, width: 326, height: 184 });
  stub_box(p.$('tr_audio_file_waveform'), { left: 1017, top: 160, width: 326.4, height: 56 });
  p.window.dispatchEvent(new p.window.Event('resize'));
  p.document.dispatchEvent(new p.window.Event('scroll'));
  p.call('cpp2js_change_display', { control_id: 'mixer_channel_panner_listenback', display: 'hidden' });
  assert.strictEqual(reports().length, 0, 'no report before the frame');
  await p.frames(1);
  assert.strictEqual(reports().length, 1, 'three triggers in one frame give one report');
  const r = reports()[0];
  assert.deepStrictEqual(Object.keys(r).filter((k) => k !== 'message_type').sort(),
    contract.report_int_keys.concat(contract.report_rect_keys).sort());
  for (const k of contract.report_int_keys) assert.ok(Number.isInteger(r[k]), k);
  for (const k of contract.report_rect_keys) {
    assert.deepStrictEqual(Object.keys(r[k]).sort(), ['height', 'left', 'top', 'width'], k);
    for (const v of Object.values(r[k])) assert.ok(Number.isInteger(v), k);
  }
  const want = {
    tr_streaming_channel_left: 336 + 1 + 654 - 280, tr_streaming_channel_top: 100 + 1 + 8, tr_streaming_channels_offset: 34 + 8,
    tr_streaming_channels_height: 400, rc_streaming_channel_left: 0, rc_streaming_channel_top: 0,
    talkback_location_left: 968, talkback_location_top: 36, listenback_location_left: 1140,
    mixer_channels_width: 1188, mixer_channels_offset: 74, tr_mixer_channel_left: 10, tr_mixer_channel_top: 644,
    rc_mixer_channel_left: 614, rc_mixer_channel_top: 644, output_channel_left: 1282, output_channel_top: 644,
    listenback_channel_left: 1212, listenback_channel_top: 644,
    tr_video_view_left: 1017, tr_video_view_top: 330, tr_video_view_width: 326, tr_video_view_height: 184,
    rc_video_view_width: 0, rc_video_view_height: 0,
  };
  for (const [k, v] of Object.entries(want)) assert.strictEqual(r[k], v, k);
  assert.deepStrictEqual(r.tr_audio_file_waveform, { left: 1017, top: 160, width: 326, height: 56 });
  assert.deepStrictEqual(r.rc_audio_file_waveform, { left: 0, top: 0, width: 0, height: 16 }, 'the hidden tab\'s waveform');

  // A trigger that moves nothing sends nothing.
  p.window.dispatchEvent(new p.window.Event('resize'));
  await p.frames(2);
  assert.strictEqual(reports().length, 1);

  // Folds, hidden strips and the hidden tab report zeros.
  const cases = [
    [['cpp2js_collapse_panel', { is_collapse: true, button_id: 'audio_button', panel_id: 'tr_audio_block' }],
      (x) => JSON.stringify(x.tr_audio_file_waveform) === JSON.stringify({ left: 0, top: 0, width: 0, height: 16 })],
    [['cpp2js_change_display', { control_id: 'listenback_mixer_channel_and_label_block', display: 'none' }],
      (x) => x.listenback_channel_left === 0 && x.listenback_channel_top === 0 && x.output_channel_left === 1282],
    [['cpp2js_collapse_panel', { is_collapse: true, button_id: 'sync_button', panel_id: 'rc_video_mtcg_block' }],
      (x) => x.tr_video_view_width === 0 && x.tr_video_view_left === 0],
    [['cpp2js_collapse_panel', { is_collapse: true, button_id: 'mixer_monitor_button', panel_id: 'mixer_block' }],
      (x) => x.mixer_channels_width === 0 && x.tr_mixer_channel_left === 0 && x.output_channel_left === 0],
    [['cpp2js_activate_receiver_tab', null], (x) => x.tr_streaming_channel_left === 0 && x.tr_streaming_channels_height === 0],
  ];
  for (const [[fn, arg], ok] of cases) {
    const n = reports().length;
    p.call(fn, arg);
    await p.frames(1);
    assert.strictEqual(reports().length, n + 1, fn);
    assert.ok(ok(reports()[n]), fn + ' ' + JSON.stringify(reports()[n]));
  }
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('scrolling a side column reports its native areas hidden while any part is out of sight, and back where they are', async () => {
  const p = await page_after_burst();
  const reports = () => p.of_type('js2cpp_meter_location');
  p.call('cpp2js_activate_receiver_tab', null);
  p.call('cpp2js_collapse_panel', { is_collapse: false, button_id: 'audio_button', panel_id: 'rc_audio_recorder_block' });
  p.call('cpp2js_collapse_panel', { is_collapse: false, button_id: 'sync_button', panel_id: 'rc_video_mtcg_block' });
  // The receive tab's right column at 1366 x 768: 420 px high, its content
  // 700 px, so it scrolls; the recorder's strip near its top, the video below.
  const column = p.document.querySelector('#rc_tab .right-col');
  stub_box(column, { left: 1014, top: 64, width: 344, height: 420 });
  stub(column, { scrollHeight: 700, clientHeight: 420, scrollWidth: 344, clientWidth: 344, scrollTop: 0 });
  const place = (scroll) => {
    column.scrollTop = scroll;
    stub_box(p.$('rc_audio_file_waveform'), { left: 1023, top: 120 - scroll, width: 326, height: 56 });
    stub_box(p.$('rc_video_view'), { left: 1023, top: 290 - scroll, width: 326, height: 184 });
    // A scroll event does not bubble: the page must hear the column's own.
    column.dispatchEvent(new p.window.Event('scroll', { bubbles: false }));
  };
  const hidden = { left: 0, top: 0, width: 0, height: 16 };
  const cases = [
    // scroll, strip, video (left, top, width, height)
    [0, { left: 1023, top: 120, width: 326, height: 56 }, [1023, 290, 326, 184]],
    [80, hidden, [1023, 210, 326, 184]],           // the strip's top is above the column's
    [100, hidden, [1023, 190, 326, 184]],
    [0, { left: 1023, top: 120, width: 326, height: 56 }, [1023, 290, 326, 184]],
  ];
  for (const [scroll, strip, video] of cases) {
    const n = reports().length;
    place(scroll);
    await p.frames(1);
    assert.strictEqual(reports().length, n + 1, 'one report for the scroll to ' + scroll);
    const r = reports()[n];
    assert.deepStrictEqual(r.rc_audio_file_waveform, strip, 'strip at scroll ' + scroll);
    assert.deepStrictEqual([r.rc_video_view_left, r.rc_video_view_top, r.rc_video_view_width, r.rc_video_view_height], video,
      'video at scroll ' + scroll);
  }
  // The video partly below the column's bottom: hidden too.
  stub_box(p.$('rc_video_view'), { left: 1023, top: 400, width: 326, height: 184 });
  column.dispatchEvent(new p.window.Event('scroll', { bubbles: false }));
  await p.frames(1);
  assert.strictEqual(reports().at(-1).rc_video_view_width, 0);
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('the first report waits for the fonts and two frames', async () => {
  let release_fonts;
  const p = await open_page('standalone.html', {
    before(w) {
      Object.defineProperty(w.document, 'fonts', { value: { ready: new Promise((r) => { release_fonts = r; }) } });
    },
  });
  await p.frames(3);
  assert.strictEqual(p.of_type('js2cpp_meter_location').length, 0, 'fonts not ready');
  release_fonts();
  await new Promise((r) => setImmediate(r));
  await p.frames(1);
  assert.strictEqual(p.of_type('js2cpp_meter_location').length, 0, 'one frame is not enough');
  await p.frames(2);
  assert.strictEqual(p.of_type('js2cpp_meter_location').length, 1);
  const order = p.posted.map((m) => m.message_type);
  assert.ok(order.indexOf('js2cpp_page_loaded') < order.indexOf('js2cpp_meter_location'));
  p.close();
});

test('a new channel list refills kept rows and strips, adds and removes the rest', async () => {
  const p = await page_after_burst();
  const list = burst.find((b) => b[0] === 'cpp2js_update_tr_channels_list')[1];
  const mute3 = p.$('tr_streaming_channel_mute_button_3');
  const fader2 = p.$('tr_mixer_channel_volume_2');
  // Channel 2's fader is being dragged when the list comes.
  fader2.dispatchEvent(new p.window.MouseEvent('pointerdown', { bubbles: true, cancelable: true, button: 0, clientY: 100 }));
  p.window.dispatchEvent(new p.window.MouseEvent('pointermove', { bubbles: true, clientY: 90 }));
  mute3.focus();
  const changed = list.channels_list.map((r, i) => Object.assign({}, r, { channel_label: 'New ' + i, streaming_muted: i === 3, volume_val: -20 }));
  p.call('cpp2js_update_tr_channels_list', { channels_list: changed, input_names_list: list.input_names_list });
  assert.strictEqual(p.$('tr_streaming_channel_mute_button_3'), mute3, 'the same element');
  assert.strictEqual(p.document.activeElement, mute3, 'focus stays');
  assert.strictEqual(mute3.getAttribute('aria-pressed'), 'true');
  assert.strictEqual(p.$('tr_mixer_channel_label_5').textContent, 'New 5');
  assert.strictEqual(p.$('tr_mixer_channel_volume_4').getAttribute('aria-valuetext'), MINUS + '20.0 dB');
  assert.strictEqual(fader2.getAttribute('aria-valuetext'), '8.4 dB', 'the dragged fader keeps the user\'s value');
  p.window.dispatchEvent(new p.window.MouseEvent('pointerup', { bubbles: true, clientY: 90 }));

  p.call('cpp2js_update_tr_channels_list', { channels_list: changed.slice(0, 3), input_names_list: list.input_names_list });
  assert.strictEqual(p.document.querySelectorAll('#tr_channels_list > .channel-row').length, 3);
  assert.strictEqual(p.document.querySelectorAll('#tr_mixer_strips > .strip').length, 3);
  assert.strictEqual(p.$('tr_mixer_channel_volume_3'), null);
  assert.ok(p.$('tr_channels_list').lastElementChild.querySelector('#tr_streaming_channels_block'), 'the add row stays last');
  assert.notStrictEqual(p.document.activeElement, mute3, 'focus left the removed row');
  p.call('cpp2js_change_volume_value', { control_id: 'tr_mixer_channel_volume_3', value: 0 });
  assert.ok(p.warnings().some((l) => l.includes('tr_mixer_channel_volume_3')), 'a removed fader is unknown');

  p.call('cpp2js_update_tr_channels_list', { channels_list: changed.concat(changed.slice(0, 2)), input_names_list: list.input_names_list });
  assert.strictEqual(p.document.querySelectorAll('#tr_channels_list > .channel-row').length, 10);
  assert.strictEqual(p.$('tr_streaming_channel_label_9').textContent, 'New 1');
  assert.strictEqual(p.$('tr_mixer_channel_volume_9').getAttribute('aria-valuetext'), MINUS + '20.0 dB');
  p.take();
  p.click(p.$('tr_streaming_channel_solo_button_9'));
  assert.deepStrictEqual(sent(p), [C('tr_streaming_channel_solo_button', { index: 9, value: true, multy_solo: false })]);
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('the list box: clear of the native areas when it can be, else the areas it covers are reported hidden; it closes on a tab switch or a rebuild', async () => {
  const p = await page_after_burst();
  const w = p.window;
  Object.defineProperty(w, 'innerWidth', { value: 1360, configurable: true });
  Object.defineProperty(w, 'innerHeight', { value: 820, configurable: true });
  const reports = () => p.of_type('js2cpp_meter_location');
  // The transmit video area fills the right of the window from y 100 down.
  stub_box(p.$('tr_video_view'), { left: 1008, top: 100, width: 344, height: 700 });
  const route = p.$('tr_streaming_channel_popup_1');
  // Room below, clear of the video: the list box goes there and hides nothing.
  stub_box(route, { left: 500, top: 100, width: 120, height: 18 });
  p.click(route);
  const box = p.$('vt_listbox');
  assert.strictEqual(box.hidden, false);
  assert.strictEqual(box.style.getPropertyValue('top'), '120px');
  assert.strictEqual(box.style.getPropertyValue('left'), '500px');
  await p.frames(1);
  assert.strictEqual(reports().pop().tr_video_view_width, 344);
  p.key(box, 'Escape');
  // A popup at the right edge: every place overlaps the video, which is then reported hidden.
  stub_box(route, { left: 1100, top: 300, width: 120, height: 18 });
  p.click(route);
  await p.frames(1);
  assert.strictEqual(reports().pop().tr_video_view_width, 0, 'covered video reported hidden');
  p.call('cpp2js_activate_receiver_tab', null);
  assert.strictEqual(box.hidden, true, 'a tab switch closes it');
  await p.frames(1);
  p.call('cpp2js_activate_transmitter_tab', null);
  await p.frames(1);
  assert.strictEqual(reports().pop().tr_video_view_width, 344, 'shown again once closed');
  p.click(route);
  assert.strictEqual(box.hidden, false);
  p.call('cpp2js_update_tr_channels_list', burst.find((b) => b[0] === 'cpp2js_update_tr_channels_list')[1]);
  assert.strictEqual(box.hidden, true, 'a rebuild closes it');
  p.click(route);
  p.click(p.document.body);
  p.document.body.dispatchEvent(new w.MouseEvent('mousedown', { bubbles: true }));
  assert.strictEqual(box.hidden, true, 'a click outside closes it');
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('a clicked button keeps its hint away until the pointer leaves it', async () => {
  const p = await page_after_burst();
  const b = p.$('settings_button');
  assert.strictEqual(b.title, 'Settings');
  p.click(b);
  assert.strictEqual(b.hasAttribute('title'), false, 'the hint would come up over the Settings window');
  b.dispatchEvent(new p.window.Event('pointerleave'));
  assert.strictEqual(b.title, 'Settings');
  // A hint the page changed while it was away stays the page's.
  const minus = p.$('tr_streaming_channel_minus_button');
  p.click(minus);
  minus.title = 'newer';
  minus.dispatchEvent(new p.window.Event('pointerleave'));
  assert.strictEqual(minus.title, 'newer');
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('a hint the page changes while a click keeps it away waits for the pointer to leave', async () => {
  const p = await page_after_burst();
  const master = p.$('mixer_channel_popup_master');
  const minus = p.$('tr_streaming_channel_minus_button');
  // As the page's own writers set them, a list refresh say.
  const cases = [
    { el: master, before: 'No master output: choose one to hear the sessions', meanwhile: 'changed', after: 'changed' },
    { el: master, before: 'No master output: choose one to hear the sessions', meanwhile: null, after: null },
    { el: minus, before: 'Remove', meanwhile: '', after: null },
  ];
  for (const c of cases) {
    p.window.vt.controls.set_hint(c.el, c.before);
    p.click(c.el);
    if (c.el === master) p.window.vt.popup.close();
    p.window.vt.controls.set_hint(c.el, c.meanwhile);
    assert.strictEqual(c.el.hasAttribute('title'), false, 'a hint came up while the pointer is still on the button: ' + JSON.stringify(c) + ' ' + c.el.title);
    c.el.dispatchEvent(new p.window.Event('pointerleave'));
    assert.strictEqual(c.el.getAttribute('title'), c.after, JSON.stringify(c));
  }
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('a recording path too long for its box is cut at its start with a mark, and shown whole once it fits', async () => {
  const p = await page_after_burst();
  const span = p.$('rc_audio_file_name');
  const box = span.parentElement;
  // jsdom lays nothing out: 7 px a character in a box of `width`.
  let width = 140;
  Object.defineProperty(box, 'clientWidth', { get: () => width });
  Object.defineProperty(box, 'scrollWidth', { get: () => 7 * Array.from(span.textContent).length });
  const path = '/home/me/Documents/Veltrano Recordings/Session #7197_2026_12_15_0.37.8.wav';
  const show = (label) => p.call('cpp2js_change_scrollable_textContent',
    { container_id: 'rc_audio_recorder_block', control_id: 'rc_audio_file_name', label });
  const cases = [
    // [box width, text, shown]
    [140, path, '\u2026' + '26_12_15_0.37.8.wav'],
    [1000, path, path],
    [140, 'take.wav', 'take.wav'],
    [140, '/rec/\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}.wav',
      '\u2026\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}\u{1F3B5}.wav'],
  ];
  for (const [w, text, shown] of cases) {
    width = w;
    show(text);
    assert.strictEqual(span.textContent, shown, text + ' in ' + w);
    assert.ok(box.scrollWidth <= box.clientWidth || shown === text);
    assert.strictEqual(span.title, text, 'the whole text is the hint');
  }
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});
