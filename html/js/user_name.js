// Asks for the listener's name; a blank name cannot be sent.
(function (vt) {
  'use strict';
  const util = vt.util, controls = vt.controls;
  const $ = (id) => document.getElementById(id);
  const input = $('user_name_input'), ok = $('user_dialog_ok_button');
  const name = () => input.value.trim();
  input.addEventListener('input', () => { ok.disabled = name() === ''; });
  controls.click_fields.user_dialog_ok_button = () => (name() === '' ? null : { value: name() });
  controls.dialog_keys(() => { if (!ok.disabled) ok.click(); }, () => $('user_dialog_cancel_button').click());
  util.start_object();
  document.documentElement.setAttribute('data-ready', '1');
  input.focus();
})(window.vt = window.vt || {});
