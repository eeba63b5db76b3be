// html/js/bridge.js in a jsdom page: posting, the call envelope, handler
// registration and the console reports.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM, VirtualConsole } = require('jsdom');

const source_dir = process.env.VELTRANO_SOURCE_DIR || path.join(__dirname, '..', '..');
const bridge_source = fs.readFileSync(path.join(source_dir, 'html', 'js', 'bridge.js'), 'utf8');

// A page with the bridge loaded, a recording program channel (unless
// `channel` is false) and a captured console.
function page({ channel = true } = {}) {
  const console_lines = [];
  const vc = new VirtualConsole();
  for (const level of ['log', 'warn', 'error']) vc.on(level, (text) => console_lines.push(level + ': ' + text));
  const dom = new JSDOM('<!doctype html><html><body></body></html>', { runScripts: 'outside-only', virtualConsole: vc });
  const posted = [];
  if (channel) dom.window.webkit = { messageHandlers: { kf: { postMessage: (m) => posted.push(m) } } };
  dom.window.eval(bridge_source);
  return { kf: dom.window.kf, window: dom.window, posted, console_lines };
}

const envelope = (fn, arg) => JSON.stringify({ message_type: 'kf_js2cpp_call', fn, arg });

test('post sends the message as one JSON text', () => {
  const p = page();
  assert.strictEqual(p.kf.post({ message_type: 'js2cpp_x', value: 1, text: 'é "q"' }), true);
  assert.deepStrictEqual(p.posted, ['{"message_type":"js2cpp_x","value":1,"text":"é \\"q\\""}']);
  for (const bad of [null, 'text', 7, [1, 2]]) assert.strictEqual(p.kf.post(bad), false);
  assert.strictEqual(p.posted.length, 1);
});

test('post outside the program reports once and sends nothing', () => {
  const p = page({ channel: false });
  assert.strictEqual(p.kf.post({ message_type: 'a' }), false);
  assert.strictEqual(p.kf.post({ message_type: 'b' }), false);
  assert.deepStrictEqual(p.console_lines, ['warn: kf.post: no program to post to']);
});

test('receive calls the registered function with the argument and the envelope text', () => {
  const p = page();
  const calls = [];
  p.kf.on('cpp2js_x', (arg, text) => calls.push([arg, text]));
  const text = '{"message_type":"kf_js2cpp_call","fn":"cpp2js_x","arg":{"a":1}}';
  p.kf.receive(text);
  p.kf.receive(envelope('cpp2js_x', null));
  assert.strictEqual(calls.length, 2);
  assert.strictEqual(JSON.stringify(calls[0][0]), '{"a":1}');  // an object of the page's realm
  assert.strictEqual(calls[0][1], text);
  assert.strictEqual(calls[1][0], null);
});

test('a later registration replaces, off and an empty function unregister', () => {
  const p = page();
  const seen = [];
  p.kf.on('f', () => seen.push('first'));
  p.kf.on('f', () => seen.push('second'));
  p.kf.receive(envelope('f', 0));
  p.kf.off('f');
  p.kf.receive(envelope('f', 0));
  p.kf.on('g', () => seen.push('g'));
  p.kf.on('g', null);
  p.kf.receive(envelope('g', 0));
  assert.deepStrictEqual(seen, ['second']);
});

test('an unknown function name is reported on the console once per name', () => {
  const p = page();
  p.kf.receive(envelope('cpp2js_missing', 1));
  p.kf.receive(envelope('cpp2js_missing', 2));
  p.kf.receive(envelope('cpp2js_other', 3));
  assert.deepStrictEqual(p.console_lines, [
    'warn: kf.receive: no page function cpp2js_missing',
    'warn: kf.receive: no page function cpp2js_other',
  ]);
});

test('bad envelopes and failing page functions are reported, never thrown', () => {
  const p = page();
  p.kf.on('boom', () => { throw new Error('wrong field'); });
  const cases = ['not json', '[1]', '{"message_type":"other","fn":"boom"}', '{"message_type":"kf_js2cpp_call","fn":3}',
                 envelope('boom', {})];
  for (const c of cases) assert.doesNotThrow(() => p.kf.receive(c));
  assert.deepStrictEqual(p.console_lines, [
    'error: kf.receive: the envelope is not JSON',
    'error: kf.receive: not a call envelope',
    'error: kf.receive: not a call envelope',
    'error: kf.receive: not a call envelope',
    'error: kf.receive: boom failed: Error: wrong field',
  ]);
});

test('a function name with quotes arrives whole', () => {
  const p = page();
  const name = 'cpp2js_"x\\y';
  let got = null;
  p.kf.on(name, (arg) => { got = arg; });
  p.kf.receive(JSON.stringify({ message_type: 'kf_js2cpp_call', fn: name, arg: [1, 'two'] }));
  assert.strictEqual(JSON.stringify(got), '[1,"two"]');
});
