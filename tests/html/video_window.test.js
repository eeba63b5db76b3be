// The video window's page in jsdom.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { open_page, expect_unchanged, generic_bad } = require('./support.js');

const RC_STATE = { prefix: '', video_rewind_button: { disabled: false }, video_play_pause_button: { is_pause: true, disabled: false },
  video_sync_on_button: { is_on: true, disabled: false }, close_video_file_button: { disabled: false }, sync_to: { sess_name: 'Mix A' },
  video_source: { source_kind: 'vrsk_stream', source_sess_id: 101 },
  video_description: { codec_name: 'h264', width: 1920, height: 1080, framerate: { num: 25, den: 1 }, nb_frames: 250 } };
const TR_STATE = { prefix: '', video_rewind_button: { disabled: true }, video_play_pause_button: { is_pause: false, disabled: true },
  video_sync_on_button: { is_on: false, disabled: false }, close_video_file_button: { disabled: true }, sync_to: { sess_name: 'File' } };

// A clock the test moves by hand.
function fake_clock(w) {
  const timers = new Map();
  let next = 1e6;   // apart from the handles of the page's real timers
  w.vt.video_window.clock = {
    set: (fn, ms) => { timers.set(++next, { fn, ms }); return next; },
    clear: (t) => { timers.delete(t); },
  };
  return {
    fire_all() { const due = Array.from(timers.values()); timers.clear(); for (const t of due) t.fn(); },
    live: () => Array.from(timers.values()),
  };
}

test('start-up: announces itself; auto-hide from the object, default on', async () => {
  for (const [kf_cpp, want] of [[{ autohide_panel: false }, false], [null, true], [{}, true]]) {
    const p = await open_page('video_window.html', { kf_cpp });
    assert.deepStrictEqual(p.take(), [{ message_type: 'js2cpp_page_loaded' }]);
    assert.strictEqual(p.$('vw_autohide_panel').checked, want);
    p.close();
  }
});

test('the panel hides after the delay, never with focus inside or during a drag, and shows on pointer movement', async () => {
  const p = await open_page('video_window.html', {});
  const clock = fake_clock(p.window);
  const panel = p.$('vw_panel');
  p.window.vt.video_window.arm();
  assert.strictEqual(clock.live()[0].ms, 2500);
  clock.fire_all();
  assert.ok(panel.classList.contains('autohidden'), 'hidden after the delay');
  p.pointer(p.document.body, 'pointermove');
  assert.ok(!panel.classList.contains('autohidden'), 'pointer movement shows it');
  p.$('video_rewind_button').focus();
  clock.fire_all();
  assert.ok(!panel.classList.contains('autohidden'), 'focus inside keeps it');
  p.$('video_rewind_button').blur();
  clock.fire_all();
  assert.ok(panel.classList.contains('autohidden'));
  p.call('cpp2js_video_player_state', RC_STATE);
  const bar = p.$('video_progress');
  bar.getBoundingClientRect = () => ({ left: 0, top: 0, width: 100, height: 8, right: 100, bottom: 8 });
  bar.dispatchEvent(new p.window.MouseEvent('pointerdown', { bubbles: true, clientX: 10, button: 0 }));
  bar.blur();
  clock.fire_all();
  assert.ok(!panel.classList.contains('autohidden'), 'a drag keeps it');
  p.window.dispatchEvent(new p.window.MouseEvent('pointerup', { bubbles: true, clientX: 30 }));
  assert.deepStrictEqual(p.take().filter((m) => m.message_type === 'js2cpp_on_click'), [{ message_type: 'js2cpp_on_click', control_id: 'video_progress', progress: 0.3 }]);
  p.click(p.$('vw_autohide_panel'));
  assert.deepStrictEqual(p.take(), [{ message_type: 'js2cpp_on_checkbox', control_id: 'vw_autohide_panel', checked: false }]);
  clock.fire_all();
  assert.ok(!panel.classList.contains('autohidden'), 'auto-hide off');
  p.close();
});

