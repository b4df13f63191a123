// Drives as drives: the cards and drives mounted now, each offered as the card to
// offload or as a destination; the recent destinations of the project; a folder
// chooser for every destination. The service answers the drive list as soon as a
// drive is mounted or unmounted, so a card put in appears here at once.
(function () {
  const q = window.quenmar;
  const $ = function (id) { return document.getElementById(id); };
  const dir = $('i-dir');
  const destInputs = [$('i-dest-1'), $('i-dest-2'), $('i-dest-3'), $('i-dest-4')];
  let known = null;  // mount points shown so far (null before the first answer)
  let fresh = {};    // mount point: time it appeared while the console was open

  const el = q.el;
  function size(bytes) {
    return bytes >= 1e12 ? (bytes / 1e12).toFixed(2) + ' TB' : bytes >= 1e9 ? (bytes / 1e9).toFixed(1) + ' GB'
      : (bytes / 1e6).toFixed(0) + ' MB';
  }
  function put(input, path) {
    input.value = path;
    input.dispatchEvent(new Event('input', {bubbles: true}));
  }
  function useAsCard(path) {
    put(dir, path);
    q.status('Card: ' + path);
  }
  function addDestination(path) {
    if (destInputs.some(function (i) { return i.value.trim() === path; })) return;
    const free = destInputs.find(function (i) { return i.value.trim() === ''; });
    if (!free) { q.status('An offload goes to at most four destinations.', true); return; }
    put(free, path);
    q.status('Destination: ' + path);
  }

  function draw(volumes) {
    const now = Date.now();
    const points = volumes.map(function (v) { return v.mount_point; });
    if (known !== null) {
      points.forEach(function (p) { if (known.indexOf(p) < 0) fresh[p] = now; });
    }
    known = points;
    if (!volumes.length) { $('i-drives').replaceChildren(el('div', {class: 'empty'}, 'No drives mounted.')); return; }
    const list = el('div');
    volumes.forEach(function (v) {
      const isNew = fresh[v.mount_point] && now - fresh[v.mount_point] < 60000;
      const card = !!v.camera;
      const row = el('div', {class: 'drive' + (isNew ? ' new' : ''), 'data-drive': v.mount_point,
                             'data-drive-kind': card ? 'card' : 'drive'},
        el('b', null, v.name),
        el('span', {class: 'meta'}, v.mount_point + ' · ' + v.file_system + ' · ' + size(v.free) + ' free of ' +
          size(v.size) + (v.read_only ? ' · read-only' : '') + (card ? ' · likely ' + v.camera : '') +
          (isNew ? ' · just mounted' : '')),
        el('button', {type: 'button', class: 'btn', 'data-use-card': v.mount_point,
                      onclick: function () { useAsCard(v.mount_point); }}, 'Offload this card'));
      if (!v.read_only) {
        row.appendChild(el('button', {type: 'button', class: 'btn', 'data-use-destination': v.mount_point,
                                      onclick: function () { addDestination(v.mount_point); }}, 'Add as destination'));
      }
      // A card put in while the console is open is offered as the card to offload.
      if (isNew && card && dir.value.trim() === '' && !dir.dataset.touched) useAsCard(v.mount_point);
      list.appendChild(row);
    });
    $('i-drives').replaceChildren(list);
  }

  function drawRecent(folders) {
    if (!folders || !folders.length) { $('i-recent').replaceChildren(); return; }
    const row = el('div', {class: 'recent'}, 'Recent destinations of this project:');
    folders.forEach(function (f) {
      row.appendChild(el('button', {type: 'button', class: 'btn', 'data-recent': f,
                                    onclick: function () { addDestination(f); }}, f));
    });
    $('i-recent').replaceChildren(row);
  }

  let token = '';
  function watch() {
    q.api('GET', '/api/volumes' + (token ? '?since=' + encodeURIComponent(token) : '')).then(function (r) {
      token = r.token;
      draw(r.volumes);
      setTimeout(watch, 0);
    }, function () { setTimeout(watch, 3000); });
  }
  function recent() {
    q.api('GET', '/api/state').then(function (s) { drawRecent(s.settings.recent_destinations); }, function () {});
  }
  document.addEventListener('offload-started', recent);
  watch();
  recent();

  // A folder chooser for each destination (in the shell, where there is one).
  document.querySelectorAll('[data-choose-dest]').forEach(function (button) {
    button.addEventListener('click', function () {
      const input = destInputs[Number(button.dataset.chooseDest) - 1];
      const dialog = q.shell && q.shell.dialog;
      if (!dialog || typeof dialog.open !== 'function') { input.focus(); return; }
      Promise.resolve().then(function () {
        return dialog.open({folders: true, title: 'Choose a destination folder'});
      }).then(function (picked) {
        const path = Array.isArray(picked) ? picked[0] : (picked && typeof picked === 'object' ? picked.path : picked);
        if (typeof path === 'string' && path !== '') put(input, path);
        input.focus();
      }, function (err) { q.status('The folder chooser failed: ' + err, true); });
    });
  });
})();
