// The page bridge: the one road between a page and the program.
//
// Page to program: kf.post(message) sends a JSON object whose
// "message_type" names a handler of the program.
// Program to page: the program calls kf.receive(envelope_text) with
//   {"message_type":"kf_js2cpp_call","fn":"<name>","arg":<argument>}
// and the bridge calls the function the page registered under that name with
// the argument (and the envelope's text). A name nobody registered is
// reported on the page's console once.
//
// The program installs the global kf_cpp (the page's initial state) before
// this script runs.
(function (root) {
  'use strict';

  function make_bridge(win) {
    const handlers = new Map();
    const reported = new Set();
    const console_ = (win && win.console) || console;

    function report_once(key, text) {
      if (reported.has(key)) return;
      reported.add(key);
      console_.warn(text);
    }

    return {
      // Sends one message to the program. False when the page does not run
      // inside the program (no channel) or the message is no object.
      post(message) {
        if (message === null || typeof message !== 'object' || Array.isArray(message)) {
          console_.error('kf.post: a message is an object with a "message_type"');
          return false;
        }
        const channel = win && win.webkit && win.webkit.messageHandlers && win.webkit.messageHandlers.kf;
        if (!channel) {
          report_once('\u0000channel', 'kf.post: no program to post to');
          return false;
        }
        channel.postMessage(JSON.stringify(message));
        return true;
      },

      // Registers fn(arg, envelope_text) for calls of `name`, replacing any;
      // a missing fn unregisters.
      on(name, fn) {
        if (typeof fn === 'function') handlers.set(String(name), fn);
        else handlers.delete(String(name));
      },

      off(name) {
        handlers.delete(String(name));
      },

      // The program's way in. Never throws: a bad envelope or a failing page
      // function is reported on the console.
      receive(text) {
        let envelope;
        try {
          envelope = JSON.parse(text);
        } catch (e) {
          console_.error('kf.receive: the envelope is not JSON');
          return;
        }
        if (envelope === null || typeof envelope !== 'object' || envelope.message_type !== 'kf_js2cpp_call' ||
            typeof envelope.fn !== 'string') {
          console_.error('kf.receive: not a call envelope');
          return;
        }
        const fn = handlers.get(envelope.fn);
        if (!fn) {
          report_once(envelope.fn, 'kf.receive: no page function ' + envelope.fn);
          return;
        }
        try {
          fn(envelope.arg, text);
        } catch (e) {
          console_.error('kf.receive: ' + envelope.fn + ' failed: ' + e);
        }
      },
    };
  }

  // Keeps the page's uncaught errors, failed loads (capture phase: a failed
  // script or style does not bubble) and rejected promises, printed and the
  // last 50 kept for kf.errors().
  function install_error_journal(win, bridge) {
    const kept = [];
    const console_ = win.console || console;
    function keep(text) {
      kept.push(text);
      if (kept.length > 50) kept.shift();
      console_.error('page error: ' + text);
    }
    win.addEventListener('error', (e) => {
      const target = e && e.target;
      if (target && target !== win && target.tagName) {
        keep('failed to load ' + (target.src || target.href || target.tagName));
      } else {
        keep(String((e && (e.message || e.error)) || 'error') + (e && e.filename ? ' at ' + e.filename + ':' + e.lineno : ''));
      }
    }, true);
    win.addEventListener('unhandledrejection', (e) => {
      keep('unhandled rejection: ' + String(e && e.reason));
    });
    bridge.errors = () => kept.slice();
  }

  if (typeof module !== 'undefined' && module.exports) module.exports = { make_bridge, install_error_journal };
  if (root && root.document) {
    root.kf = make_bridge(root);
    install_error_journal(root, root.kf);
  }
})(typeof window !== 'undefined' ? window : undefined);