test('controls post their messages; the receive window alone follows and seeks', async () => {
  const C = (control_id, extra) => Object.assign({ message_type: 'js2cpp_on_click', control_id }, extra);
  const p = await open_page('video_window.html', { kf_cpp: { autohide_panel: false } });
  p.call('cpp2js_video_player_state', TR_STATE);
  for (const id of ['video_sync_on_button', 'video_seek_group', 'video_offset']) assert.ok(p.$(id).hidden, id + ' hidden when transmitting');
  p.call('cpp2js_video_player_state', RC_STATE);
  for (const id of ['video_sync_on_button', 'video_seek_group', 'video_offset']) assert.ok(!p.$(id).hidden, id + ' shown when receiving');
  p.take();
  const rows = [
    [() => p.click(p.$('video_rewind_button')), [C('video_rewind_button')]],
    [() => p.click(p.$('video_play_pause_button')), [C('video_play_pause_button')]],
    [() => p.click(p.$('choose_video_file_button')), [C('choose_video_file_button')]],
    [() => p.click(p.$('close_video_file_button')), [C('close_video_file_button')]],
    [() => p.click(p.$('video_sync_on_button')), [C('video_sync_on_button')]],
    [() => p.key(p.$('video_progress'), 'End'), [C('video_progress', { progress: 1 })]],
    [() => p.click(p.$('vw_full_screen')), [{ message_type: 'js2cpp_on_dblclick' }]],
    [() => p.$('picture').dispatchEvent(new p.window.MouseEvent('dblclick', { bubbles: true })), [{ message_type: 'js2cpp_on_dblclick' }]],
    [() => p.key(p.document.body, 'Escape'), [C('escape_button')]],
    [() => { const f = p.$('video_seek_input'); f.value = ' 00:01:00:00 '; p.key(f, 'Enter'); assert.strictEqual(f.value, ''); },
      [{ message_type: 'js2cpp_video_seek_to_timecode', value: '00:01:00:00' }]],
  ];
  for (const [action, want] of rows) {
    action();
    assert.deepStrictEqual(p.take(), want);
  }
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('program calls change the window; bad calls change nothing', async () => {
  const p = await open_page('video_window.html', { kf_cpp: { autohide_panel: false } });
  p.call('cpp2js_video_player_state', RC_STATE);
  p.call('cpp2js_video_transport_state', { prefix: '', is_playing: true, playback_pos_sec: 2.5, playback_pos_tc: '10:00:02:12' });
  p.call('cpp2js_rc_video_offset_changed', { offset: -3 });
  p.call('cpp2js_video_sync_to_changed', { sess_name: 'Stems B' });
  assert.deepStrictEqual([p.$('video_time').textContent, p.$('video_progress').getAttribute('aria-valuenow'), p.$('video_offset').textContent,
    p.$('video_sync_label').textContent, p.$('video_play_pause_button').getAttribute('aria-pressed'), p.$('video_sync_on_button').getAttribute('aria-pressed')],
  ['10:00:02:12', '25', 'Offset -3', 'Stems B', 'true', 'true']);
  p.call('cpp2js_video_transport_state', { prefix: '', is_playing: false, playback_pos_sec: 5 });
  assert.strictEqual(p.$('video_time').textContent, '0:00:05.0');
  // A received stream that does not tell its position: no time, an empty bar.
  p.call('cpp2js_video_transport_state', { prefix: '', is_playing: false });
  assert.deepStrictEqual([p.$('video_time').textContent, p.$('video_progress').getAttribute('aria-valuenow')], ['', '0']);
  p.call('cpp2js_video_player_state', { prefix: '', video_play_pause_button: { is_pause: false, disabled: true } });
  assert.ok(p.$('video_play_pause_button').disabled && !p.$('video_rewind_button').disabled, 'a missing part leaves its controls');
  const bad = {
    cpp2js_video_player_state: [{ prefix: 'rc_' }, { prefix: '', video_rewind_button: { disabled: 'no' } }],
    cpp2js_video_transport_state: [{ prefix: 'tr_', is_playing: true, playback_pos_sec: 1 }, { prefix: '', is_playing: true, playback_pos_sec: 'x' }],
    cpp2js_rc_video_offset_changed: [{ offset: 0.5 }],
    cpp2js_video_sync_to_changed: [{ sess_name: null }],
  };
  for (const [fn, args] of Object.entries(bad)) expect_unchanged(assert, p, fn, generic_bad.concat(args));
  p.close();
});
