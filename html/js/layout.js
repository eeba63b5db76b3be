// The native-area report: where the program's meters, waveforms and video
// pictures go. The page leaves those areas empty and tells the program
// after the first layout and whenever they move, at most once per frame.
(function (vt) {
  'use strict';
  const util = vt.util;
  const layout = {};
  const $ = (id) => document.getElementById(id);
  const METER_COL = 280, M = 44;
  let started = false, scheduled = false, last = null;
  layout.sent = 0;

  // Shown: connected, no ancestor hidden or folded.
  function shown(el) {
    for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
      if (e.hidden || e.classList.contains('invisible')) return false;
    }
    return !!el && el.isConnected;
  }
  function box(el) {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  }
  // Wholly inside the visible box of every scrolling ancestor.
  function unclipped(el) {
    const r = box(el);
    for (let e = el.parentElement; e && e !== document.body; e = e.parentElement) {
      if (e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1) {
        const c = box(e);
        if (r.left < c.left - 0.5 || r.top < c.top - 0.5 || r.left + r.width > c.left + c.width + 0.5 ||
            r.top + r.height > c.top + c.height + 0.5) return false;
      }
    }
    return true;
  }
  const round = Math.round;

  function list_keys(p, out) {
    const list = $(p + '_channels_list');
    const keys = [p + '_streaming_channel_left', p + '_streaming_channel_top', p + '_streaming_channels_offset', p + '_streaming_channels_height'];
    if (!list || !shown(list)) { for (const k of keys) out[k] = 0; return; }
    const r = box(list);
    out[keys[0]] = round(r.left + list.clientLeft + list.clientWidth - METER_COL);
    out[keys[1]] = round(r.top + list.clientTop + 8);
    out[keys[2]] = round(list.scrollTop + 8);
    out[keys[3]] = round(list.clientHeight);
  }

  function video_keys(p, out) {
    const v = $(p + '_video_view');
    const ok = v && shown(v) && !vt.popup.covered.has(p + '_video_view') && unclipped(v);
    const r = ok ? box(v) : { left: 0, top: 0, width: 0, height: 0 };
    out[p + '_video_view_left'] = round(r.left);
    out[p + '_video_view_top'] = round(r.top);
    out[p + '_video_view_width'] = round(r.width);
    out[p + '_video_view_height'] = round(r.height);
  }

  function waveform(id) {
    const w = $(id);
    if (!w || !shown(w) || vt.popup.covered.has(id) || !unclipped(w)) return { left: 0, top: 0, width: 0, height: 16 };
    const r = box(w);
    return { left: round(r.left), top: round(r.top), width: round(r.width), height: round(r.height) };
  }

  layout.compute = function () {
    const out = {};
    list_keys('tr', out);
    list_keys('rc', out);
    const talk = $('talkback_meter_lane'), listen = $('listenback_meter_lane');
    const tr = talk ? box(talk) : { left: 0, top: 0 };
    out.talkback_location_left = round(tr.left);
    out.talkback_location_top = round(tr.top);
    out.listenback_location_left = round(listen ? box(listen).left : 0);
    const block = $('mixer_block'), scroller = $('mixer_strips');
    const open = block && scroller && shown(block);
    out.mixer_channels_width = open ? round(scroller.clientWidth) : 0;
    out.mixer_channels_offset = open ? round(scroller.scrollLeft) : 0;
    for (const p of ['tr', 'rc']) {
      const g = $(p + '_mixer_strips');
      const r = open && g ? box(g) : null;
      out[p + '_mixer_channel_left'] = r ? round(r.left + scroller.scrollLeft) : 0;
      out[p + '_mixer_channel_top'] = r ? round(r.top + M) : 0;
    }
    for (const [key, id] of [['output_channel', 'mixer_master_strip'], ['listenback_channel', 'listenback_mixer_channel_and_label_block']]) {
      const s = $(id);
      const r = open && s && shown(s) ? box(s) : null;
      out[key + '_left'] = r ? round(r.left) : 0;
      out[key + '_top'] = r ? round(r.top + M) : 0;
    }
    video_keys('tr', out);
    video_keys('rc', out);
    out.tr_audio_file_waveform = waveform('tr_audio_file_waveform');
    out.rc_audio_file_waveform = waveform('rc_audio_file_waveform');
    return out;
  };

  // The native areas of the current layout, for the list box to avoid.
  layout.native_rects = function () {
    const rects = [];
    const o = layout.compute();
    for (const p of ['tr', 'rc']) {
      if (o[p + '_streaming_channel_left'] > 0) {
        rects.push({ name: p + '_meters', left: o[p + '_streaming_channel_left'], top: o[p + '_streaming_channel_top'] - 8,
          width: METER_COL, height: o[p + '_streaming_channels_height'] });
      }
      if (o[p + '_video_view_width'] > 0) {
        rects.push({ name: p + '_video_view', hideable: true, left: o[p + '_video_view_left'], top: o[p + '_video_view_top'],
          width: o[p + '_video_view_width'], height: o[p + '_video_view_height'] });
      }
      const w = o[p + '_audio_file_waveform'];
      if (w.width > 0) rects.push(Object.assign({ name: p + '_audio_file_waveform', hideable: true }, w));
    }
    if (o.mixer_channels_width > 0) {
      const s = box($('mixer_strips'));
      rects.push({ name: 'mixer', left: s.left, top: s.top + M, width: window.innerWidth - s.left, height: 140 });
    }
    const t = $('talkback_meter_lane');
    if (t) rects.push({ name: 'talk', left: o.talkback_location_left, top: o.talkback_location_top, width: 2 * (o.listenback_location_left - o.talkback_location_left), height: 4 });
    return rects;
  };

  layout.report = function () {
    scheduled = false;
    const o = layout.compute();
    const text = JSON.stringify(o);
    if (text === last) return;
    last = text;
    layout.sent++;
    util.post(Object.assign({ message_type: 'js2cpp_meter_location' }, o));
  };

  // Asks for a report on the next animation frame (one per frame at most).
  layout.schedule = function () {
    if (!started || scheduled) return;
    scheduled = true;
    util.frame(layout.report);
  };

  // The first report waits for the fonts and two frames, so the lanes are
  // where they stay; then every change that can move an area asks for one.
  layout.start = function (observed_ids) {
    const fonts = document.fonts && document.fonts.ready ? document.fonts.ready : Promise.resolve();
    fonts.catch(() => {}).then(() => util.frame(() => util.frame(() => {
      started = true;
      layout.report();
    })));
    window.addEventListener('resize', layout.schedule);
    document.addEventListener('scroll', layout.schedule, true);
    if (typeof window.ResizeObserver === 'function') {
      const ro = new window.ResizeObserver(() => layout.schedule());
      for (const id of observed_ids) { const e = $(id); if (e) ro.observe(e); }
    }
  };

  vt.layout = layout;
})(window.vt = window.vt || {});
