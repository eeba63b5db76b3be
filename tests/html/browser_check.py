#!/usr/bin/python3
"""The pages in WebKitGTK itself, through its WebDriver and MiniBrowser.

For every page at its window size: every script loaded and ran, no error
was kept, every contract id exists once, nothing scrolls and nothing comes
from outside file://. The main page, on both tabs after the start-up burst:
rows and strips on the native pitches, the last native-area report agreeing
with the page, and real clicks posting the expected messages. Screenshots
are kept for review, never compared.

Needs an X display; without one it runs itself under xvfb-run. WebKitWebDriver
is started on loopback by Selenium and stopped at the end.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

MINIBROWSER_DIRS = ['/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1', '/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1',
                    '/usr/libexec/webkit2gtk-4.1']

# The page's posts are recorded in place of the program's channel.
RECORDER = """
Object.defineProperty(window, 'webkit', {configurable: true, value: {messageHandlers: {kf: {
  postMessage: (m) => window.__posted.push(JSON.parse(m))}}}});
window.__posted = [];
"""
FRAMES = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
"""


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def start_driver():
    from selenium import webdriver
    o = webdriver.WebKitGTKOptions()
    for d in MINIBROWSER_DIRS:
        if os.path.exists(os.path.join(d, 'MiniBrowser')):
            o.binary_location = os.path.join(d, 'MiniBrowser')
            break
    else:
        raise Failure('no MiniBrowser')
    o.add_argument('--automation')
    return webdriver.WebKitGTK(executable_path='WebKitWebDriver', options=o)


HARNESS_DIR = None


def open_page(d, source, page, width, height):
    from selenium.webdriver.support.ui import WebDriverWait
    d.switch_to.default_content()
    d.get('file://' + os.path.join(source, 'html', page))
    # The window holds the page at its size plus the browser's toolbar.
    extra = d.execute_script('return window.outerHeight - window.innerHeight')
    d.set_window_size(width, height + extra)
    if d.execute_script('return innerWidth') != width:
        # Narrower than the browser's own toolbar allows: the page goes in a
        # frame of exactly its size, where it sees that size as its window.
        harness = os.path.join(HARNESS_DIR, 'frame_' + page)
        with open(harness, 'w') as f:
            f.write('<!doctype html><html><body style="margin:0;background:#000">'
                    '<iframe id="page" src="file://%s" style="border:0;width:%dpx;height:%dpx;display:block"></iframe></body></html>'
                    % (os.path.join(source, 'html', page), width, height))
        d.set_window_size(max(width, 600), height + extra + 40)
        d.get('file://' + harness)
        d.switch_to.frame(d.find_element('id', 'page'))
    try:
        WebDriverWait(d, 5).until(lambda x: x.execute_script(
            "return document.documentElement.getAttribute('data-ready') === '1'"))
    except Exception:
        raise Failure(page + ': not ready within 5 s')
    inner = d.execute_script('return [innerWidth, innerHeight]')
    check(inner == [width, height], page + ': window %r, wanted %r' % (inner, [width, height]))
    d.execute_script(RECORDER)


def common_checks(d, page, ids):
    errors = d.execute_script('return kf.errors()')
    check(errors == [], page + ': errors ' + repr(errors))
    counts = d.execute_script(
        "return arguments[0].map((id) => document.querySelectorAll('[id=\"' + id + '\"]').length)", ids)
    missing = [i for i, n in zip(ids, counts) if n != 1]
    check(not missing, page + ': ids not there exactly once: ' + repr(missing))
    sizes = d.execute_script('const e = document.scrollingElement; return [e.scrollWidth, e.scrollHeight, innerWidth, innerHeight]')
    check(sizes[0] <= sizes[2] and sizes[1] <= sizes[3], page + ': the page scrolls: ' + repr(sizes))
    outside = d.execute_script(
        "return performance.getEntriesByType('resource').map((r) => r.name).filter((n) => !n.startsWith('file://'))")
    check(outside == [], page + ': resources outside file://: ' + repr(outside))


def frames(d):
    d.execute_async_script(FRAMES)


