window.quenmar = (function () {
  const shell = window.__SHELLKIT__ || null;
  function invoke(command, args) {
    if (!shell || !shell.core || typeof shell.core.invoke !== 'function') {
      return Promise.reject('not running inside Quenmar');
    }
    try { return Promise.resolve(shell.core.invoke(command, args)); }
    catch (err) { return Promise.reject(String(err)); }
  }
  function status(text, isError) {
    const el = document.getElementById('status');
    if (!el) return;
    el.textContent = text || '';
    el.classList.toggle('error', !!isError);
  }
  // Calls the console service; rejects with the service's own error text.
  function api(method, path, body) {
    const init = {method: method, headers: {}};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(path, init).then(function (r) {
      return r.text().then(function (text) {
        let data = null;
        try { data = text ? JSON.parse(text) : null; } catch (err) { data = {error: text}; }
        if (!r.ok) throw (data && data.error) || ('HTTP ' + r.status);
        return data;
      });
    });
  }
  return { shell: shell, inShell: !!shell, invoke: invoke, status: status, api: api };
})();
if (window.quenmar.inShell) document.documentElement.classList.add('in-shell');
