// The page side of the global script API, injected at document start in the top frame of every
// page in a shell window. Calls travel as DOM events to the relay (relay.js), which lives in a
// private script world and is the only script that can reach the native message handler. A page
// can therefore only speak for itself: frames do not get the relay, and the native side decides
// who is calling from the webview, never from the message.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__SHELLKIT__')) return;

  // Captured before any page script runs, so a page that replaces them only breaks itself.
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const addListener = EventTarget.prototype.addEventListener;
  const NativeCustomEvent = CustomEvent;
  const NativePromise = Promise;
  const NativeMap = Map;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;

  // Replies carry the id of their call; the session part keeps a late reply meant for a previous
  // document from settling a call of this one.
  const session = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join('');
  let counter = 0;
  const pending = new NativeMap();

  function post(type, detail) {
    dispatch.call(doc, new NativeCustomEvent(type, { detail }));
  }

  function invoke(command, args) {
    return new NativePromise((resolve, reject) => {
      if (typeof command !== 'string' || command === '') {
        reject('a command needs a name');
        return;
      }
      const id = session + ':' + ++counter;
      let message;
      try {
        message = id + '\n' + stringify({ cmd: command, args: args === undefined ? {} : args });
      } catch (error) {
        reject('the arguments of ' + command + ' cannot be sent: ' + error);
        return;
      }
      pending.set(id, { resolve, reject });
      post('shellkit:invoke', message);
    });
  }

  addListener.call(doc, 'shellkit:reply', (event) => {
    if (typeof event.detail !== 'string') return;
    let reply;
    try {
      reply = parse(event.detail);
    } catch (error) {
      return;
    }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value);
    else call.reject(reply.error);
  });

  const listeners = new NativeMap();
  let nextListener = 0;

  function deliver(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try {
        handler({ event: name, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // The native side delivers an event to each window that listens to it once; the page hands
  // it to every handler of its own. The first handler of a name registers the page natively,
  // the last one to go unregisters it.
  const native = new NativeMap();

  function listen(name, handler) {
    if (typeof handler !== 'function') return NativePromise.reject('a listener must be a function');
    name = String(name);
    if (!listeners.has(name)) listeners.set(name, new NativeMap());
    const key = ++nextListener;
    listeners.get(name).set(key, handler);
    const unlisten = () => {
      const handlers = listeners.get(name);
      if (!handlers || !handlers.delete(key) || handlers.size > 0) return;
      listeners.delete(name);
      const id = native.get(name);
      native.delete(name);
      if (id !== undefined) invoke('event.unlisten', { id }).catch(() => {});
    };
    if (native.has(name)) return NativePromise.resolve(unlisten);
    native.set(name, undefined);
    // A page that may not listen natively still hears its own emits.
    return invoke('event.listen', { event: name }).then(
      (id) => {
        if (native.has(name)) native.set(name, id);
        else invoke('event.unlisten', { id }).catch(() => {});
        return unlisten;
      },
      () => unlisten);
  }

  // Events the native side sends to the page arrive through the relay.
  addListener.call(doc, 'shellkit:event', (event) => {
    if (typeof event.detail !== 'string') return;
    try {
      const message = parse(event.detail);
      deliver(String(message.event), message.payload);
    } catch (error) {
      console.error(error);
    }
  });

  const api = {
    core: freeze({ invoke }),
    event: freeze({
      // To every window that listens, this page included; a page that may not emit natively
      // still reaches its own listeners.
      emit(name, payload) {
        name = String(name);
        return invoke('event.emit', { event: name, payload }).then(
          () => undefined,
          () => deliver(name, payload));
      },
      emitTo(target, name, payload) {
        return invoke('event.emit_to', { target: String(target), event: String(name), payload })
          .then(() => undefined);
      },
      listen,
      once(name, handler) {
        let stop = null;
        const done = listen(name, (event) => {
          if (stop) stop();
          handler(event);
        });
        done.then((unlisten) => { stop = unlisten; });
        return done;
      },
    }),
  };
  // Plug-in scripts add their members next; the object is frozen after them.
  Object.defineProperty(window, '__SHELLKIT__', { value: api, enumerable: true });
})();
