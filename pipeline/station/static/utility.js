(function () {
  const q = window.quenmar;
  if (!q.inShell) return;  // in a plain browser Done and Back are ordinary links
  document.querySelectorAll('[data-close]').forEach(function (el) {
    el.addEventListener('click', function (event) {
      event.preventDefault();
      q.invoke('close_utility_window', {utility: el.dataset.close}).catch(function (err) {
        q.status(String(err), true);
      });
    });
  });
  const current = document.querySelector('.card.current');
  if (current) current.scrollIntoView({block: 'start'});
})();
