(function () {
  const q = window.quenmar;
  document.querySelectorAll('form.settings-form').forEach(function (form) {
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      const values = {};
      form.querySelectorAll('[name]').forEach(function (input) { values[input.name] = input.value; });
      if ('default_destinations' in values) {
        values.default_destinations = values.default_destinations.split('\n')
          .map(function (s) { return s.trim(); }).filter(Boolean);
      }
      q.api('POST', '/api/settings', values).then(function () { q.status('Saved.'); },
        function (err) { q.status(String(err), true); });
    });
  });
  const backup = document.getElementById('s-backup');
  if (backup) backup.addEventListener('click', function () {
    q.api('POST', '/api/backup', {}).then(function (r) {
      q.status('Backed up to ' + r.path + '.');
      setTimeout(function () { location.reload(); }, 800);
    }, function (err) { q.status(String(err), true); });
  });
  document.querySelectorAll('[data-restore]').forEach(function (button) {
    button.addEventListener('click', function () {
      if (!confirm('Replace the station records with the backup ' + button.dataset.restore + '?')) return;
      q.api('POST', '/api/restore', {name: button.dataset.restore}).then(function () {
        q.status('Restored from ' + button.dataset.restore + '.');
      }, function (err) { q.status(String(err), true); });
    });
  });
})();
