// The settings page in jsdom.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { open_page, expect_unchanged, generic_bad, choose, markup } = require('./support.js');

const START = { current_time: '12:34:56', latency: 0.75, veltrano_version: '3.99.1', frame_rate: '1e+03', session_start_time: '00:00:00.000',
  randomize_session: true, recorder_disabled: false, listeners_approval: true, transmit_wallclock: false };
const devices = (name, sel) => ({ popup_element_name: name, selected_element: sel, elements: [{ element_name: 'None', element_value: 0 },
  { element_name: 'JACK: Studio', element_value: 7, disabled: false }, { element_name: 'JACK: Busy', element_value: 9, disabled: true }] });
const face = (p, id) => p.$(id).querySelector('.face').textContent;

test('start-up: the object is applied, or every default; the page announces itself once', async () => {
  for (const [name, kf_cpp, want] of [
    ['object', START, { latency: '0.75 sec', rate: '1000 fps', start: '00:00:00.000', clock: '12:34:56', random: true, approval: true,
      wall: false, recorder: false, version: 'Version 3.99.1', entries: 7 }],
    ['null', null, { latency: '0.5 sec', rate: '', start: '', clock: '', random: false, approval: false, wall: false, recorder: false,
      version: '', entries: 6 }],
  ]) {
    const p = await open_page('settings.html', { kf_cpp });
    assert.deepStrictEqual(p.posted, [{ message_type: 'js2cpp_settings_loaded' }], name);
    const got = { latency: face(p, 'latency_popup'), rate: p.$('frame_rate').textContent, start: p.$('session_start_time').value,
      clock: p.$('current_wallclock').textContent, random: p.$('randomize_session_checkbox').checked, approval: p.$('listeners_approval_checkbox').checked,
      wall: p.$('transmit_wallclock_checkbox').checked, recorder: p.$('disable_recorder_checkbox').checked,
      version: p.$('settings_version').textContent, entries: p.window.vt.popup.entries(p.$('latency_popup')).length };
    assert.deepStrictEqual(got, want, name);
    assert.strictEqual(p.document.activeElement.id, 'audio_inputs_popup', 'the first field has focus');
    assert.deepStrictEqual(p.errors(), []);
    p.close();
  }
});