def posted(d, kind=None):
    msgs = d.execute_script('const m = window.__posted; window.__posted = []; return m;')
    return [m for m in msgs if kind is None or m['message_type'] == kind]


def rects(d, ids):
    return d.execute_script("""return arguments[0].map((id) => { const e = document.getElementById(id);
      if (!e) return null; const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })""", ids)


def main_page_tab(d, tab, burst, shots):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    d.execute_script("for (const [fn, arg] of arguments[0]) kf.receive(JSON.stringify({message_type: 'kf_js2cpp_call', fn, arg}));",
                     burst + [['cpp2js_activate_%s_tab' % ('transmitter' if tab == 'tr' else 'receiver'), None]])
    frames(d)
    check(d.execute_script('return kf.errors()') == [], tab + ': errors after the burst')
    # The report follows within a frame or two; a slow machine gets longer.
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        WebDriverWait(d, 10).until(lambda x: x.execute_script(
            "return window.__posted.some((m) => m.message_type === 'js2cpp_meter_location')"))
    except Exception:
        pass
    frames(d)
    reports = posted(d, 'js2cpp_meter_location')
    check(reports, tab + ': no native-area report after the burst')
    r = reports[-1]
    check(len(r) == 32, tab + ': report keys %d' % (len(r) - 1))
    n = 8 if tab == 'tr' else 6
    rows = d.execute_script("""return Array.from(document.querySelectorAll('#%s_channels_list > .channel-row'), (row) => {
      const a = row.getBoundingClientRect(), m = row.querySelector('.meter').getBoundingClientRect();
      return [a.top, a.height, m.left, m.width, row.querySelector('.meter').childElementCount]; })""" % tab)
    check(len(rows) == n, tab + ': %d rows' % len(rows))
    for k, (top, height, mleft, mwidth, kids) in enumerate(rows):
        check(abs(height - 34) < 0.01, tab + ': row %d is %.2f px' % (k, height))
        check(abs(top - rows[0][0] - 34 * k) < 0.01, tab + ': row %d at %.2f' % (k, top - rows[0][0]))
        check(round(top) == r[tab + '_streaming_channel_top'] - r[tab + '_streaming_channels_offset'] + 34 * k,
              tab + ': report puts bar %d at %d, row top + 11 is %d' % (
                  k, r[tab + '_streaming_channel_top'] - r[tab + '_streaming_channels_offset'] + 11 + 34 * k, round(top) + 11))
        check(round(mleft) == r[tab + '_streaming_channel_left'] and round(mwidth) == 280 and kids == 0,
              tab + ': meter column of row %d at %d (report %d)' % (k, mleft, r[tab + '_streaming_channel_left']))
    other = 'rc' if tab == 'tr' else 'tr'
    check(r[other + '_streaming_channel_left'] == 0 and r[other + '_video_view_width'] == 0, tab + ': the hidden tab reports zeros')
    strips = d.execute_script("""return Array.from(document.querySelectorAll('#mixer_strips .strip'), (s) => s.getBoundingClientRect().left)""")
    check(len(strips) == 14, 'strips %d' % len(strips))
    scroller = rects(d, ['mixer_strips', 'tr_mixer_strips', 'rc_mixer_strips', 'mixer_master_strip',
                         'listenback_mixer_channel_and_label_block', 'talkback_meter_lane', 'listenback_meter_lane'])
    check(round(scroller[0][0]) == 10, 'mixer scroller at x %.1f' % scroller[0][0])
    for k in range(8):
        check(abs(strips[k] - strips[0] - 74 * k) < 0.01, 'tr strip %d at %.2f' % (k, strips[k] - strips[0]))
    for k in range(6):
        check(abs(strips[8 + k] - strips[8] - 74 * k) < 0.01, 'rc strip %d at %.2f' % (k, strips[8 + k] - strips[8]))
    check(r['tr_mixer_channel_left'] == round(scroller[1][0]) and r['rc_mixer_channel_left'] == round(scroller[2][0]),
          'mixer group lefts %d %d' % (r['tr_mixer_channel_left'], r['rc_mixer_channel_left']))
    check(r['tr_mixer_channel_top'] == round(scroller[1][1]) + 44, 'mixer top')
    check(r['output_channel_left'] == round(scroller[3][0]) and r['listenback_channel_left'] == round(scroller[4][0]), 'bus strips')
    check(round(scroller[5][2]) == 100 and round(scroller[6][2]) == 102 and round(scroller[6][0] - scroller[5][0]) == 172,
          'talk lanes %r %r' % (scroller[5], scroller[6]))
    check(r['talkback_location_left'] == round(scroller[5][0]) and r['listenback_location_left'] == round(scroller[6][0]), 'lanes reported')
    video = rects(d, [tab + '_video_view', tab + '_audio_file_waveform'])
    check([r[tab + '_video_view_' + k] for k in ('left', 'top', 'width', 'height')] == [round(v) for v in video[0]],
          tab + ': video area %r' % video[0])
    check(r[tab + '_video_view_width'] > 0, tab + ': the video area shows wholly at this size')
    check(r[tab + '_audio_file_waveform']['width'] > 0, tab + ': the waveform shows wholly at this size')
    d.save_screenshot(os.path.join(shots, 'main_%s.png' % tab))

    # Real clicks.
    posted(d)
    d.find_element('id', tab + '_streaming_channel_mute_button_0').click()
    ActionChains(d).key_down(Keys.CONTROL).click(d.find_element('id', tab + '_mixer_channel_solo_button_1')).key_up(Keys.CONTROL).perform()
    d.find_element('id', tab + '_streaming_channel_popup_2').click()
    frames(d)
    entry = 'Input 8' if tab == 'tr' else 'Output 3'
    options = [o for o in d.find_elements('css selector', '#vt_listbox [role="option"]') if o.get_attribute('textContent') == entry]
    check(options, tab + ': list box shows ' + entry)
    box = rects(d, ['vt_listbox'])[0]
    check(box[0] + box[2] <= r[tab + '_streaming_channel_left'] or box[1] >= r[tab + '_streaming_channel_top'] - 8 + r[tab + '_streaming_channels_height'],
          tab + ': the list box covers the meter column: %r' % box)
    options[0].click()
    frames(d)
    got = [m for m in posted(d) if m['message_type'] != 'js2cpp_meter_location']
    want = [
        {'message_type': 'js2cpp_on_click', 'control_id': tab + '_streaming_channel_mute_button', 'index': 0, 'value': True},
        {'message_type': 'js2cpp_on_click', 'control_id': tab + '_mixer_channel_solo_button', 'index': 1, 'value': True, 'multy_solo': True},
        {'message_type': 'js2cpp_on_popup', 'control_id': tab + '_streaming_channel_popup', 'index': 2, 'value': '7' if tab == 'tr' else '2'},
    ]
    check(got == want, tab + ': clicks posted %r' % got)
    if tab == 'rc':
        receive_texts(d, shots, burst)


