// The recent-sessions page in jsdom.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { open_page, expect_unchanged, generic_bad, markup } = require('./support.js');

const names = (p) => Array.from(p.document.querySelectorAll('#recent_list .name'), (b) => b.textContent);
const C = (control_id, index) => ({ message_type: 'js2cpp_on_click', control_id, index });

test('start-up and the list call: receive hides empty names and counts the shown ones, transmit shows all', async () => {
  for (const [name, kf_cpp, want_names, want_ids] of [
    ['tr', { tab_prefix: 'tr', sessions_list: ['Mix A', '', 'Stems'] }, ['Mix A', '', 'Stems'], ['tr_recent_session_label_0', 'tr_recent_session_label_1', 'tr_recent_session_label_2']],
    ['rc', { tab_prefix: 'rc', sessions_list: ['', 'Mix A', '', 'Stems'] }, ['Mix A', 'Stems'], ['rc_recent_session_label_0', 'rc_recent_session_label_1']],
    ['null list', { tab_prefix: 'rc', sessions_list: null }, [], []],
    ['no object', null, [], []],
  ]) {
    const p = await open_page('recent.html', { kf_cpp });
    assert.deepStrictEqual(names(p), want_names, name);
    assert.deepStrictEqual(Array.from(p.document.querySelectorAll('#recent_list .name'), (b) => b.id), want_ids, name);
    assert.strictEqual(p.$('recent_empty').hidden, want_names.length > 0, name);
    assert.strictEqual(p.document.activeElement.id, want_ids[0] || 'recent_sessions_close', name);
    assert.deepStrictEqual(p.posted, []);
    p.close();
  }
  const p = await open_page('recent.html', { kf_cpp: { tab_prefix: 'rc', sessions_list: ['A'] } });
  p.call('cpp2js_update_sessions_list', { sessions_list: ['', markup, 'B'] });
  assert.deepStrictEqual(names(p), [markup, 'B']);
  p.call('cpp2js_update_sessions_list', { sessions_list: null });
  assert.deepStrictEqual(names(p), []);
  assert.strictEqual(p.$('recent_empty').hidden, false);
  assert.deepStrictEqual(p.errors(), []);
  p.close();
});

test('clicks and keys: pick, forget, close', async () => {
  const rows = [
    ['pick', (p) => p.click(p.$('rc_recent_session_label_1')), [C('rc_recent_session_label', 1)]],
    ['forget', (p) => p.click(p.$('rc_recent_session_delete_button_0')), [C('rc_recent_session_delete_button', 0)]],
    ['↓ then Enter picks the next', (p) => { p.key(p.$('rc_recent_session_label_0'), 'ArrowDown'); p.document.activeElement.click(); },
      [C('rc_recent_session_label', 1)]],
    ['↓ ↓ ↑ then Delete forgets', (p) => {
      p.key(p.document.activeElement, 'ArrowDown'); p.key(p.document.activeElement, 'ArrowDown'); p.key(p.document.activeElement, 'ArrowUp');
      p.key(p.document.activeElement, 'Delete');
    }, [C('rc_recent_session_delete_button', 1)]],
    ['↑ at the top stays', (p) => { p.key(p.document.activeElement, 'ArrowUp'); p.key(p.document.activeElement, 'Delete'); },
      [C('rc_recent_session_delete_button', 0)]],
    ['close', (p) => p.click(p.$('recent_sessions_close')), [{ message_type: 'js2cpp_on_click', control_id: 'recent_sessions_close' }]],
    ['Escape closes', (p) => p.key(p.document.activeElement, 'Escape'), [{ message_type: 'js2cpp_on_click', control_id: 'recent_sessions_close' }]],
  ];
  for (const [what, action, want] of rows) {
    const p = await open_page('recent.html', { kf_cpp: { tab_prefix: 'rc', sessions_list: ['', 'Mix A', 'Stems', 'Late'] } });
    action(p);
    assert.deepStrictEqual(p.take(), want, what);
    assert.deepStrictEqual(p.errors(), []);
    p.close();
  }
});

test('bad calls change nothing', async () => {
  const p = await open_page('recent.html', { kf_cpp: { tab_prefix: 'tr', sessions_list: ['A', 'B'] } });
  expect_unchanged(assert, p, 'cpp2js_update_sessions_list', generic_bad.concat([{ sessions_list: [1, 'x'] }, { sessions_list: 'A' }]));
  p.close();
});
