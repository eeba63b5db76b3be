// The login page. The password stays in its masked field, leaves the page
// only with the login click and is not kept after it.
(function (vt) {
  'use strict';
  const util = vt.util, controls = vt.controls, popup = vt.popup;
  const kf = window.kf;
  const $ = (id) => document.getElementById(id);
  const o = util.start_object();
  const login_enable = util.pick(o, 'login_enable', 'boolean', true);
  const server = $('login_server_popup');
  popup.make(server);
  // The server list posts nothing: the choice goes with the login click.
  popup.fields.login_server_popup = (el, entry) => { popup.select(el, entry.value); return null; };

  const remember = $('login_remember_me_checkbox'), auto = $('login_auto_login_checkbox');
  function auto_state() {
    auto.disabled = !remember.checked || !login_enable;
  }
  remember.addEventListener('change', () => {
    util.post({ message_type: 'js2cpp_on_checkbox', control_id: 'login_remember_me_checkbox', checked: remember.checked });
    if (!remember.checked && auto.checked) {
      auto.checked = false;
      util.post({ message_type: 'js2cpp_on_checkbox', control_id: 'login_auto_login_checkbox', checked: false });
    }
    auto_state();
  });
  controls.checkbox(auto);

  controls.click_fields.login_login_button = () => {
    const password = $('login_password').value;
    $('login_password').value = '';
    return {
      username: $('login_username').value.trim(),
      password,
      server: popup.value(server) || 'automatic selection',
      auto_login: auto.checked,
      remember_me: remember.checked,
    };
  };
  controls.dialog_keys(() => $('login_login_button').click(), () => $('login_window_close').click());

  kf.on('cpp2js_login_server_popup_changed', (arg) => popup.on_list('cpp2js_login_server_popup_changed', arg));

  $('login_username').value = util.pick(o, 'username', 'string', '');
  $('login_password').value = util.pick(o, 'password', 'string', '');
  remember.checked = util.pick(o, 'remember_me', 'boolean', false);
  auto.checked = remember.checked && util.pick(o, 'auto_login', 'boolean', false);
  const list = Array.isArray(o.server_list) ? popup.parse_entries(o.server_list, 'kf_cpp') : null;
  popup.fill(server, list && list.length ? list : [{ name: 'automatic selection', value: 'automatic selection', disabled: false }],
    util.pick(o, 'server_selection', 'string', 'automatic selection'));
  $('login_server_row').hidden = util.pick(o, 'server_selection_enable', 'boolean', false) !== true;
  if (!login_enable) {
    $('login_login_button').textContent = 'Log out';
    for (const id of ['login_username', 'login_password', 'login_remember_me_checkbox']) $(id).disabled = true;
    server.disabled = true;
  }
  auto_state();
  document.documentElement.setAttribute('data-ready', '1');
  (login_enable ? $('login_username') : $('login_login_button')).focus();
})(window.vt = window.vt || {});