def call(d, fn, arg):
    d.execute_script("kf.receive(JSON.stringify({message_type: 'kf_js2cpp_call', fn: arguments[0], arg: arguments[1]}));", fn, arg)


# Whether the element's text shows whole: [id, shown whole, height].
CUT = """return arguments[0].map((sel) => { const e = document.querySelector(sel);
  if (!e) return [sel, null, 0]; return [sel, e.scrollWidth <= e.clientWidth + 0.5, e.getBoundingClientRect().height]; })"""


def receive_texts(d, shots, burst):
    """The receive tab's texts at their real lengths: a session's lines, the bus outputs, the recorder's file, the hints."""
    call(d, 'cpp2js_change_textContent', {'control_id': 'rc_stream_label_time_101', 'label': '01:02:03.456'})
    call(d, 'cpp2js_change_scrollable_textContent', {'container_id': 'rc_audio_recorder_block', 'control_id': 'rc_audio_file_name',
         'label': '/home/ann/Veltrano Recordings/Mix A/2026-12-14 20-15-07 Mix A.wav'})
    frames(d)
    whole = d.execute_script(CUT, ['#rc_session_101 .codec', '#rc_stream_status_latency_101', '#rc_stream_label_time_101',
                                   '#mixer_channel_display_text_master', '#mixer_channel_display_text_listenback'])
    for sel, ok, height in whole:
        check(ok, "receive tab: %s is cut (%r)" % (sel, d.execute_script("const e = document.querySelector(arguments[0]); return [e.scrollWidth, e.clientWidth, getComputedStyle(e).fontStretch, e.textContent]", sel)))
    lines = d.execute_script("return Array.from(document.querySelectorAll('#rc_session_101 > .row:not(.info)'), (r) => r.getBoundingClientRect().height)")
    check(lines and max(lines) <= 24.5, 'receive tab: a session line wraps: %r' % lines)
    # A status is a sentence (session 102: "Inactive Link. No stream on this
    # link ..."): it wraps inside its block and shows whole.
    status = d.execute_script("""const e = document.querySelector('#rc_session_102 .info-left'); const b = document.getElementById('rc_session_102');
      return [e.scrollWidth <= e.clientWidth + 0.5, e.scrollHeight <= e.clientHeight + 0.5, e.getBoundingClientRect().right <= b.getBoundingClientRect().right + 0.5,
              e.getBoundingClientRect().bottom <= b.getBoundingClientRect().bottom + 0.5]""")
    check(all(status), 'receive tab: the session status is cut: %r' % status)
    d.save_screenshot(os.path.join(shots, 'main_rc_session_status.png'))
    # The recorder's path is cut at its start with a mark: "…" and the end
    # of the path, the file's name ending at the box's right edge, inside it.
    name, box = rects(d, ['rc_audio_file_name', 'rc_audio_file_name_box'])
    text, title = d.execute_script("const e = document.getElementById('rc_audio_file_name'); return [e.textContent, e.title]")
    check(name[0] >= box[0] - 0.5 and abs(name[0] + name[2] - box[0] - box[2]) < 1 and
          text.startswith('\u2026') and text.endswith('Mix A.wav') and title.endswith(text[1:]),
          'receive tab: the recorder path is not cut at its start: %r %r in %r' % (text, name, box))
    # A first start's master output "None" while sessions play and no row has an output of its own: the hint shows
    # and the native report follows the list down.
    top = d.execute_script("return document.getElementById('rc_channels_list').getBoundingClientRect().top")
    check(d.execute_script("return document.getElementById('rc_master_hint').hidden"), 'receive tab: master hint with an output')
    rows = next(arg for fn, arg in burst if fn == 'cpp2js_update_rc_channels_list')
    call(d, 'cpp2js_update_rc_channels_list_outputs', dict(rows, channels_list=[
        dict(r, assigned_output=-1, actual_output=-1) for r in rows['channels_list']]))
    frames(d)
    check(d.execute_script("return document.getElementById('rc_master_hint').hidden"), 'receive tab: master hint with an output')
    posted(d)
    call(d, 'cpp2js_change_value', {'control_id': 'mixer_channel_popup_master', 'value': '-1'})
    frames(d)
    frames(d)
    shown = d.execute_script("""const h = document.getElementById('rc_master_hint'); const r = h.getBoundingClientRect();
      const l = document.getElementById('rc_channels_list'); return [h.hidden, r.height, l.getBoundingClientRect().top + l.clientTop]""")
    check(not shown[0] and shown[1] > 0 and shown[2] > top, 'receive tab: no master hint for "None": %r' % shown)
    reports = posted(d, 'js2cpp_meter_location')
    check(reports and reports[-1]['rc_streaming_channel_top'] == round(shown[2] + 8),
          'receive tab: the report did not follow the list down: %r, list at %r' % (reports[-1:] and reports[-1]['rc_streaming_channel_top'], shown[2]))
    d.save_screenshot(os.path.join(shots, 'main_rc_master_none.png'))
    call(d, 'cpp2js_change_value', {'control_id': 'mixer_channel_popup_master', 'value': '0'})
    # No session: the centre says how to join, and no lone count.
    call(d, 'cpp2js_update_rc_connected_sessions_list', {'connected_sessions_list': [], 'maximum_allowed_sessions_number': 4})
    call(d, 'cpp2js_update_rc_channels_list', {'channels_list': None, 'output_names_list': []})
    frames(d)
    empty = d.execute_script("""return [document.getElementById('rc_join_hint').getBoundingClientRect().height,
      document.getElementById('rc_channel_count').getBoundingClientRect().width, document.getElementById('rc_master_hint').hidden]""")
    check(empty[0] > 0 and empty[1] == 0 and empty[2], 'receive tab: no session, hint/count/master hint %r' % empty)
    d.save_screenshot(os.path.join(shots, 'main_rc_empty.png'))


