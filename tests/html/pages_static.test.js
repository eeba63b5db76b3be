// Every page of html/ as a file: the local-only policy, no inline script or
// style, no markup built from text, classic scripts in their order.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { source_dir } = require('./support.js');

const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'";
const html_dir = path.join(source_dir, 'html');
const pages = ['standalone.html', 'settings.html', 'login.html', 'recent.html', 'user_name.html', 'add_tr_channels.html',
  'asio_devices_scan.html', 'video_window.html'];

function scripts_under(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...scripts_under(p));
    else if (e.name.endsWith('.js')) out.push(p);
  }
  return out;
}

test('each page: the policy, local files that exist, the bridge first and the rest deferred, no inline code or style', () => {
  for (const page of pages) {
    const doc = new JSDOM(fs.readFileSync(path.join(html_dir, page), 'utf8')).window.document;
    const csp = doc.querySelector('meta[http-equiv="Content-Security-Policy"]');
    assert.ok(csp, page + ': no policy');
    assert.strictEqual(csp.getAttribute('content'), CSP, page);
    const scripts = Array.from(doc.querySelectorAll('script'));
    assert.ok(scripts.every((s) => s.getAttribute('src')), page + ': an inline script');
    assert.strictEqual(scripts[0].getAttribute('src'), 'js/bridge.js', page + ': the bridge comes first');
    assert.ok(!scripts[0].hasAttribute('defer'), page + ': the bridge runs at once');
    assert.ok(scripts.slice(1).every((s) => s.hasAttribute('defer') && s.getAttribute('type') === null), page + ': classic deferred scripts');
    for (const el of doc.querySelectorAll('script[src], link[href]')) {
      const ref = el.getAttribute('src') || el.getAttribute('href');
      assert.ok(!/^[a-z]+:/i.test(ref) && !ref.startsWith('/'), page + ': ' + ref + ' is not a file of html/');
      assert.ok(fs.existsSync(path.join(html_dir, ref)), page + ': ' + ref + ' is missing');
    }
    assert.strictEqual(doc.querySelectorAll('style, [style]').length, 0, page + ': inline style');
    const handlers = Array.from(doc.querySelectorAll('*')).filter((e) => Array.from(e.attributes).some((a) => a.name.startsWith('on')));
    assert.deepStrictEqual(handlers.map((e) => e.outerHTML.slice(0, 60)), [], page + ': inline handlers');
    const ids = Array.from(doc.querySelectorAll('[id]'), (e) => e.id);
    assert.deepStrictEqual(ids.filter((id, i) => ids.indexOf(id) !== i), [], page + ': repeated ids');
  }
});

test('the scripts build no markup from text and evaluate no text', () => {
  for (const file of scripts_under(path.join(html_dir, 'js'))) {
    const text = fs.readFileSync(file, 'utf8');
    for (const bad of [/\.innerHTML\s*=/, /\.outerHTML\s*=/, /insertAdjacentHTML/, /document\.write/, /\beval\(/, /new Function\(/,
      /setAttribute\(\s*['"]style['"]/]) {
      assert.ok(!bad.test(text), path.relative(source_dir, file) + ' uses ' + bad);
    }
  }
});
