// Progress of a long device probe. The program waits for the announcement,
// so the page announces itself as soon as its call is registered.
(function (vt) {
  'use strict';
  const util = vt.util;
  const kf = window.kf;
  const $ = (id) => document.getElementById(id);
  kf.on('cpp2js_update_progress_bar', (arg) => {
    if (!util.check(arg, { device_name: 'string', progress_val: 'number' }, 'cpp2js_update_progress_bar')) return;
    const v = Math.max(0, Math.min(1, arg.progress_val));
    $('scan_device_name').textContent = arg.device_name;
    $('scan_device_name').title = arg.device_name;
    $('scan_progress').firstElementChild.style.setProperty('width', (v * 100) + '%');
    $('scan_progress').setAttribute('aria-valuenow', String(Math.round(v * 100)));
  });
  util.post({ message_type: 'js2cpp_page_loaded' });
  document.documentElement.setAttribute('data-ready', '1');
})(window.vt = window.vt || {});
