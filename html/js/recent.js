// Recent sessions: pick one or forget one. ↑/↓ move, Enter picks, Delete forgets.
(function (vt) {
  'use strict';
  const util = vt.util, controls = vt.controls;
  const kf = window.kf;
  const $ = (id) => document.getElementById(id);
  const o = util.start_object();
  const prefix = o.tab_prefix === 'rc' ? 'rc' : 'tr';
  let active = 0;

  function rows() { return Array.from(document.querySelectorAll('#recent_list .recent-row')); }
  function set_active(i, focus) {
    const list = rows();
    if (!list.length) return;
    active = Math.max(0, Math.min(list.length - 1, i));
    list.forEach((r, k) => {
      r.classList.toggle('active', k === active);
      r.querySelector('.name').tabIndex = k === active ? 0 : -1;
    });
    if (focus) list[active].querySelector('.name').focus();
  }

  // The receive list hides empty names and counts the names shown; the
  // transmit list shows every name at its place.
  function show(list) {
    const box = $('recent_list');
    const had_focus = box.contains(document.activeElement);
    box.textContent = '';
    let index = 0;
    for (const name of list || []) {
      if (prefix === 'rc' && name === '') continue;
      const row = util.el('div', { class: 'recent-row', 'data-index': index });
      row.appendChild(util.el('button', { id: prefix + '_recent_session_label_' + index, class: 'name ellipsis', role: 'option',
        'data-control': prefix + '_recent_session_label', 'data-index': index, title: name }, name));
      row.appendChild(util.el('button', { id: prefix + '_recent_session_delete_button_' + index, class: 'small icon',
        'data-control': prefix + '_recent_session_delete_button', 'data-index': index, 'aria-label': 'Forget ' + name }, '\u2715'));
      box.appendChild(row);
      index++;
    }
    $('recent_empty').hidden = rows().length > 0;
    set_active(active, had_focus);
  }

  function sessions(arg) {
    const fn = 'cpp2js_update_sessions_list';
    if (!util.check(arg, { sessions_list: 'array?' }, fn)) return;
    if (arg.sessions_list && !arg.sessions_list.every((s) => typeof s === 'string')) {
      util.warn_once(fn, 'sessions_list', 'a session name is no text');
      return;
    }
    show(arg.sessions_list);
  }

  $('recent_list').addEventListener('keydown', (ev) => {
    const list = rows();
    if (!list.length) return;
    if (ev.key === 'ArrowDown') { ev.preventDefault(); set_active(active + 1, true); }
    else if (ev.key === 'ArrowUp') { ev.preventDefault(); set_active(active - 1, true); }
    else if (ev.key === 'Delete') { ev.preventDefault(); list[active].querySelector('[data-control$="_delete_button"]').click(); }
  });
  $('recent_list').addEventListener('focusin', (ev) => {
    const row = ev.target.closest('.recent-row');
    if (row) set_active(rows().indexOf(row), false);
  });
  controls.dialog_keys(null, () => $('recent_sessions_close').click());

  kf.on('cpp2js_update_sessions_list', sessions);
  const start = Array.isArray(o.sessions_list) && o.sessions_list.every((s) => typeof s === 'string') ? o.sessions_list : [];
  show(start);
  document.documentElement.setAttribute('data-ready', '1');
  const first = rows()[0];
  (first ? first.querySelector('.name') : $('recent_sessions_close')).focus();
})(window.vt = window.vt || {});
