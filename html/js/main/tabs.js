// The two tabs and their program calls.
(function (vt) {
  'use strict';
  const main = vt.main = vt.main || {};
  const tabs = {};

  tabs.show = function (tab) {
    document.body.setAttribute('data-tab', tab);
    document.getElementById('tr_tab').hidden = tab !== 'tr';
    document.getElementById('rc_tab').hidden = tab !== 'rc';
    for (const [id, t] of [['transmitter_tab_button', 'tr'], ['receiver_tab_button', 'rc']]) {
      const b = document.getElementById(id);
      b.setAttribute('aria-selected', t === tab ? 'true' : 'false');
    }
    vt.popup.close();
    vt.controls.changed();
  };
  tabs.current = () => document.body.getAttribute('data-tab');

  tabs.register = function (kf) {
    kf.on('cpp2js_activate_transmitter_tab', () => tabs.show('tr'));
    kf.on('cpp2js_activate_receiver_tab', () => tabs.show('rc'));
  };

  main.tabs = tabs;
})(window.vt = window.vt || {});
