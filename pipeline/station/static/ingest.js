// Ingest's paper trail and queue: each offload's report (shown over the console, its
// PDF and CSV saved from there), and the queue of cards waiting with their
// destinations, which the operator orders, pauses and resumes.
(function () {
  const q = window.quenmar;
  const $ = function (id) { return document.getElementById(id); };
  const el = q.el;
  function fail(err) { q.status(String(err), true); }

  // The report page is shown inside the console (it stands on its own: styles and
  // pictures are in it), so the console stays where it was. `base` is where its
  // forms are: this station's offloads have a PDF too, the shared library's do not.
  function openReport(offloadId, card, base, kinds) {
    base = base || '/api/offloads/' + offloadId;
    kinds = kinds || ['pdf', 'csv'];
    fetch(base + '/report.html').then(function (r) {
      if (!r.ok) throw 'There is no report of this offload yet; it is written when the offload ends.';
      return r.text();
    }).then(function (page) {
      closeReport();
      const frame = el('iframe', {title: 'Offload report of ' + card, sandbox: ''});
      frame.srcdoc = page;
      const saves = kinds.map(function (kind) {
        return el('a', {class: 'btn', href: base + '/report.' + kind, download: ''}, 'Save ' + kind.toUpperCase());
      });
      const box = el('div', {class: 'report-view', id: 'report-view', role: 'dialog', 'aria-label': 'Offload report of ' + card},
        el('div', {class: 'row'}, el('b', null, 'Offload report: ' + card), ...saves,
          el('button', {type: 'button', class: 'btn', onclick: closeReport}, 'Close')),
        frame);
      document.body.appendChild(box);
      box.querySelector('button').focus();
    }).catch(fail);
  }
  function closeReport() {
    const open = $('report-view');
    if (open) open.remove();
  }
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') closeReport(); });

  function reportButton(offloadId, card) {
    return el('button', {type: 'button', class: 'btn', 'data-report': offloadId,
                         onclick: function () { openReport(offloadId, card); }}, 'Report');
  }

  function post(path, body, refresh) {
    return q.api('POST', path, body).then(refresh, fail);
  }

  function drawQueue(queue, refresh) {
    const box = $('i-queue');
    if (!queue || (!queue.waiting.length && !queue.paused)) { box.replaceChildren(); return; }
    const keys = queue.waiting.map(function (e) { return e.key; });
    function move(index, by) {
      const order = keys.slice();
      const moved = order.splice(index, 1)[0];
      order.splice(index + by, 0, moved);
      post('/api/queue/order', {keys: order}, refresh);
    }
    const list = el('div', {class: 'job queue' + (queue.paused ? ' paused' : '')},
      el('div', {class: 'row'}, el('b', null, 'Queue'),
        el('span', {class: 'small'}, queue.waiting.length + ' waiting' + (queue.paused ? ' · paused' : '')),
        el('button', {type: 'button', class: 'btn', 'data-queue-pause': queue.paused ? 'resume' : 'pause',
                      onclick: function () { post('/api/queue/pause', {paused: !queue.paused}, refresh); }},
          queue.paused ? 'Resume queue' : 'Pause queue')));
    queue.waiting.forEach(function (e, i) {
      const line = el('div', {class: 'd', 'data-queued': e.key},
        el('span', null, (i + 1) + '. ' + e.source + ' → ' + e.destinations.join(', ')));
      if (i > 0) line.appendChild(el('button', {type: 'button', class: 'btn', title: 'Earlier',
                                                onclick: function () { move(i, -1); }}, '↑'));
      if (i < keys.length - 1) line.appendChild(el('button', {type: 'button', class: 'btn', title: 'Later',
                                                              onclick: function () { move(i, 1); }}, '↓'));
      line.appendChild(el('button', {type: 'button', class: 'btn',
                                     onclick: function () { post('/api/queue/remove', {key: e.key}, refresh); }},
        'Remove'));
      list.appendChild(line);
      if (e.message) list.appendChild(el('div', {class: 'fails'}, 'Cannot start: ' + e.message));
    });
    box.replaceChildren(list);
  }

  q.ingest = {openReport: openReport, reportButton: reportButton, drawQueue: drawQueue};
})();
