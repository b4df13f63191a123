// Runs in the private script world "shellkit", the only world where the native message handler
// is registered. It forwards the page's calls and hands replies and events back as DOM events.
(function () {
  'use strict';
  const handler = window.webkit.messageHandlers.shellkit;
  document.addEventListener('shellkit:invoke', (event) => {
    if (typeof event.detail === 'string') handler.postMessage(event.detail);
  });
  Object.defineProperty(window, '__shellkitRelay', {
    value: Object.freeze({
      deliver(type, message) {
        document.dispatchEvent(new CustomEvent(type, { detail: message }));
      },
    }),
  });
})();
