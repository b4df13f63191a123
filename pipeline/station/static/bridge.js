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
  // Builds an element for the page's scripts; text children are set as text, never parsed as HTML.
  function el(tag, attrs) {
    const node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'class') node.className = attrs[k];
      else if (k.slice(0, 2) === 'on') node.addEventListener(k.slice(2), attrs[k]);
      else if (attrs[k] !== null && attrs[k] !== undefined && attrs[k] !== false) node.setAttribute(k, attrs[k]);
    });
    for (let i = 2; i < arguments.length; i++) {
      const c = arguments[i];
      if (c === null || c === undefined || c === false) continue;
      node.appendChild(typeof c === 'object' ? c : document.createTextNode(String(c)));
    }
    return node;
  }
  return { shell: shell, inShell: !!shell, invoke: invoke, status: status, api: api, el: el };
})();
if (window.quenmar.inShell) document.documentElement.classList.add('in-shell');
