// Runs at document start in the shell's own script world, in every frame.
// Page scripts cannot reach this world, so what it adds to a message (which
// frame sent it, and the origin of the document that sent it) can be
// trusted; the call itself is passed on as the page wrote it and checked by
// the shell.
(function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tavroShell;
  if (!channel) return;
  const frame = window.top === window ? 'main' : 'sub';

  function answer(id, reply) {
    reply.id = id;
    document.dispatchEvent(new CustomEvent('tavro-shell:reply', { detail: JSON.stringify(reply) }));
  }

  document.addEventListener('tavro-shell:call', function (event) {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    let request;
    try {
      request = JSON.parse(detail);
    } catch (error) {
      return;
    }
    // Without a usable id there is nobody to answer.
    if (request === null || typeof request !== 'object' || !Number.isSafeInteger(request.id)) return;
    const id = request.id;
    if (typeof request.call !== 'string') {
      answer(id, { ok: false, error: 'invalid call: the call is not text' });
      return;
    }
    // This world's own view of the document's origin; page scripts cannot
    // change what it returns here.
    channel.postMessage({ frame: frame, origin: self.origin, call: request.call }).then(
      function (replyText) {
        let reply = null;
        try {
          reply = JSON.parse(replyText);
        } catch (error) {
          // Answered below as unreadable.
        }
        if (reply === null || typeof reply !== 'object') {
          reply = { ok: false, error: 'the shell sent an unreadable reply' };
        }
        answer(id, reply);
      },
      function (error) {
        answer(id, { ok: false, error: String(error && error.message ? error.message : error) });
      });
  });
})();
