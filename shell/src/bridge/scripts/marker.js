// Runs at document start in the page's own script world, top frame only.
// Defines the page-global marker and a call function on it. The shell
// appends the call that passes the window label.
(function (windowLabel) {
  'use strict';
  if ('__NATIVE_SHELL__' in window) return;

  // Taken now, before any page script can replace them.
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const CustomEventType = CustomEvent;
  const PromiseType = Promise;
  const ErrorType = Error;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;

  const pending = Object.create(null);
  let nextId = 1;

  listen.call(doc, 'tavro-shell:reply', function (event) {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    let reply;
    try {
      reply = parse(detail);
    } catch (error) {
      return;
    }
    if (reply === null || typeof reply !== 'object') return;
    const entry = pending[reply.id];
    if (entry === undefined) return;
    delete pending[reply.id];
    if (reply.ok === true) entry.resolve(reply.value);
    else entry.reject(new ErrorType(String(reply.error)));
  });

  function invoke(cmd, args) {
    return new PromiseType(function (resolve, reject) {
      const id = nextId++;
      let detail;
      try {
        const call = args === undefined ? { cmd: cmd } : { cmd: cmd, args: args };
        detail = stringify({ id: id, call: stringify(call) });
      } catch (error) {
        reject(error);
        return;
      }
      pending[id] = { resolve: resolve, reject: reject };
      dispatch.call(doc, new CustomEventType('tavro-shell:call', { detail: detail }));
    });
  }

  const label = String(windowLabel);
  const marker = freeze({
    metadata: freeze({
      currentWindow: freeze({ label: label }),
      currentWebview: freeze({ label: label }),
    }),
    invoke: invoke,
  });
  // Defaults of a defined property: not writable, enumerable or configurable.
  Object.defineProperty(window, '__NATIVE_SHELL__', { value: marker });
})