test('controls post their messages, typed', async () => {
  const p = await open_page('settings.html', { kf_cpp: START });
  p.call('cpp2js_update_audio_devices_popup_list', devices('audio_inputs_popup', 7));
  p.call('cpp2js_update_audio_devices_popup_list', devices('audio_outputs_popup', 0));
  p.call('cpp2js_update_popup_list', { popup_element_name: 'input_device_sample_rate_popup', selected_element: '48000.000000',
    elements: [{ element_name: '44.1 kHz', element_value: '44100.000000' }, { element_name: '48.0 kHz', element_value: '48000.000000' }] });
  p.call('cpp2js_bs_rate_changed', { update_popup_list: { popup_element_name: 'buffer_size_popup', selected_element: 256,
    elements: [{ element_name: '128 samples', element_value: 128 }, { element_name: '256 samples', element_value: 256 }] } });
  p.call('cpp2js_update_popup_list', { popup_element_name: 'quality_popup', selected_element: '1',
    elements: [{ element_name: 'OPUS 64 Kbps', element_value: 0 }, { element_name: 'OPUS 128 Kbps', element_value: 1 }] });
  p.take();
  const P = (control_id, value) => ({ message_type: 'js2cpp_on_popup', control_id, value });
  const K = (control_id, checked) => ({ message_type: 'js2cpp_on_checkbox', control_id, checked });
  const C = (control_id) => ({ message_type: 'js2cpp_on_click', control_id });
  const rows = [
    ['input device', () => choose(assert, p, 'audio_inputs_popup', 'None'), [P('audio_inputs_popup', '0')]],
    ['output device', () => choose(assert, p, 'audio_outputs_popup', 'JACK: Studio'), [P('audio_outputs_popup', '7')]],
    ['a disabled device cannot be chosen', () => choose(assert, p, 'audio_outputs_popup', 'JACK: Busy'), []],
    ['input rate', () => choose(assert, p, 'input_device_sample_rate_popup', '44.1 kHz'), [P('input_device_sample_rate_popup', '44100.000000')]],
    ['buffer', () => choose(assert, p, 'buffer_size_popup', '128 samples'), [P('buffer_size_popup', '128')]],
    ['quality', () => choose(assert, p, 'quality_popup', 'OPUS 64 Kbps'), [P('quality_popup', '0')]],
    ['latency', () => choose(assert, p, 'latency_popup', '0.25 sec'), [P('latency_popup', '0.25')]],
    ['start time', () => { const f = p.$('session_start_time'); f.focus(); f.value = ' 01:00:00.000 '; p.key(f, 'Enter'); },
      [{ message_type: 'js2cpp_on_session_start_time_changed', value: '01:00:00.000' }]],
    ['wall clock', () => p.click(p.$('transmit_wallclock_checkbox')), [K('transmit_wallclock_checkbox', true)]],
    ['random link', () => p.click(p.$('randomize_session_checkbox')), [K('randomize_session_checkbox', false)]],
    ['approval', () => p.click(p.$('listeners_approval_checkbox')), [K('listeners_approval_checkbox', false)]],
    ['recorder', () => p.click(p.$('disable_recorder_checkbox')), [K('disable_recorder_checkbox', true)]],
    ['load / save', () => p.click(p.$('settings_load_save_button')), [C('settings_load_save_button')]],
    ['reset', () => p.click(p.$('stream_reset_to_default_button')), [C('stream_reset_to_default_button')]],
    ['done', () => p.click(p.$('settings_ok_button')), [C('settings_ok_button')]],
    ['Enter is Done', () => p.key(p.document.body, 'Enter'), [C('settings_ok_button')]],
    ['Escape saves and closes', () => p.key(p.document.body, 'Escape'), [C('settings_window_close')]],
    ['Escape in an open list box only closes it', () => { p.click(p.$('quality_popup')); p.key(p.$('vt_listbox'), 'Escape'); }, []],
    ['Enter in an open list box chooses', () => { p.click(p.$('quality_popup')); p.key(p.$('vt_listbox'), 'Enter'); }, [P('quality_popup', '1')]],
  ];
  for (const [what, action, want] of rows) {
    p.take();
    action();
    assert.deepStrictEqual(p.take(), want, what);
  }
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('program calls change the page', async () => {
  const rows = [
    [['cpp2js_update_audio_devices_popup_list', devices('audio_inputs_popup', 7)], (p) => face(p, 'audio_inputs_popup'), 'JACK: Studio'],
    [['cpp2js_update_popup_list', { popup_element_name: 'output_device_sample_rate_popup', selected_element: 'none', elements: [] }],
      (p) => face(p, 'output_device_sample_rate_popup') + '|' + p.$('output_device_sample_rate_popup').disabled, 'None|true'],
    [['cpp2js_bs_rate_changed', { no_common_bs: true, update_popup_list: { popup_element_name: 'buffer_size_popup', selected_element: 256, elements: [] },
      problem_description: { input_device: { bs: 256 }, output_device: { bs: 512 } } }],
      (p) => p.$('settings_bs_warning').textContent + '|' + p.$('settings_bs_warning').hidden,
      'The devices share no buffer size (input 256, output 512 samples). Set both alike.|false'],
    [['cpp2js_bs_rate_changed', { update_popup_list: { popup_element_name: 'buffer_size_popup', selected_element: 64, elements: [] },
      problem_description: { no_common_bs: true, output_device: { bs: 512 } } }],
      (p) => p.$('settings_bs_warning').textContent, 'The devices share no buffer size (output 512 samples). Set both alike.'],
    [['cpp2js_bs_rate_changed', { no_common_bs: false, update_popup_list: { popup_element_name: 'buffer_size_popup', selected_element: 64,
      elements: [{ element_name: '64 samples', element_value: 64 }] }, problem_description: {} }],
      (p) => face(p, 'buffer_size_popup') + '|' + p.$('settings_bs_warning').hidden, '64 samples|true'],
    [['cpp2js_change_value', { control_id: 'latency_popup', value: 2 }], (p) => face(p, 'latency_popup'), '2 sec'],
    [['cpp2js_change_value', { control_id: 'latency_popup', value: 1.5 }], (p) => face(p, 'latency_popup'), '1.5 sec'],
    [['cpp2js_change_value', { control_id: 'frame_rate', value: '2.5e+01' }], (p) => p.$('frame_rate').textContent, '25 fps'],
    [['cpp2js_change_value', { control_id: 'session_start_time', value: '10:00:00.000' }], (p) => p.$('session_start_time').value, '10:00:00.000'],
    [['cpp2js_change_checkbox', { control_id: 'randomize_session_checkbox', checked: false }], (p) => p.$('randomize_session_checkbox').checked, false],
    [['cpp2js_change_textContent', { control_id: 'current_wallclock', label: markup }], (p) => p.$('current_wallclock').textContent, markup],
  ];
  for (const [[fn, arg], read, want] of rows) {
    const p = await open_page('settings.html', { kf_cpp: START });
    p.call(fn, arg);
    assert.strictEqual(read(p), want, fn);
    assert.deepStrictEqual(p.warnings(), [], fn);
    assert.deepStrictEqual(p.errors(), []);
    p.close();
  }
});

test('the refresh values arrive as the program sends them: latency a number, buffer size an integer', async () => {
  const p = await open_page('settings.html', { kf_cpp: START });
  p.call('cpp2js_bs_rate_changed', { update_popup_list: { popup_element_name: 'buffer_size_popup', selected_element: 64,
    elements: [{ element_name: '64 samples', element_value: 64 }, { element_name: '128 samples', element_value: 128 }] },
  problem_description: { no_common_bs: false } });
  for (const [id, value, want] of [['buffer_size_popup', 128, '128 samples'], ['latency_popup', 0.25, '0.25 sec']]) {
    p.call('cpp2js_change_value', { control_id: id, value });
    assert.strictEqual(face(p, id), want, id);
  }
  assert.deepStrictEqual(p.warnings(), []);
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('bad program calls change nothing', async () => {
  const p = await open_page('settings.html', { kf_cpp: START });
  const bad = {
    cpp2js_update_audio_devices_popup_list: [{ popup_element_name: 'audio_inputs_popup', selected_element: 0, elements: [{ element_name: 1 }] },
      { popup_element_name: 'nope', selected_element: 0, elements: [] }],
    cpp2js_update_popup_list: [{ popup_element_name: 'frame_rate', selected_element: 0, elements: [] }],
    cpp2js_bs_rate_changed: [{ update_popup_list: 'x' }, { update_popup_list: { popup_element_name: 'buffer_size_popup', elements: 3 } }],
    cpp2js_change_value: [{ control_id: 'nope', value: '1' }],
    cpp2js_change_checkbox: [{ control_id: 'frame_rate', checked: true }, { control_id: 'randomize_session_checkbox', checked: 'yes' }],
    cpp2js_change_textContent: [{ control_id: 'current_wallclock', label: 5 }],
  };
  for (const [fn, args] of Object.entries(bad)) expect_unchanged(assert, p, fn, generic_bad.concat(args));
  p.close();
});
