(function () {
  const q = window.quenmar;
  const LABELS = {ingest: 'Ingest', review: 'Review', publish: 'Deliver', handoff: 'Handoff', library: 'Library'};
  // The utility windows name the delivery view "deliver"; the console keeps "publish".
  const CONTEXT = {ingest: 'ingest', review: 'review', publish: 'deliver', handoff: 'handoff', library: 'library'};
  const HELP_TOPIC = {ingest: 'start', review: 'review', publish: 'deliver-handoff',
                      handoff: 'deliver-handoff', library: 'library'};
  const $ = function (id) { return document.getElementById(id); };
  const settingsLink = $('open-settings');
  const helpLink = $('open-help');
  const dir = $('i-dir');
  const choose = $('i-choose');
  const start = $('i-start');
  const destInputs = [$('i-dest-1'), $('i-dest-2'), $('i-dest-3'), $('i-dest-4')];
  const dest1 = destInputs[0];

  const el = q.el;
  function fill(node) {
    node.textContent = '';
    for (let i = 1; i < arguments.length; i++) if (arguments[i]) node.appendChild(arguments[i]);
  }
  function fail(err) { q.status(String(err), true); }
  function mb(bytes) { return (bytes / 1e6).toFixed(bytes < 1e7 ? 1 : 0) + ' MB'; }
  function clock(seconds) {
    if (seconds === null || seconds === undefined || !isFinite(seconds)) return '–';
    seconds = Math.round(seconds);
    const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, s = seconds % 60;
    return (h ? h + ':' + String(m).padStart(2, '0') : m) + ':' + String(s).padStart(2, '0');
  }
  function secs(v) { return v === null || v === undefined ? '–' : Number(v).toFixed(2) + ' s'; }

  // -- timecode: a frame's label at a clip's counting (drop-frame at 29.97 and 59.94
  // skips :00 and :01, :00 to :03 at 59.94, each minute but every tenth; written with ;)
  function tcLabel(frame, fps, drop) {
    if (!fps) return '–';
    const perDay = 86400 * fps - (drop ? (fps / 15) * 1296 : 0);
    frame = ((frame % perDay) + perDay) % perDay;
    if (drop) {
      const dropped = fps / 15, perTen = fps * 600 - dropped * 9, perMinute = fps * 60 - dropped;
      const tens = Math.floor(frame / perTen), rest = frame % perTen;
      frame += dropped * 9 * tens;
      if (rest > dropped) frame += dropped * Math.floor((rest - dropped) / perMinute);
    }
    const f = frame % fps, s = Math.floor(frame / fps);
    const two = function (n) { return String(n).padStart(2, '0'); };
    return two(Math.floor(s / 3600)) + ':' + two(Math.floor(s / 60) % 60) + ':' + two(s % 60) + (drop ? ';' : ':') + two(f);
  }
  function rateOf(c) {
    const parts = String(c.frame_rate || '').split('/');
    const r = parts.length === 2 ? Number(parts[0]) / Number(parts[1]) : Number(parts[0]);
    return isFinite(r) && r > 0 ? r : 0;
  }
  function clipTc(c, frame) { return tcLabel((c.timecode_base || 0) + frame, c.fps, c.drop_frame); }
  // A mark as timecode and frame number; the length of a marked range in frames.
  function markText(c, frame) {
    return frame === null || frame === undefined ? '–' : clipTc(c, frame) + ' (frame ' + frame + ')';
  }
  function rangeText(c) {
    if (c.mark_in === null && c.mark_out === null) return '';
    const first = c.mark_in || 0;
    const last = c.mark_out !== null ? c.mark_out : (c.frame_count || 1) - 1;
    return clipTc(c, first) + '–' + clipTc(c, last) + ' · ' + (last - first + 1) + ' fr';
  }
  // A clip's length as a timecode duration and a frame count (seconds for sound).
  function lengthText(c) {
    return c.fps && c.frame_count ? tcLabel(c.frame_count, c.fps, c.drop_frame) + ' · ' + c.frame_count + ' fr'
      : secs(c.duration);
  }
  function clipStatus(c) {
    if (c.delivered) return 'Delivered';
    if (c.pick === 'select') return 'Selected';
    if (c.pick === 'reject' || c.rating || c.note || c.mark_in !== null || c.mark_out !== null) return 'Reviewed';
    if (c.media_state === 'pending') return 'Preparing';
    if (c.media_state === 'failed') return 'No preview';
    return 'Ingested';
  }
  function stars(n) { return '★★★★★'.slice(0, n) + '☆☆☆☆☆'.slice(0, 5 - n); }

  // -- sections ------------------------------------------------------------
  function show(view) {
    if (!Object.prototype.hasOwnProperty.call(LABELS, view)) view = 'ingest';
    document.body.dataset.view = view;
    document.querySelectorAll('nav button[data-v]').forEach(function (b) {
      b.setAttribute('aria-pressed', b.dataset.v === view ? 'true' : 'false');
    });
    document.querySelectorAll('main section[data-view]').forEach(function (s) {
      s.hidden = s.dataset.view !== view;
    });
    $('view-title').textContent = LABELS[view];
    settingsLink.href = '/setup?' + new URLSearchParams({from: CONTEXT[view]});
    helpLink.href = '/help?' + new URLSearchParams({from: CONTEXT[view], topic: HELP_TOPIC[view]});
    try { sessionStorage.setItem('quenmar.view', view); } catch (err) { /* storage may be off */ }
    return refresh(view);
  }
  // A view shown afresh from the service's state (a notification the operator activates).
  q.showView = show;
  document.querySelectorAll('nav button[data-v]').forEach(function (b) {
    b.addEventListener('click', function () { show(b.dataset.v); });
  });

  function openUtility(utility, event) {
    if (!q.inShell) return;  // a plain browser follows the link
    event.preventDefault();
    const view = document.body.dataset.view;
    const args = {utility: utility, returnContext: CONTEXT[view]};
    if (utility === 'help') args.topic = HELP_TOPIC[view];
    q.invoke('open_utility_window', args).catch(function (err) {
      q.status('Could not open ' + utility + ': ' + err, true);
    });
  }
  settingsLink.addEventListener('click', function (e) { openUtility('settings', e); });
  helpLink.addEventListener('click', function (e) { openUtility('help', e); });

  // -- state and jobs: polled only while work is running, so an idle console costs nothing
  let state = null;
  let pollTimer = null;
  // Jobs started from this page: when one ends, the status line says its outcome
  // instead of the line that said it started.
  const watched = {};
  function watch(jobId, after) { watched[jobId] = after || true; }
  function reportFinished(jobs) {
    jobs.forEach(function (j) {
      if (!j.finished || !watched[j.id]) return;
      const after = watched[j.id];
      delete watched[j.id];
      // "Check of A.mov" ends with "A.mov: 2 of 2 copies match…": the subject is said once.
      const subject = j.title.replace(/^\S+ of /, '');
      const text = j.message && j.message.indexOf(subject) === 0 ? j.message : j.title + ': ' + (j.message || j.state);
      q.status(text, j.state === 'failed');
      if (typeof after === 'function') after(j);
    });
  }
  function refresh(view) {
    return q.api('GET', '/api/state').then(function (s) {
      state = s;
      let preset = false;
      destInputs.forEach(function (input, i) {
        const folder = s.settings.default_destinations[i];
        if (!input.value && !input.dataset.touched && folder) { input.value = folder; preset = true; }
      });
      if (preset) checkDestinations();
      syncStart();
      drawJobs(s.jobs);
      reportFinished(s.jobs);
      drawOffloads(s.offloads);
      const sharedMoved = drawShared(s.shared);
      q.ingest.drawQueue(s.queue, function () { refresh(); });
      fillPresets(s.presets);
      const v = view || document.body.dataset.view;
      if (v === 'review') loadReview();
      if (v === 'publish' || v === 'handoff') loadSelects(v);
      if (v === 'library') { loadLibrary(); if (view || sharedMoved) loadSharedOffloads(); }
      const busy = s.jobs.some(function (j) { return !j.finished; }) ||
        Object.keys(watched).length > 0;
      clearTimeout(pollTimer);
      if (busy) pollTimer = setTimeout(function () { refresh(null, true); }, 700);
    }).catch(fail);
  }

  function jobBox(job) {
    const p = job.progress || {};
    const box = el('div', {class: 'job ' + job.state, 'data-job': job.id});
    box.appendChild(el('div', null, el('b', null, job.title), ' · ', job.state));
    if (p.bytes_total !== undefined) {
      const done = p.bytes_proved !== undefined ? p.bytes_proved : p.bytes_done;
      const frac = p.bytes_total ? done / p.bytes_total : (job.finished ? 1 : 0);
      const bar = el('div', {class: 'bar-inner'});
      bar.style.width = Math.round(frac * 100) + '%';
      box.appendChild(el('div', {class: 'bar-outer'}, bar));
      // One figure that matters: what is proved on the drives. The time left shows
      // only once the service has measured a rate.
      const proved = p.bytes_proved !== undefined ? p.bytes_proved : p.bytes_done;
      box.appendChild(el('div', {class: 'meta'},
        'Files ' + p.files_done + ' of ' + p.files_total + (p.files_failed ? ' (' + p.files_failed + ' not counted)' : '') +
        ' · ' + mb(proved) + ' of ' + mb(p.bytes_total) + ' proved' +
        (p.rate ? ' · ' + (p.rate / 1e6).toFixed(1) + ' MB/s' : '') +
        (job.finished ? ' · finished' : (p.eta !== null && p.eta !== undefined ? ' · ' + clock(p.eta) + ' left' : ''))));
    } else if (p.fraction !== undefined) {
      const bar = el('div', {class: 'bar-inner'});
      bar.style.width = Math.round(p.fraction * 100) + '%';
      box.appendChild(el('div', {class: 'bar-outer'}, bar));
    }
    box.appendChild(el('div', {class: 'meta'}, job.message));
    if (!job.finished) {
      box.appendChild(el('button', {type: 'button', class: 'btn', onclick: function () {
        q.api('POST', '/api/jobs/' + job.id + '/cancel', {}).then(function () { refresh(); }, fail);
      }}, 'Cancel'));
    }
    return box;
  }
  function drawJobs(jobs) {
    const offloads = jobs.filter(function (j) {
      return j.kind === 'offload' || j.kind === 'verify' || ((j.kind === 'media' || j.kind === 'probe') && !j.finished);
    });
    fill($('i-jobs'), el('div', null));
    offloads.slice(0, 6).forEach(function (j) { $('i-jobs').appendChild(jobBox(j)); });
    fill($('d-jobs'), el('div', null));
    jobs.filter(function (j) { return j.kind === 'deliver'; }).slice(0, 3).forEach(function (j) {
      $('d-jobs').appendChild(jobBox(j));
      (j.progress.items || []).forEach(function (item) {
        $('d-jobs').appendChild(el('div', {class: item.state === 'failed' ? 'fails' : 'small'},
          item.name + ': ' + item.state + (item.message ? ' — ' + item.message : '')));
      });
    });
  }
  function drawOffloads(offloads) {
    if (!offloads.length) { fill($('i-offloads'), el('div', {class: 'empty'}, 'No offloads yet.')); return; }
    const list = el('div');
    offloads.forEach(function (o) {
      const safety = o.safety || {};
      const box = el('div', {class: 'job ' + o.state, 'data-offload': o.id},
        el('div', null, el('b', null, o.source_name), ' · ', o.state, ' · ', o.started_at,
          el('span', {class: 'safe ' + (safety.safe ? 'yes' : 'no'), 'data-safe': safety.safe ? 'yes' : 'no',
            title: safety.text || ''}, safety.safe ? 'safe to format' : 'not safe to format')),
        el('div', {class: 'meta'}, 'From ' + o.source_path + ' · ' + o.hash_format +
          (o.extra_formats && o.extra_formats.length ? ' and ' + o.extra_formats.join(', ') : '')),
        el('div', {class: 'meta'}, o.files_done + ' of ' + o.files_total + ' files verified on every destination · ' +
          mb(o.bytes_done) + (o.message ? ' · ' + o.message : '')),
        el('div', {class: 'meta'}, safety.text || ''));
      const dests = el('div', {class: 'dests'});
      o.destinations.forEach(function (d, position) {
        const line = el('div', {class: 'd', 'data-destination': position, 'data-destination-state': d.state},
          el('span', null, d.root + ' · ' + d.verified + ' verified' +
            (d.skipped ? ' (' + d.skipped + ' already there, not copied again)' : '') +
            (d.copied ? ', ' + d.copied + (o.state === 'running' ? ' proved, hash list written at the end' : ' copied, no hash list') : '') +
            (d.failed ? ', ' + d.failed + ' failed' : '')));
        if (o.state !== 'running') {
          line.appendChild(el('button', {type: 'button', class: 'btn', 'data-verify-drive': position, onclick: function () {
            q.api('POST', '/api/offloads/' + o.id + '/verify', {position: position}).then(function () {
              q.status('Checking ' + d.root + ' against its hash list…'); refresh();
            }, fail);
          }}, 'Verify drive'));
          if (d.failed) {
            line.appendChild(el('button', {type: 'button', class: 'btn', 'data-recopy': position, onclick: function () {
              q.api('POST', '/api/offloads/' + o.id + '/recopy', {position: position}).then(function () {
                q.status('Copying the failed files of ' + d.root + ' again…'); refresh();
              }, fail);
            }}, 'Re-copy failed'));
          }
        }
        dests.appendChild(line);
        if (d.state !== 'ok') dests.appendChild(el('div', {class: 'fails'}, d.message));
      });
      box.appendChild(dests);
      (o.failures || []).slice(0, 20).forEach(function (f) {
        box.appendChild(el('div', {class: 'fails'}, f.rel_path + ': ' + f.message));
      });
      const actions = el('div', {class: 'row'});
      if (o.state === 'interrupted' || o.state === 'failed' || o.state === 'cancelled') {
        actions.appendChild(el('button', {type: 'button', class: 'btn', 'data-resume': o.id, onclick: function () {
          q.api('POST', '/api/offloads/' + o.id + '/resume', {}).then(function (r) {
            watch(r.job);
            q.status('Offload of ' + o.source_name + ' resumed.');
            refresh();
          }, fail);
        }}, 'Resume'));
      }
      if (o.state !== 'running') {
        actions.appendChild(q.ingest.reportButton(o.id, o.source_name));
        // A failure stays here until the operator dismisses it; the Library and the
        // reports keep every offload.
        actions.appendChild(el('button', {type: 'button', class: 'btn', 'data-archive': o.id, onclick: function () {
          q.api('POST', '/api/offloads/archive', {offloads: [o.id]}).then(function () { refresh(); }, fail);
        }}, o.state === 'done' ? 'Archive' : 'Dismiss'));
      }
      box.appendChild(actions);
      list.appendChild(box);
    });
    fill($('i-offloads'), list);
  }

  // -- ingest ---------------------------------------------------------------
  function syncStart() {
    start.disabled = dir.value.trim() === '' || dest1.value.trim() === '';
    $('i-enqueue').disabled = start.disabled;
  }
  $('i-enqueue').addEventListener('click', function () {
    const destinations = destInputs.map(function (input) { return input.value.trim(); }).filter(Boolean);
    q.api('POST', '/api/queue', {source: dir.value.trim(), destinations: destinations}).then(function () {
      q.status(dir.value.trim() + ' is in the queue.');
      dir.value = '';
      syncStart();
      refresh();
    }, fail);
  });
  $('i-archive-done').addEventListener('click', function () {
    const done = (state ? state.offloads : []).filter(function (o) { return o.state === 'done'; })
      .map(function (o) { return o.id; });
    if (!done.length) return;
    q.api('POST', '/api/offloads/archive', {offloads: done}).then(function () { refresh(); }, fail);
  });
  // Before the start: two destinations on one device are pointed out as they are typed.
  let notesTimer = null;
  function checkDestinations() {
    const destinations = destInputs.map(function (i) { return i.value.trim(); }).filter(Boolean);
    if (destinations.length < 2) { $('i-note').textContent = ''; return; }
    q.api('POST', '/api/destinations/check', {destinations: destinations}).then(function (r) {
      $('i-note').textContent = r.warnings.join(' ');
    }, function () { $('i-note').textContent = ''; });
  }
  destInputs.forEach(function (input) {
    input.addEventListener('input', function () { clearTimeout(notesTimer); notesTimer = setTimeout(checkDestinations, 400); });
  });
  [dir].concat(destInputs).forEach(function (input) {
    input.addEventListener('input', function () { input.dataset.touched = '1'; syncStart(); });
    input.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && !start.disabled) { e.preventDefault(); start.click(); }
    });
  });
  start.addEventListener('click', function () {
    const destinations = destInputs.map(function (input) { return input.value.trim(); }).filter(Boolean);
    start.disabled = true;
    q.api('POST', '/api/offloads', {source: dir.value.trim(), destinations: destinations}).then(function (r) {
      watch(r.job);
      q.status(['Offload of ' + dir.value.trim() + ' started.'].concat(r.warnings || []).join(' '));
      document.dispatchEvent(new Event('offload-started'));
      refresh();
    }, fail).then(syncStart);
  });

  choose.addEventListener('click', function () {
    const dialog = q.shell && q.shell.dialog;
    if (!dialog || typeof dialog.open !== 'function') { dir.focus(); return; }
    let pending;
    try { pending = Promise.resolve(dialog.open({folders: true, title: 'Choose the card to offload'})); }
    catch (err) { pending = Promise.reject(err); }
    pending.then(function (picked) {
      const path = Array.isArray(picked) ? picked[0]
        : (picked && typeof picked === 'object' ? picked.path : picked);
      if (typeof path === 'string' && path !== '') {
        dir.value = path;
        syncStart();
        q.status('Source: ' + path);
        // The chosen path is in the field, where Enter starts the offload.
        dir.focus();
      } else {
        dir.focus();
      }
    }, function (err) {
      q.status('The folder chooser failed: ' + err, true);
      dir.focus();
    });
  });

  // -- review ---------------------------------------------------------------
  let clips = [];
  let current = null;
  const video = $('r-video');
  function tile(c) {
    const thumb = el('span', {class: 'thumb'});
    if (c.has_thumbnail) thumb.style.backgroundImage = 'url("/media/' + c.id + '/thumb.jpg")';
    return el('button', {type: 'button', class: 'tile', 'data-clip': c.id,
      'aria-current': current && current.id === c.id ? 'true' : 'false',
      onclick: function () { openClip(c.id); }}, thumb,
      el('span', {class: 'cap'}, el('b', null, c.name),
        (c.timecode_in || '') + (c.rate_label ? ' · ' + c.rate_label : '') + (c.reel ? ' · ' + c.reel : '') + ' ',
        el('span', {class: 'stars'}, c.rating ? stars(c.rating) : ''), ' ',
        el('span', {class: 'pick-' + c.pick}, c.pick === 'none' ? '' : c.pick),
        c.media_state === 'pending' ? ' · preparing' : (c.media_state === 'failed' ? ' · no preview' : ''),
        el('span', {class: 'range', 'data-range': c.id}, rangeText(c)),
        c.note ? el('span', {class: 'range'}, c.note) : null));
  }
  function loadReview() {
    const pick = $('r-filter').value;
    return q.api('GET', '/api/clips?' + new URLSearchParams(pick ? {pick: pick} : {})).then(function (data) {
      clips = data.clips;
      const grid = $('r-grid');
      grid.textContent = '';
      if (!clips.length) grid.appendChild(el('div', {class: 'empty'}, 'No clips here yet. Ingest a card first.'));
      clips.forEach(function (c) { grid.appendChild(tile(c)); });
      if (current) {
        const fresh = clips.find(function (c) { return c.id === current.id; });
        if (fresh) { current = fresh; drawMarks(); }
      }
    }).catch(fail);
  }
  $('r-filter').addEventListener('change', loadReview);
  function openClip(id) {
    const c = clips.find(function (x) { return x.id === id; });
    if (!c) return;
    current = c;
    $('r-player').hidden = false;
    $('r-name').textContent = c.name;
    const d = c.details || {};
    $('r-facts').textContent = [c.codec, c.width ? c.width + '×' + c.height : '', c.rate_label ? c.rate_label + ' fps' : '',
      c.timecode_in ? 'TC ' + c.timecode_in : '', c.reel ? 'Reel ' + c.reel : '', c.camera || '',
      d.lens || '', d.iso ? 'ISO ' + d.iso : '', d.white_balance ? 'WB ' + d.white_balance : '',
      c.look ? 'Look ' + c.look.split('/').pop() : '',
      c.audio_channels ? c.audio_channels + ' ch audio' : '',
      (c.sidecars || []).length ? 'Sidecars: ' + c.sidecars.join(', ') : '']
      .filter(Boolean).join(' · ');
    if (c.has_proxy) {
      video.src = '/media/' + c.id + '/proxy.mp4';
    } else {
      video.removeAttribute('src');
      video.load();
    }
    $('r-note').value = c.note || '';
    drawHistory(c.id);
    document.querySelectorAll('.tile').forEach(function (t) {
      t.setAttribute('aria-current', String(Number(t.dataset.clip) === id));
    });
    drawMarks();
    drawTime();
  }
  // Marks that a later change on this or another station replaced, kept for the clip.
  function drawHistory(id) {
    const box = $('r-history');
    box.hidden = true;
    q.api('GET', '/api/clips/' + id).then(function (clip) {
      if (!current || current.id !== id || !(clip.history || []).length) return;
      const list = el('ul');
      clip.history.forEach(function (h) {
        list.appendChild(el('li', null, h.marked_at.replace('T', ' ').slice(0, 19) + ' · ' + h.station + ': ' +
          [markText(clip, h.mark_in) + '–' + markText(clip, h.mark_out), h.rating ? stars(h.rating) : '',
           h.pick === 'none' ? '' : h.pick, h.note ? '“' + h.note + '”' : ''].filter(Boolean).join(' · ')));
      });
      fill(box, el('div', null, el('b', null, 'Earlier marks'), list));
      box.hidden = false;
    }).catch(function () { /* the history is extra; the clip stays usable */ });
  }
  function drawMarks() {
    $('r-in-v').textContent = markText(current, current.mark_in);
    $('r-out-v').textContent = markText(current, current.mark_out);
    $('r-range').textContent = rangeText(current);
    $('r-rating').textContent = stars(current.rating);
    $('r-pick').textContent = current.pick === 'none' ? '' : current.pick;
    $('r-pick').className = 'pick-' + current.pick;
  }
  // The frame on screen: the one whose interval holds the player's time.
  function currentFrame() {
    const rate = current ? rateOf(current) : 0;
    if (!rate) return 0;
    const last = Math.max(0, (current.frame_count || 1) - 1);
    return Math.min(last, Math.max(0, Math.floor(video.currentTime * rate + 1e-3)));
  }
  function drawTime() {
    if (!current) return;
    const frame = currentFrame();
    $('r-tc').textContent = current.fps ? clipTc(current, frame) : '–';
    $('r-frame').textContent = current.fps ? 'frame ' + frame + ' of ' + (current.frame_count || '?') : '';
  }
  ['timeupdate', 'seeked', 'loadedmetadata'].forEach(function (name) { video.addEventListener(name, drawTime); });
  // Seeks land in the middle of a frame, so the player's rounding never shows its
  // neighbour; playing forward stops on the last frame rather than at the end.
  function showFrame(frame) {
    const rate = rateOf(current);
    if (!rate) return;
    const last = Math.max(0, (current.frame_count || 1) - 1);
    video.currentTime = (Math.min(last, Math.max(0, frame)) + 0.5) / rate;
    drawTime();
  }
  function stopBeforeTheEnd() {
    if (video.paused || !current) return;
    const rate = rateOf(current);
    const last = Math.max(0, (current.frame_count || 1) - 1);
    if (rate && video.playbackRate > 0 && video.currentTime >= last / rate) {
      setShuttle(0);
      showFrame(last);
      return;
    }
    requestAnimationFrame(stopBeforeTheEnd);
  }
  video.addEventListener('play', function () { requestAnimationFrame(stopBeforeTheEnd); });
  function stepFrames(n) {
    if (shuttle !== 0 || !video.paused) setShuttle(0);
    showFrame(currentFrame() + n);
  }
  // J/K/L: L plays forward, faster with each press; K stops; J plays backward by stepping.
  let shuttle = 0;
  let reverseTimer = null;
  function setShuttle(speed) {
    const reverse = reverseTimer !== null;
    shuttle = speed;
    clearInterval(reverseTimer);
    reverseTimer = null;
    if (speed > 0) {
      video.playbackRate = speed;
      video.play().catch(function () {});
    } else {
      const wasPlaying = !video.paused || reverse;
      video.pause();
      video.playbackRate = 1;
      // Stopped: the picture is the frame the readout names.
      if (speed === 0 && wasPlaying) showFrame(currentFrame());
      if (speed < 0) {
        const rate = rateOf(current) || 25;
        reverseTimer = setInterval(function () {
          if (video.currentTime <= 0 || shuttle >= 0) { setShuttle(0); return; }
          video.currentTime = Math.max(0, video.currentTime + speed / rate * 2);
        }, 2000 / rate);
      }
    }
    $('r-shuttle').textContent = speed === 0 ? '' : (speed > 0 ? '▶ ' : '◀ ') + Math.abs(speed) + '×';
  }
  function redrawTile(clip) {
    const old = document.querySelector('#r-grid .tile[data-clip="' + clip.id + '"]');
    if (old) old.replaceWith(tile(clip));
  }
  function mark(change) {
    if (!current) return;
    const id = current.id;
    q.api('POST', '/api/clips/' + id, change).then(function (clip) {
      if (current && current.id === id) { current = clip; drawMarks(); }
      const i = clips.findIndex(function (c) { return c.id === id; });
      if (i >= 0) clips[i] = clip;
      redrawTile(clip);
      q.status('Saved ' + clip.name + '.');
    }, fail);
  }
  function markHere(key) {
    if (!current.fps) { fail('This clip has no frames to mark.'); return; }
    const change = {};
    change[key] = currentFrame();
    mark(change);
  }
  $('r-in').addEventListener('click', function () { markHere('mark_in'); });
  $('r-out').addEventListener('click', function () { markHere('mark_out'); });
  $('r-clear-marks').addEventListener('click', function () { mark({mark_in: null, mark_out: null}); });
  $('r-select').addEventListener('click', function () { mark({pick: 'select'}); });
  $('r-reject').addEventListener('click', function () { mark({pick: 'reject'}); });
  $('r-unmark').addEventListener('click', function () { mark({pick: 'none'}); });
  $('r-note').addEventListener('change', function () { mark({note: $('r-note').value}); });
  document.addEventListener('keydown', function (e) {
    if (document.body.dataset.view !== 'review' || e.ctrlKey || e.metaKey || e.altKey) return;
    const t = e.target;
    const moves = ['ArrowRight', 'ArrowLeft', 'ArrowDown', 'ArrowUp'];
    if (!current) {
      // Nothing open yet: an arrow key opens the first clip.
      if (moves.indexOf(e.key) >= 0 && clips.length && !(t && t.tagName === 'SELECT')) {
        e.preventDefault();
        openClip(clips[0].id);
      }
      return;
    }
    if (t && (t.tagName === 'TEXTAREA' || t.tagName === 'INPUT' || t.tagName === 'SELECT')) {
      if (e.key === 'Escape') t.blur();
      return;
    }
    const key = e.key.toLowerCase();
    let handled = true;
    if (key === 'i') markHere('mark_in');
    else if (key === 'o') markHere('mark_out');
    else if (key === 's') mark({pick: 'select'});
    else if (key === 'x') mark({pick: 'reject'});
    else if (key === 'u') mark({pick: 'none'});
    else if (key >= '0' && key <= '5') mark({rating: Number(key)});
    else if (key === 'n') $('r-note').focus();
    else if (key === ' ') { if (video.paused) setShuttle(1); else setShuttle(0); }
    else if (key === 'arrowright' || key === 'arrowleft') stepFrames((key === 'arrowright' ? 1 : -1) * (e.shiftKey ? 10 : 1));
    else if (key === 'l') setShuttle(shuttle > 0 ? Math.min(8, shuttle * 2) : 1);
    else if (key === 'k') setShuttle(0);
    else if (key === 'j') setShuttle(shuttle < 0 ? Math.max(-8, shuttle * 2) : -1);
    else if (key === 'arrowdown' || key === 'arrowup') {
      const i = clips.findIndex(function (c) { return c.id === current.id; }) + (key === 'arrowdown' ? 1 : -1);
      if (i >= 0 && i < clips.length) openClip(clips[i].id);
    } else handled = false;
    if (handled) e.preventDefault();
  });

  // -- deliver and handoff ----------------------------------------------------
  function fillPresets(presets) {
    const select = $('d-preset');
    if (select.options.length) return;
    presets.forEach(function (p) { select.appendChild(el('option', {value: p.key}, p.label)); });
  }
  let selects = [];
  function selectTable(list) {
    if (!list.length) return el('div', {class: 'empty'}, 'No selects yet. Mark clips as selects in Review.');
    const body = el('tbody');
    list.forEach(function (c) {
      body.appendChild(el('tr', null, el('td', null, c.name), el('td', null, c.reel || ''),
        el('td', null, c.rate_label || ''), el('td', null, c.timecode_in || ''),
        el('td', null, markText(c, c.mark_in)), el('td', null, markText(c, c.mark_out)),
        el('td', null, c.note || '')));
    });
    return el('table', null, el('thead', null, el('tr', null, el('th', null, 'Clip'), el('th', null, 'Reel'),
      el('th', null, 'Rate'), el('th', null, 'Timecode'), el('th', null, 'In'), el('th', null, 'Out'), el('th', null, 'Note'))), body);
  }
  function loadSelects(view) {
    return q.api('GET', '/api/clips?pick=select').then(function (data) {
      selects = data.clips;
      fill($(view === 'publish' ? 'd-list' : 'h-list'), selectTable(selects));
      if (view === 'handoff') fillRates();
    }).catch(fail);
  }
  // An EDL or ALE file holds one frame rate: the clip map can be limited to the
  // selects of one rate, one list per rate.
  function fillRates() {
    const select = $('h-rate');
    const chosen = select.value;
    const rates = [];
    selects.forEach(function (c) { if (c.rate_label && rates.indexOf(c.rate_label) < 0) rates.push(c.rate_label); });
    select.textContent = '';
    select.appendChild(el('option', {value: ''}, 'Every rate'));
    rates.forEach(function (r) {
      const n = selects.filter(function (c) { return c.rate_label === r; }).length;
      select.appendChild(el('option', {value: r}, r + ' fps (' + n + ' clip' + (n === 1 ? '' : 's') + ')'));
    });
    select.value = rates.indexOf(chosen) >= 0 ? chosen : (rates.length === 1 ? rates[0] : '');
  }
  function handoffClips() {
    const rate = $('h-rate').value;
    return selects.filter(function (c) { return !rate || c.rate_label === rate; });
  }
  $('d-start').addEventListener('click', function () {
    q.api('POST', '/api/deliveries', {preset: $('d-preset').value, out_dir: $('d-dir').value.trim(),
      apply_looks: $('d-looks').checked,
      clip_ids: selects.map(function (c) { return c.id; })}).then(function (r) {
      watch(r.job);
      q.status('Rendering started.'); refresh();
    }, fail);
  });
  document.querySelectorAll('[data-map]').forEach(function (button) {
    button.addEventListener('click', function () {
      const format = button.dataset.map;
      const ids = handoffClips().map(function (c) { return c.id; });
      if (!ids.length) { fail('No selects to hand off.'); return; }
      const rate = $('h-rate').value;
      const name = 'clip-map' + (rate ? '-' + rate.replace(/[^0-9A-Za-z.]+/g, '') : '') + '.' + format;
      const dialog = q.shell && q.shell.dialog;
      if (dialog && typeof dialog.save === 'function') {
        Promise.resolve(dialog.save({suggested_name: name})).then(function (path) {
          if (typeof path !== 'string' || !path) return;
          return q.api('POST', '/api/handoff/save', {format: format, clip_ids: ids, path: path}).then(function (r) {
            q.status('Saved ' + r.path + '.');
          });
        }).catch(fail);
        return;
      }
      const link = el('a', {href: '/api/handoff?' + new URLSearchParams({format: format, clips: ids.join(',')}),
        download: name});
      document.body.appendChild(link);
      link.click();
      link.remove();
    });
  });

  // -- library --------------------------------------------------------------
  let filtersLoaded = false;
  function loadFilters() {
    if (filtersLoaded) return;
    filtersLoaded = true;
    q.api('GET', '/api/filters').then(function (f) {
      [['l-source', f.sources], ['l-camera', f.cameras], ['l-codec', f.codecs]].forEach(function (pair) {
        pair[1].forEach(function (v) { $(pair[0]).appendChild(el('option', {value: v}, v)); });
      });
    }).catch(fail);
  }
  // The Library comes a page at a time: the next page is asked for with the key the
  // last one handed out, when the operator scrolls near its end or presses More.
  const LIBRARY_PAGE = 100;
  let libraryNext = null;
  let libraryQuery = null;
  let libraryBody = null;
  let libraryLoading = false;
  function libraryRow(c) {
    const copies = el('td', {class: 'small'});
    c.copies.forEach(function (cp) {
      copies.appendChild(el('div', {class: cp.state === 'ok' ? 'copy-ok' : 'copy-bad'},
        cp.state + ' · ' + cp.path));
    });
    if ((c.sidecars || []).length) copies.appendChild(el('div', null, 'Sidecars: ' + c.sidecars.join(', ')));
    return el('tr', {'data-clip': c.id}, el('td', null, c.name), el('td', null, c.reel || ''),
      el('td', {class: 'small'}, c.source_name, c.card_safety ? el('span', {
        class: 'safe ' + (c.card_safety.safe ? 'yes' : 'no'), title: c.card_safety.text,
        'data-safe': c.card_safety.safe ? 'yes' : 'no'}, c.card_safety.safe ? 'safe to format' : 'not safe') : null),
      el('td', {class: 'small'}, c.camera || ''),
      el('td', null, c.codec || ''), el('td', null, lengthText(c)), el('td', null, c.timecode_in || ''),
      el('td', {class: 'stars'}, c.rating ? stars(c.rating) : ''), el('td', {class: 'pick-' + c.pick}, c.pick),
      el('td', null, clipStatus(c)), el('td', {class: 'small'}, c.added_at), copies,
      // A clip offloaded on another station has its copies on that station's drives.
      el('td', null, state && c.station && c.station !== state.station_id
        ? el('span', {class: 'small'}, 'Checked on its station') : el('button', {type: 'button', class: 'btn', onclick: function () {
        q.api('POST', '/api/clips/' + c.id + '/verify', {}).then(function (r) {
          watch(r.job, function () { if (document.body.dataset.view === 'library') loadLibrary(); });
          q.status('Checking the copies of ' + c.name + '…'); refresh();
        }, fail);
      }}, 'Verify again'),
      c.offload_id && !(state && c.station && c.station !== state.station_id)
        ? q.ingest.reportButton(c.offload_id, c.source_name) : null));
  }
  function libraryPage(query, after) {
    const params = Object.assign({limit: String(LIBRARY_PAGE)}, query);
    if (after) params.after = after;
    libraryLoading = true;
    return q.api('GET', '/api/clips?' + new URLSearchParams(params)).then(function (data) {
      if (query !== libraryQuery) return;  // the filters changed meanwhile
      libraryNext = data.next;
      $('l-more').hidden = !libraryNext;
      if (!after) {
        if (!data.clips.length) { libraryBody = null; fill($('l-table'), el('div', {class: 'empty'}, 'No clips match.')); return; }
        libraryBody = el('tbody');
        const head = el('tr');
        ['Clip', 'Reel', 'Source', 'Camera', 'Codec', 'Length', 'Timecode', 'Rating', 'Pick', 'Status', 'Added', 'Copies',
         ''].forEach(function (h) { head.appendChild(el('th', null, h)); });
        fill($('l-table'), el('table', null, el('thead', null, head), libraryBody));
      }
      data.clips.forEach(function (c) { libraryBody.appendChild(libraryRow(c)); });
    }).catch(fail).then(function () { libraryLoading = false; });
  }
  function loadLibrary() {
    loadFilters();
    const query = {};
    [['text', 'l-text'], ['from', 'l-from'], ['to', 'l-to'], ['source', 'l-source'], ['camera', 'l-camera'],
     ['codec', 'l-codec'], ['rating', 'l-rating'], ['pick', 'l-pick'], ['sort', 'l-sort']].forEach(function (pair) {
      const v = $(pair[1]).value.trim();
      if (v) query[pair[0]] = v;
    });
    libraryQuery = query;
    libraryNext = null;
    return libraryPage(query, null);
  }
  function loadMoreLibrary() {
    if (libraryNext && !libraryLoading) libraryPage(libraryQuery, libraryNext);
  }
  $('l-more').addEventListener('click', loadMoreLibrary);
  window.addEventListener('scroll', function () {
    if (document.body.dataset.view !== 'library') return;
    const more = $('l-more');
    if (!more.hidden && more.getBoundingClientRect().top < window.innerHeight + 400) loadMoreLibrary();
  }, {passive: true});
  let searchTimer = null;
  ['l-text', 'l-from', 'l-to', 'l-source', 'l-camera', 'l-codec', 'l-rating', 'l-pick', 'l-sort'].forEach(function (id) {
    $(id).addEventListener(id === 'l-text' ? 'input' : 'change', function () {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(loadLibrary, 200);
    });
  });

  // What other stations add or mark arrives through the shared library; the service
  // answers this question as soon as something came in, and the open view is redrawn.
  let libraryRevision = null;
  let sharedState = 'off';
  // Says whether the connection's state changed (the caller redraws the offloads then).
  function drawShared(shared) {
    const line = $('shared-line');
    line.hidden = !shared || shared.state === 'off';
    line.dataset.state = shared ? shared.state : 'off';
    line.textContent = shared && shared.state !== 'off' ? shared.text : '';
    const was = sharedState;
    sharedState = shared ? shared.state : 'off';
    return was !== sharedState;
  }
  // Every station's offloads as the shared library has them, with their reports.
  function loadSharedOffloads() {
    const box = $('l-shared');
    if (sharedState !== 'connected') { box.hidden = true; return; }
    q.api('GET', '/api/shared/offloads').then(function (data) {
      box.hidden = false;
      if (!data.offloads.length) { fill($('l-shared-table'), el('div', {class: 'empty'}, 'No offloads yet.')); return; }
      const body = el('tbody');
      data.offloads.forEach(function (o) {
        const base = '/api/shared/offloads/' + o.uid;
        body.appendChild(el('tr', null, el('td', null, o.card), el('td', null, o.station_name || o.station),
          el('td', null, o.project), el('td', null, o.state), el('td', null, String(o.files_done) + ' of ' + o.files_total),
          el('td', null, (o.started_at || '').replace('T', ' ').slice(0, 16)),
          el('td', null, o.report_written_at
            ? el('button', {type: 'button', class: 'btn', onclick: function () {
              q.ingest.openReport(o.uid, o.card, base, ['csv']);
            }}, 'Report') : '')));
      });
      const head = el('tr');
      ['Card', 'Station', 'Project', 'State', 'Files', 'Started', ''].forEach(function (h) { head.appendChild(el('th', null, h)); });
      fill($('l-shared-table'), el('table', null, el('thead', null, head), body));
    }, function () { box.hidden = true; });
  }
  function waitForChanges() {
    const since = libraryRevision === null ? 0 : libraryRevision;
    q.api('GET', '/api/library/changes?since=' + since).then(function (answer) {
      const sharedMoved = drawShared(answer.shared);
      const changed = libraryRevision !== null && answer.revision !== libraryRevision;
      libraryRevision = answer.revision;
      const v = document.body.dataset.view;
      if (v === 'library' && (changed || sharedMoved)) loadSharedOffloads();
      if (changed) {
        if (v === 'library') loadLibrary();
        if (v === 'review') loadReview();
        if (v === 'publish' || v === 'handoff') loadSelects(v);
      }
      waitForChanges();
    }, function () { setTimeout(waitForChanges, 3000); });
  }
  waitForChanges();

  let initial = document.body.dataset.view;
  try { initial = sessionStorage.getItem('quenmar.view') || initial; } catch (err) { /* ignore */ }
  show(initial);
  syncStart();
})();
