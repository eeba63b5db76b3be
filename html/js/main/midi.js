// MIDI popups and the two tabs' MIDI monitors.
(function (vt) {
  'use strict';
  const util = vt.util, popup = vt.popup;
  const main = vt.main = vt.main || {};
  const midi = {};
  const KEPT = 200;

  function message(arg) {
    const fn = 'cpp2js_midi_message_received';
    if (!util.check(arg, { tab_prefix: 'string', data_part: 'string', channel_part: 'string', value_part: 'string' }, fn)) return;
    if (arg.tab_prefix !== 'tr' && arg.tab_prefix !== 'rc') { util.warn_once(fn, 'tab ' + arg.tab_prefix, 'no tab "' + arg.tab_prefix.slice(0, 20) + '"'); return; }
    const mon = document.getElementById(arg.tab_prefix + '_midi_monitor');
    // It follows the newest line unless the user scrolled up.
    const follow = mon.scrollTop + mon.clientHeight >= mon.scrollHeight - 2;
    const line = util.el('div');
    line.appendChild(util.el('span', { class: 'ellipsis' }, arg.data_part));
    line.appendChild(util.el('span', null, arg.channel_part));
    line.appendChild(util.el('span', null, arg.value_part));
    mon.appendChild(line);
    while (mon.childElementCount > KEPT) mon.firstElementChild.remove();
    if (follow) mon.scrollTop = mon.scrollHeight;
  }

  midi.init = function () {
    for (const id of ['tr_midi_input_popup', 'rc_midi_output_popup', 'rc_midi_source_popup']) popup.make(document.getElementById(id));
    // The program names only the session: its first output is the one shown.
    popup.select_rules.rc_midi_source_popup = (entries, sel) => {
      if (sel === '0' || sel === '') return sel;
      if (sel.indexOf('_') >= 0) return sel;
      const e = entries.find((x) => x.value.startsWith(sel + '_'));
      return e ? e.value : sel;
    };
  };

  midi.register = function (kf) {
    kf.on('cpp2js_midi_message_received', message);
  };

  main.midi = midi;
})(window.vt = window.vt || {});
