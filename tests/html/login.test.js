// The login page in jsdom.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { open_page, expect_unchanged, generic_bad, choose } = require('./support.js');

const SERVERS = [{ element_name: 'automatic selection', element_value: 'automatic selection' },
  { element_name: 'eu-1', element_value: 'eu-1.example.net' }, { element_name: 'us-2', element_value: 'us-2.example.net' }];
const START = { server_list: SERVERS, username: 'ana', server_selection: 'eu-1.example.net', auto_login: true, login_enable: true,
  remember_me: true, server_selection_enable: false, password: 'stored secret' };
const login = (extra) => Object.assign({ message_type: 'js2cpp_on_click', control_id: 'login_login_button' }, extra);

test('start-up: fields from the object, or empty; the first field has focus; nothing is announced', async () => {
  for (const [name, kf_cpp, want] of [
    ['object', START, ['ana', 'stored secret', true, true, false, true, 'Log in']],
    ['undefined', undefined, ['', '', false, false, true, true, 'Log in']],
    ['logged in', Object.assign({}, START, { login_enable: false }), ['ana', 'stored secret', true, true, true, true, 'Log out']],
    ['server selection', Object.assign({}, START, { server_selection_enable: true }), ['ana', 'stored secret', true, true, false, false, 'Log in']],
  ]) {
    const opts = kf_cpp === undefined ? {} : { kf_cpp };
    const p = await open_page('login.html', opts);
    assert.deepStrictEqual([p.$('login_username').value, p.$('login_password').value, p.$('login_remember_me_checkbox').checked,
      p.$('login_auto_login_checkbox').checked, p.$('login_auto_login_checkbox').disabled, p.$('login_server_row').hidden,
      p.$('login_login_button').textContent], want, name);
    assert.strictEqual(p.$('login_password').type, 'password');
    assert.strictEqual(p.document.activeElement.id, name === 'logged in' ? 'login_login_button' : 'login_username', name);
    if (name === 'logged in') assert.ok(p.$('login_username').disabled && p.$('login_password').disabled);
    assert.deepStrictEqual(p.posted, [], name);
    assert.deepStrictEqual(p.errors(), []);
    p.close();
  }
});

test('controls post their messages; the password is not kept', async () => {
  const rows = [
    ['log in', (p) => p.click(p.$('login_login_button')),
      [login({ username: 'ana', password: 'stored secret', server: 'eu-1.example.net', auto_login: true, remember_me: true })]],
    ['Enter logs in with a chosen server, even while the list is hidden', (p) => {
      p.$('login_server_row').hidden = false;
      choose(assert, p, 'login_server_popup', 'us-2');
      p.$('login_server_row').hidden = true;
      p.$('login_password').value = 'typed';
      p.key(p.$('login_password'), 'Enter');
    }, [login({ username: 'ana', password: 'typed', server: 'us-2.example.net', auto_login: true, remember_me: true })]],
    ['unchecking "keep me signed in" unchecks automatic login', (p) => {
      p.click(p.$('login_remember_me_checkbox'));
      assert.ok(p.$('login_auto_login_checkbox').disabled);
      p.click(p.$('login_login_button'));
    }, [{ message_type: 'js2cpp_on_checkbox', control_id: 'login_remember_me_checkbox', checked: false },
      { message_type: 'js2cpp_on_checkbox', control_id: 'login_auto_login_checkbox', checked: false },
      login({ username: 'ana', password: 'stored secret', server: 'eu-1.example.net', auto_login: false, remember_me: false })]],
    ['automatic login', (p) => p.click(p.$('login_auto_login_checkbox')),
      [{ message_type: 'js2cpp_on_checkbox', control_id: 'login_auto_login_checkbox', checked: false }]],
    ['cancel', (p) => p.click(p.$('login_window_close')), [{ message_type: 'js2cpp_on_click', control_id: 'login_window_close' }]],
    ['Escape cancels', (p) => p.key(p.$('login_username'), 'Escape'), [{ message_type: 'js2cpp_on_click', control_id: 'login_window_close' }]],
    ['register', (p) => p.click(p.$('login_register_link')), [{ message_type: 'js2cpp_on_click', control_id: 'login_register_link' }]],
    ['account', (p) => p.click(p.$('login_my_account_link')), [{ message_type: 'js2cpp_on_click', control_id: 'login_my_account_link' }]],
    ['forgot', (p) => p.click(p.$('login_forget_credentials_link')), [{ message_type: 'js2cpp_on_click', control_id: 'login_forget_credentials_link' }]],
  ];
  for (const [what, action, want] of rows) {
    const p = await open_page('login.html', { kf_cpp: START });
    action(p);
    assert.deepStrictEqual(p.take(), want, what);
    if (what.startsWith('log in') || what.startsWith('Enter')) assert.strictEqual(p.$('login_password').value, '', what + ': password cleared');
    assert.ok(!p.console_lines.some((l) => l.includes('secret') || l.includes('typed')), what + ': no password on the console');
    assert.deepStrictEqual(p.errors(), []);
    p.close();
  }
});

test('the server list call refills the list; bad calls change nothing', async () => {
  const p = await open_page('login.html', { kf_cpp: Object.assign({}, START, { server_selection_enable: true }) });
  p.call('cpp2js_login_server_popup_changed', { popup_element_name: 'login_server_popup', selected_element: 'us-2.example.net', elements: SERVERS });
  assert.strictEqual(p.$('login_server_popup').querySelector('.face').textContent, 'us-2');
  expect_unchanged(assert, p, 'cpp2js_login_server_popup_changed', generic_bad.concat([
    { popup_element_name: 'login_username', selected_element: '', elements: [] },
    { popup_element_name: 'login_server_popup', selected_element: '', elements: [{ element_value: 'x' }] }]));
  p.close();
});
