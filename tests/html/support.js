// Opens a real page of html/ in jsdom with a recording program channel and
// a captured console, the way the program's web view shows it.
'use strict';
const path = require('node:path');
const { JSDOM, VirtualConsole } = require('jsdom');

const source_dir = process.env.VELTRANO_SOURCE_DIR || path.join(__dirname, '..', '..');

// opts: kf_cpp (undefined: the variable is not set at all), before(window)
// to stub what the page finds at start.
async function open_page(file, opts = {}) {
  const posted = [];
  const console_lines = [];
  const vc = new VirtualConsole();
  for (const level of ['log', 'info', 'warn', 'error']) vc.on(level, (...a) => console_lines.push(level + ': ' + a.join(' ')));
  vc.on('jsdomError', (e) => console_lines.push('jsdom: ' + (e && e.message)));
  const dom = await JSDOM.fromFile(path.join(source_dir, 'html', file), {
    runScripts: 'dangerously',
    resources: 'usable',
    pretendToBeVisual: true,
    virtualConsole: vc,
    beforeParse(w) {
      if ('kf_cpp' in opts) w.kf_cpp = opts.kf_cpp;
      w.webkit = { messageHandlers: { kf: { postMessage: (m) => posted.push(JSON.parse(m)) } } };
      if (opts.before) opts.before(w);
    },
  });
  const w = dom.window;
  if (w.document.readyState !== 'complete') await new Promise((resolve) => w.addEventListener('load', resolve));
  const page = {
    dom, window: w, document: w.document, posted, console_lines,
    $: (id) => w.document.getElementById(id),
    // A program call as the program makes it: an envelope through the bridge.
    call(fn, arg) { w.kf.receive(JSON.stringify({ message_type: 'kf_js2cpp_call', fn, arg })); },
    errors: () => Array.from(w.kf.errors(), String),
    warnings: () => console_lines.filter((l) => l.startsWith('warn:') || l.startsWith('error:')),
    take() { return posted.splice(0, posted.length); },
    of_type: (t) => posted.filter((m) => m.message_type === t),
    // Waits for n animation frames of the page.
    frames(n = 1) {
      return new Promise((resolve) => {
        const step = (k) => (k === 0 ? resolve() : w.requestAnimationFrame(() => step(k - 1)));
        step(n);
      });
    },
    click(el, init = {}) { el.dispatchEvent(new w.MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init))); },
    pointer(el, type, init = {}) {
      el.dispatchEvent(new w.MouseEvent(type, Object.assign({ bubbles: true, cancelable: true, button: 0 }, init)));
    },
    key(el, key, init = {}, type = 'keydown') {
      el.dispatchEvent(new w.KeyboardEvent(type, Object.assign({ key, bubbles: true, cancelable: true }, init)));
    },
    close() { w.close(); },
  };
  return page;
}

// A text of the given size, and one with markup that must stay text.
const long_text = 'x'.repeat(100 * 1024);
const markup = '<img src=x onerror="window.__pwned=1">';

module.exports = { open_page, source_dir, long_text, markup };

// Calls fn with each bad argument: the page must not change, keep no error,
// only warn (once per key: the same call again adds nothing) and post nothing.
function expect_unchanged(assert, p, fn, args) {
  const snapshot = () => p.document.body.outerHTML + JSON.stringify(Array.from(p.document.querySelectorAll('input'), (i) => [i.value, i.checked]));
  p.take();
  for (const arg of args) {
    const before = snapshot();
    const lines = p.console_lines.length;
    p.call(fn, arg);
    assert.strictEqual(snapshot(), before, fn + ' changed the page with ' + JSON.stringify(arg).slice(0, 100));
    const added = p.console_lines.slice(lines);
    assert.ok(added.every((l) => l.startsWith('warn: ' + fn)), fn + ': ' + added.join(' / '));
    p.call(fn, arg);
    assert.strictEqual(p.console_lines.length, lines + added.length, fn + ': one warning per key');
  }
  assert.deepStrictEqual(p.errors(), []);
  assert.deepStrictEqual(p.take(), []);
}
const generic_bad = [null, [], {}, 'text', 5];

// Opens a popup and clicks the entry with that text.
function choose(assert, p, id, text) {
  p.click(p.$(id));
  const opt = Array.from(p.document.querySelectorAll('#vt_listbox [role="option"]')).find((o) => o.textContent === text);
  assert.ok(opt, id + ': entry ' + text);
  p.click(opt);
}

module.exports.expect_unchanged = expect_unchanged;
module.exports.generic_bad = generic_bad;
module.exports.choose = choose;
