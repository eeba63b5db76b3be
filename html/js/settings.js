// The settings page: devices, stream, time code and session options.
// Done and Escape both save: nothing typed is lost.
(function (vt) {
  'use strict';
  const util = vt.util, controls = vt.controls, popup = vt.popup;
  const kf = window.kf;
  const $ = (id) => document.getElementById(id);
  const LATENCIES = [0.1, 0.25, 0.5, 1, 2, 3];
  const CHECKS = { transmit_wallclock_checkbox: 'transmit_wallclock', randomize_session_checkbox: 'randomize_session',
    listeners_approval_checkbox: 'listeners_approval', disable_recorder_checkbox: 'recorder_disabled' };

  // "1e+03" and 1000 both read "1000 fps"; other texts stay as sent.
  function show_frame_rate(v) {
    const n = typeof v === 'number' ? v : parseFloat(v);
    $('frame_rate').textContent = Number.isFinite(n) ? Math.round(n) + ' fps' : String(v);
  }

  function latency_entries(current) {
    const values = LATENCIES.slice();
    if (typeof current === 'number' && Number.isFinite(current) && current > 0 && !values.includes(current)) {
      values.push(current);
      values.sort((a, b) => a - b);
    }
    return values.map((v) => ({ name: v + ' sec', value: String(v), disabled: false }));
  }
  function set_latency(v) {
    const n = typeof v === 'number' ? v : parseFloat(v);
    const el = $('latency_popup');
    popup.fill(el, latency_entries(n), Number.isFinite(n) ? String(n) : '');
  }

  // Sample-rate lists without entries show a disabled "None".
  function rate_list(arg) {
    if (!popup.on_list('cpp2js_update_popup_list', arg)) return;
    const el = $(arg.popup_element_name);
    if (el.id === 'input_device_sample_rate_popup' || el.id === 'output_device_sample_rate_popup') {
      const empty = popup.entries(el).length === 0;
      el.disabled = empty;
      if (empty) popup.fill(el, [{ name: 'None', value: 'none', disabled: false }], 'none');
    }
  }

  function bs_changed(arg) {
    const fn = 'cpp2js_bs_rate_changed';
    if (!util.check(arg, { update_popup_list: 'object', problem_description: '~object?', no_common_bs: '~boolean' }, fn)) return;
    const pd = arg.problem_description || {};
    const side = (k) => {
      const d = pd[k];
      return d && typeof d === 'object' && Number.isInteger(d.bs) ? d.bs : null;
    };
    if (!popup.on_list(fn, arg.update_popup_list)) return;
    const flagged = arg.no_common_bs === true || pd.no_common_bs === true;
    const warn = $('settings_bs_warning');
    warn.hidden = !flagged;
    const button = $('buffer_size_popup');
    button.classList.toggle('warning', flagged);
    if (flagged) {
      const i = side('input_device'), o = side('output_device');
      const parts = [];
      if (i !== null) parts.push('input ' + i);
      if (o !== null) parts.push('output ' + o);
      warn.textContent = 'The devices share no buffer size' + (parts.length ? ' (' + parts.join(', ') + ' samples)' : '') + '. Set both alike.';
      controls.set_hint(button, warn.textContent);
    } else controls.set_hint(button, null);
  }

  function change_checkbox(arg) {
    const fn = 'cpp2js_change_checkbox';
    if (!util.check(arg, { control_id: 'string', checked: 'boolean' }, fn)) return;
    const el = util.find(arg.control_id, fn);
    if (!el) return;
    if (el.type !== 'checkbox') { util.warn_once(fn, 'kind ' + arg.control_id, '"' + arg.control_id + '" is no checkbox'); return; }
    el.checked = arg.checked;
  }

  for (const id of ['audio_inputs_popup', 'audio_outputs_popup', 'input_device_sample_rate_popup', 'output_device_sample_rate_popup',
    'buffer_size_popup', 'quality_popup', 'latency_popup']) popup.make($(id));
  for (const id of Object.keys(CHECKS)) controls.checkbox($(id));
  controls.field($('session_start_time'), (text) => {
    util.post({ message_type: 'js2cpp_on_session_start_time_changed', value: text.trim() });
  });
  controls.val_hooks.latency_popup = (el, v) => set_latency(v);
  controls.val_hooks.frame_rate = (el, v) => show_frame_rate(v);
  controls.dialog_keys(() => $('settings_ok_button').click(),
    () => util.post({ message_type: 'js2cpp_on_click', control_id: 'settings_window_close' }));

  controls.register_generic();
  kf.on('cpp2js_update_popup_list', rate_list);
  kf.on('cpp2js_update_audio_devices_popup_list', (arg) => popup.on_list('cpp2js_update_audio_devices_popup_list', arg));
  kf.on('cpp2js_bs_rate_changed', bs_changed);
  kf.on('cpp2js_change_checkbox', change_checkbox);

  const o = util.start_object();
  set_latency(util.pick(o, 'latency', 'number', 0.5));
  show_frame_rate(o.frame_rate !== undefined && o.frame_rate !== null && typeof o.frame_rate !== 'object' ? o.frame_rate : '');
  controls.set_field($('session_start_time'), util.pick(o, 'session_start_time', 'string', ''));
  $('current_wallclock').textContent = util.pick(o, 'current_time', 'string', '');
  for (const [id, key] of Object.entries(CHECKS)) $(id).checked = util.pick(o, key, 'boolean', false);
  const version = util.pick(o, 'veltrano_version', 'string', '');
  $('settings_version').textContent = version ? 'Version ' + version : '';
  for (const id of ['input_device_sample_rate_popup', 'output_device_sample_rate_popup']) {
    popup.fill($(id), [{ name: 'None', value: 'none', disabled: false }], 'none');
    $(id).disabled = true;
  }

  util.post({ message_type: 'js2cpp_settings_loaded' });
  document.documentElement.setAttribute('data-ready', '1');
  $('audio_inputs_popup').focus();
})(window.vt = window.vt || {});
