// The add-channels page in jsdom.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { open_page } = require('./support.js');

test('add channels: an integer from 1 to 128, else the warning state and nothing sent', async () => {
  const cases = [['1', 1], ['128', 128], [' 7 ', 7], ['0', null], ['129', null], ['2.5', null], ['', null], ['x', null], ['-3', null], ['1e2', null]];
  for (const [text, want] of cases) {
    const p = await open_page('add_tr_channels.html', { kf_cpp: null });
    const f = p.$('channels_number_input');
    assert.strictEqual(p.document.activeElement, f);
    assert.strictEqual(f.value, '1');
    f.value = text;
    f.dispatchEvent(new p.window.Event('input', { bubbles: true }));
    p.key(f, 'Enter');
    assert.deepStrictEqual(p.take(), want === null ? [] : [{ message_type: 'js2cpp_on_click', control_id: 'channels_number_ok_button', value: want }], text);
    assert.strictEqual(f.classList.contains('warning'), want === null, text);
    p.click(p.$('channels_number_cancel_button'));
    p.key(f, 'Escape');
    assert.deepStrictEqual(p.take(), [{ message_type: 'js2cpp_on_click', control_id: 'channels_number_cancel_button' },
      { message_type: 'js2cpp_on_click', control_id: 'channels_number_cancel_button' }]);
    assert.deepStrictEqual(p.errors(), []);
    p.close();
  }
});