def check_main(d, source, shots):
    contract = json.load(open(os.path.join(source, 'tests', 'html', 'fixtures', 'main_contract.json')))
    burst = json.load(open(os.path.join(source, 'tests', 'html', 'fixtures', 'main_burst.json')))
    open_page(d, source, 'standalone.html', 1360, 820)
    common_checks(d, 'standalone.html', contract['ids'])
    for tab in ('tr', 'rc'):
        main_page_tab(d, tab, burst, shots)
    common_checks(d, 'standalone.html after the burst', contract['ids'])


# After loading, program calls that give each page something to show.
DIALOG_CALLS = {
    'settings.html': [
        ['cpp2js_update_audio_devices_popup_list', {'popup_element_name': 'audio_inputs_popup', 'selected_element': 7, 'elements': [
            {'element_name': 'None', 'element_value': 0}, {'element_name': 'JACK: Studio interface', 'element_value': 7, 'disabled': False}]}],
        ['cpp2js_update_popup_list', {'popup_element_name': 'input_device_sample_rate_popup', 'selected_element': '48000.000000', 'elements': [
            {'element_name': '48.0 kHz', 'element_value': '48000.000000'}]}],
        ['cpp2js_bs_rate_changed', {'no_common_bs': True, 'update_popup_list': {'popup_element_name': 'buffer_size_popup', 'selected_element': 256,
            'elements': [{'element_name': '256 samples', 'element_value': 256}]},
            'problem_description': {'input_device': {'bs': 256}, 'output_device': {'bs': 512}}}],
        ['cpp2js_update_popup_list', {'popup_element_name': 'quality_popup', 'selected_element': '1', 'elements': [
            {'element_name': 'OPUS 64 Kbps', 'element_value': 0}, {'element_name': 'OPUS 128 Kbps', 'element_value': 1}]}],
        ['cpp2js_change_value', {'control_id': 'frame_rate', 'value': '1e+03'}],
        ['cpp2js_change_value', {'control_id': 'latency_popup', 'value': 0.5}],
        ['cpp2js_change_textContent', {'control_id': 'current_wallclock', 'label': '12:34:56'}],
    ],
    'recent.html': [['cpp2js_update_sessions_list', {'sessions_list': ['Mix A', 'Evening rehearsal', 'Stems B']}]],
    'asio_devices_scan.html': [['cpp2js_update_progress_bar', {'device_name': 'JACK: Studio interface', 'progress_val': 0.4}]],
    'video_window.html': [
        ['cpp2js_video_player_state', {'prefix': '', 'video_rewind_button': {'disabled': False}, 'video_play_pause_button': {'is_pause': True, 'disabled': False},
            'video_sync_on_button': {'is_on': True, 'disabled': False}, 'close_video_file_button': {'disabled': False}, 'sync_to': {'sess_name': 'Mix A'},
            'video_source': {'source_kind': 'vrsk_stream', 'source_sess_id': 101},
            'video_description': {'codec_name': 'h264', 'width': 1920, 'height': 1080, 'framerate': {'num': 25, 'den': 1}, 'nb_frames': 250}}],
        ['cpp2js_video_transport_state', {'prefix': '', 'is_playing': True, 'playback_pos_sec': 2.5}],
        ['cpp2js_rc_video_offset_changed', {'offset': 0}],
    ],
}


