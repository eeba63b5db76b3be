// The name page in jsdom.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { open_page } = require('./support.js');

test('name: blank cannot be sent, the name goes trimmed, Escape cancels', async () => {
  const C = (control_id, extra) => Object.assign({ message_type: 'js2cpp_on_click', control_id }, extra);
  const type = (p, text) => { const f = p.$('user_name_input'); f.value = text; f.dispatchEvent(new p.window.Event('input', { bubbles: true })); };
  const rows = [
    ['blank: OK is disabled and Enter sends nothing', (p) => { type(p, '   '); assert.ok(p.$('user_dialog_ok_button').disabled); p.key(p.$('user_name_input'), 'Enter'); }, []],
    ['Enter sends the trimmed name', (p) => { type(p, '  Ana B  '); p.key(p.$('user_name_input'), 'Enter'); }, [C('user_dialog_ok_button', { value: 'Ana B' })]],
    ['OK', (p) => { type(p, 'Ben'); p.click(p.$('user_dialog_ok_button')); }, [C('user_dialog_ok_button', { value: 'Ben' })]],
    ['cancel', (p) => p.click(p.$('user_dialog_cancel_button')), [C('user_dialog_cancel_button')]],
    ['Escape', (p) => p.key(p.$('user_name_input'), 'Escape'), [C('user_dialog_cancel_button')]],
  ];
  for (const [what, action, want] of rows) {
    const p = await open_page('user_name.html', { kf_cpp: null });
    assert.strictEqual(p.document.activeElement.id, 'user_name_input');
    assert.ok(p.$('user_dialog_ok_button').disabled, 'empty at start');
    action(p);
    assert.deepStrictEqual(p.take(), want, what);
    assert.deepStrictEqual(p.errors(), []);
    p.close();
  }
});
