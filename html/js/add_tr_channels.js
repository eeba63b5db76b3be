// Adds 1 to 128 transmit channels; anything else shows the warning state and
// sends nothing.
(function (vt) {
  'use strict';
  const util = vt.util, controls = vt.controls;
  const $ = (id) => document.getElementById(id);
  const input = $('channels_number_input');
  function value() {
    const n = controls.parse_int(input.value, 1, 128);
    input.classList.toggle('warning', n === null);
    if (n === null) input.title = 'A whole number from 1 to 128'; else input.removeAttribute('title');
    return n;
  }
  input.addEventListener('input', value);
  controls.click_fields.channels_number_ok_button = () => {
    const n = value();
    return n === null ? null : { value: n };
  };
  controls.dialog_keys(() => $('channels_number_ok_button').click(), () => $('channels_number_cancel_button').click());
  util.start_object();
  document.documentElement.setAttribute('data-ready', '1');
  input.focus();
  input.select();
})(window.vt = window.vt || {});