def check_dialogs(d, source, shots):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.support.ui import WebDriverWait
    pages = json.load(open(os.path.join(source, 'tests', 'html', 'fixtures', 'dialogs_contract.json')))
    for page, c in pages.items():
        open_page(d, source, page, c['size'][0], c['size'][1])
        d.execute_script("for (const [fn, arg] of arguments[0]) kf.receive(JSON.stringify({message_type: 'kf_js2cpp_call', fn, arg}));",
                         DIALOG_CALLS.get(page, []))
        frames(d)
        common_checks(d, page, c['ids'])
        check(d.execute_script('return kf.errors()') == [], page + ': errors after its calls')
        # Footer buttons and fields lie wholly inside the window.
        outside = d.execute_script("""return Array.from(document.querySelectorAll('button, input'))
          .filter((e) => e.offsetParent !== null).map((e) => [e.id || e.textContent, e.getBoundingClientRect().toJSON()])
          .filter(([, r]) => r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)""")
        check(outside == [], page + ': controls outside the window: %r' % outside)
        if page == 'login.html':
            # The window fits the page: the footer follows the last row with little air.
            gap = d.execute_script("""const rows = document.querySelector('.fields').lastElementChild.getBoundingClientRect();
              return document.querySelector('footer').getBoundingClientRect().top - rows.bottom""")
            check(0 <= gap <= 28, 'login: %.1f px empty above the footer' % gap)
        if page == 'settings.html':
            # Each row's controls start at one x, whatever its caption.
            xs = d.execute_script("""return ['audio_inputs_popup', 'audio_outputs_popup', 'buffer_size_popup', 'quality_popup', 'frame_rate']
              .map((id) => Math.round(document.getElementById(id).getBoundingClientRect().left))""")
            check(len(set(xs)) == 1, 'settings: rows start at %r' % xs)
        shot = os.path.join(shots, page.replace('.html', '.png'))
        if d.execute_script('return window !== window.top'):
            # The frame sits at the harness's top left: the window's picture, cut to it.
            d.switch_to.default_content()
            d.save_screenshot(shot)
            d.switch_to.frame(d.find_element('id', 'page'))
            subprocess.call(['convert', shot, '-crop', '%dx%d+0+0' % tuple(c['size']), '+repage', shot])
        else:
            d.save_screenshot(shot)
        if page == 'video_window.html':
            d.execute_script('vt.video_window.hide_after_ms = 300; document.activeElement.blur(); vt.video_window.arm();')
            try:
                WebDriverWait(d, 10).until(lambda x: x.execute_script("return document.getElementById('vw_panel').classList.contains('autohidden')"))
            except Exception:
                raise Failure('video window: the panel did not hide')
            # A long delay now, so the panel cannot hide again before it is looked at.
            d.execute_script('vt.video_window.hide_after_ms = 600000;')
            ActionChains(d).move_to_element_with_offset(d.find_element('id', 'picture'), 20, 20).move_by_offset(30, 10).perform()
            check(not d.execute_script("return document.getElementById('vw_panel').classList.contains('autohidden')"),
                  'video window: the panel does not show on pointer movement')


