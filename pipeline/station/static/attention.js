// The console asks for attention when it is not in front: a desktop notification (the
// web's own Notification API, which the shell shows on the desktop) when an offload
// ends or fails, a drive check ends, a render ends or fails, or a card becomes safe to
// format. Activating one brings the console forward at the card or render it is about.
(function () {
  const q = window.quenmar;
  const EVERY_MS = 1500;
  const seen = {};        // job id: true once its end is known (notified or not)
  // Jobs that had ended before the page opened are old news (the service's clock is this
  // machine's: both count seconds since the epoch).
  const opened = Date.now() / 1000;
  const safeCards = {};   // card name: true once it was said to be safe to format

  function allowed() { return typeof Notification !== 'undefined' && Notification.permission === 'granted'; }

  function ask() {
    if (typeof Notification === 'undefined' || Notification.permission !== 'default') return;
    try {
      const asked = Notification.requestPermission();
      if (asked && asked.catch) asked.catch(function () {});
    } catch (err) { /* an engine without the promise form */ }
  }

  // The card or render stays called out until the operator's next click or key.
  function callOut(target) {
    document.querySelectorAll('.called').forEach(function (other) { other.classList.remove('called'); });
    target.scrollIntoView({block: 'center'});
    target.classList.add('called');
    ['click', 'keydown'].forEach(function (kind) {
      document.addEventListener(kind, function () { target.classList.remove('called'); }, {capture: true, once: true});
    });
  }

  // The view is drawn afresh first: the offload may have been started elsewhere (the queue,
  // another station's call) and not be on screen yet.
  function bringForward(about) {
    window.focus();
    const view = about.view || 'ingest';
    Promise.resolve(q.showView ? q.showView(view) : null).then(function () {
      const target = about.offload ? document.querySelector('[data-offload="' + about.offload + '"]')
        : about.job ? document.querySelector('[data-job="' + about.job + '"]') : null;
      if (target) callOut(target);
    });
  }

  function say(title, body, about, tag) {
    if (!allowed()) return;
    const note = new Notification(title, {body: body, tag: tag});
    note.onclick = function () { bringForward(about); note.close(); };
  }

  function offloadOf(id) {
    return q.api('GET', '/api/state').then(function (s) {
      return s.offloads.find(function (o) { return o.id === id; }) || null;
    }, function () { return null; });
  }

  function ended(job) {
    const ref = job.ref || {};
    const card = ref.card || '';
    if (job.kind === 'offload') {
      offloadOf(ref.offload).then(function (o) {
        const safety = o && o.safety ? o.safety : {};
        if (safety.safe) safeCards[card] = true;
        const title = job.state === 'done' ? (safety.safe ? card + ' is offloaded and ready to format'
                                                          : 'Offload of ' + card + ' finished')
          : 'Offload of ' + card + ' ' + (job.state === 'cancelled' ? 'cancelled' : 'failed');
        say(title, job.message + (safety.text ? ' ' + safety.text : ''), {offload: ref.offload}, 'offload-' + job.id);
      });
    } else if (job.kind === 'verify' && ref.position !== undefined) {
      offloadOf(ref.offload).then(function (o) {
        const safety = o && o.safety ? o.safety : {};
        const nowSafe = safety.safe && !safeCards[card];
        if (safety.safe) safeCards[card] = true;
        say(nowSafe ? card + ' is ready to format' : 'Drive check of ' + card + ' ' +
              (job.state === 'done' ? 'finished' : 'failed'),
            job.message + (safety.text ? ' ' + safety.text : ''), {offload: ref.offload}, 'check-' + job.id);
      });
    } else if (job.kind === 'deliver') {
      say(job.state === 'done' ? 'Render finished' : 'Render ' + (job.state === 'cancelled' ? 'cancelled' : 'failed'),
          job.message, {view: 'publish', job: job.id}, 'render-' + job.id);
    }
  }

  function look() {
    q.api('GET', '/api/jobs').then(function (r) {
      r.jobs.forEach(function (job) {
        if (!job.finished || seen[job.id]) return;
        seen[job.id] = true;
        if (job.finished >= opened) ended(job);
      });
    }, function () {}).then(function () { setTimeout(look, EVERY_MS); });
  }

  // The shell grants the console's own origin as the page loads. The engine passes a page's
  // own request on only from a user gesture, so where leave is still to be had (a plain
  // browser), the first click or key in the console asks.
  ask();
  ['click', 'keydown'].forEach(function (kind) { document.addEventListener(kind, ask, true); });
  look();
})();
