// The device-scan page in jsdom.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { open_page, expect_unchanged, generic_bad } = require('./support.js');

test('announces itself at once and shows the device with its progress, clamped', async () => {
  const p = await open_page('asio_devices_scan.html', {});
  assert.deepStrictEqual(p.take(), [{ message_type: 'js2cpp_page_loaded' }]);
  for (const [v, want] of [[0.4, '40'], [-1, '0'], [7, '100'], [1, '100'], [0, '0']]) {
    p.call('cpp2js_update_progress_bar', { device_name: 'JACK: Studio', progress_val: v });
    assert.strictEqual(p.$('scan_progress').getAttribute('aria-valuenow'), want, String(v));
    assert.strictEqual(p.$('scan_progress').firstElementChild.style.getPropertyValue('width'), want + '%');
  }
  assert.strictEqual(p.$('scan_device_name').textContent, 'JACK: Studio');
  expect_unchanged(assert, p, 'cpp2js_update_progress_bar', generic_bad.concat([{ device_name: 'x', progress_val: '0.5' },
    { device_name: 3, progress_val: 0.5 }, { device_name: 'x', progress_val: null }]));
  p.close();
});