def bench(d, source):
    """128 transmit channels and their strips, then their labels: from the call to the next report."""
    open_page(d, source, 'standalone.html', 1360, 820)
    burst = json.load(open(os.path.join(source, 'tests', 'html', 'fixtures', 'main_burst.json')))
    record = burst[3][1]['channels_list'][0]
    inputs = burst[3][1]['input_names_list']
    chans = []
    for i in range(128):
        c = dict(record)
        c['channel_label'] = 'Channel %d' % (i + 1)
        c['assigned_input'] = c['actual_input'] = i % 8
        chans.append(c)
    # Each run: no channels, then 128 (every row and strip made), then 128
    # again with new labels (rows and strips refilled in place); timed from
    # the calls to the report that follows them, or to the next frame.
    figures = d.execute_async_script("""
      const [chans, inputs, runs] = arguments;
      const done = arguments[arguments.length - 1];
      const made = [], refilled = [];
      const call = (fn, arg) => kf.receive(JSON.stringify({message_type: 'kf_js2cpp_call', fn, arg}));
      let step = 1, run = 0, t0 = 0;   // the page starts with no channels
      function set(list) {
        t0 = performance.now();
        call('cpp2js_update_tr_channels_list', {channels_list: list, input_names_list: inputs});
        call('cpp2js_update_channel_labels', {tab_prefix: 'tr', channel_labels_list: list ? list.map((c) => c.channel_label) : null});
      }
      function next() {
        if (step === 0) set(null);
        else if (step === 1) set(chans);
        else {
          // Nothing moves: no report is due, so this one runs to the frame after.
          set(chans.map((c) => Object.assign({}, c, {channel_label: c.channel_label + ' (' + run + ')'})));
          requestAnimationFrame(() => requestAnimationFrame(() => {
            refilled.push(performance.now() - t0);
            step = 0; run++;   // back to no channels: the receive strips move back, a report follows
            if (run < runs) setTimeout(next, 50); else done([made, refilled]);
          }));
        }
      }
      window.webkit.messageHandlers.kf.postMessage = (m) => {
        if (JSON.parse(m).message_type !== 'js2cpp_meter_location') return;
        if (step === 2) return;
        if (step === 1) made.push(performance.now() - t0);
        step++;
        if (run < runs) setTimeout(next, 50);
      };
      next();
    """, chans, inputs, 10)
    for name, f in zip(('made', 'refilled'), figures):
        f.sort()
        print('bench: 128 channels %s, calls to next report: median %.1f ms, min %.1f, max %.1f (%d runs)' % (
            name, f[len(f) // 2], f[0], f[-1], len(f)))
    # The report rate while a fader is dragged.
    rate = d.execute_async_script("""
      const done = arguments[arguments.length - 1];
      const posts = [];
      window.webkit.messageHandlers.kf.postMessage = (m) => posts.push([JSON.parse(m).message_type, performance.now()]);
      const f = document.getElementById('tr_mixer_channel_volume_0');
      const r = f.getBoundingClientRect();
      const ev = (t, y) => new PointerEvent(t, {bubbles: true, clientX: r.left + 5, clientY: y, pointerId: 1, button: 0, isPrimary: true});
      f.dispatchEvent(ev('pointerdown', 300));
      let y = 300, n = 0, frames = 0;
      const t0 = performance.now();
      const timer = setInterval(() => { window.dispatchEvent(ev('pointermove', y -= 0.2)); n++; }, 2);
      function frame() { frames++; if (performance.now() - t0 < 1000) requestAnimationFrame(frame); else {
        clearInterval(timer); window.dispatchEvent(ev('pointerup', y)); done([n, frames, posts.filter((p) => p[0] === 'js2cpp_on_canvas').length]); } }
      requestAnimationFrame(frame);
    """)
    print('bench: fader drag for 1 s: %d pointer moves, %d frames, %d volume messages' % tuple(rate))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--source', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
    ap.add_argument('--out', default='screenshots')
    ap.add_argument('--bench', action='store_true', help='measure instead of checking')
    args = ap.parse_args()
    if not os.environ.get('DISPLAY'):
        xvfb = shutil.which('xvfb-run')
        if not xvfb:
            print('browser_check: no display and no xvfb-run')
            return 1
        return subprocess.call([xvfb, '-a', '-s', '-screen 0 1920x1080x24 -noreset', sys.executable] + sys.argv)
    source = os.path.abspath(args.source)
    os.makedirs(args.out, exist_ok=True)
    global HARNESS_DIR
    HARNESS_DIR = os.path.abspath(args.out)
    d = start_driver()
    failures = []
    try:
        if args.bench:
            bench(d, source)
            return 0
        for name, fn in [('main page', check_main), ('dialog pages', check_dialogs)]:
            try:
                fn(d, source, args.out)
                print('browser_check: %s ok' % name)
            except Failure as e:
                failures.append('%s: %s' % (name, e))
                print('browser_check: FAILED %s: %s' % (name, e))
    finally:
        d.quit()
    print('browser_check: screenshots in ' + os.path.abspath(args.out))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
