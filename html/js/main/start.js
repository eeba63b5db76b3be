// Last script of the main page: builds the components, registers every
// program call, applies the start-up object and announces the page.
(function (vt) {
  'use strict';
  const util = vt.util, main = vt.main;
  const kf = window.kf;

  main.session.init();
  main.receive.init();
  main.mixer.init();
  main.channels.init();
  main.media.init();
  main.midi.init();

  vt.controls.register_generic();
  kf.on('cpp2js_update_popup_list', (arg) => vt.popup.on_list('cpp2js_update_popup_list', arg));
  for (const m of [main.tabs, main.session, main.receive, main.channels, main.mixer, main.media, main.midi]) m.register(kf);

  const o = util.start_object();
  main.session.apply_start(o);
  main.mixer.apply_start(o);
  main.tabs.show('tr');

  util.post({ message_type: 'js2cpp_page_loaded' });
  document.documentElement.setAttribute('data-ready', '1');
  vt.layout.start(['tr_channels_list', 'rc_channels_list', 'mixer_strips', 'mixer_block', 'tr_tab', 'rc_tab',
    'tr_audio_block', 'rc_audio_recorder_block', 'tr_video_block', 'rc_video_mtcg_block', 'tr_mixer_strips', 'rc_mixer_strips']);
})(window.vt = window.vt || {});
