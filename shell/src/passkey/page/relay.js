// Runs at document start in the shell's passkey script world, in the top
// frame only, and does nothing outside the app origin; page scripts cannot
// reach this world, and frames have no relay at all. Passes the page script's passkey requests to
// the shell and its answers back, as JSON text in DOM events. The shell
// answers a message at once, or with null when a ceremony starts: its result
// then comes later through tavroPasskeyResult, which the shell calls in this
// world with the token of the document that asked.
(function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tavroPasskey;
  if (!channel) return;

  function answer(text) {
    document.dispatchEvent(new CustomEvent('tavro-passkey:reply', { detail: text }));
  }

  // Names this document to the shell. A result that comes after the page was
  // reloaded or left carries another token and goes nowhere; one for a page
  // that stayed (a navigation that did not happen) still reaches it.
  const token = Array.from(crypto.getRandomValues(new Uint8Array(16)), function (byte) {
    return byte.toString(16).padStart(2, '0');
  }).join('');
  Object.defineProperty(window, 'tavroPasskeyResult', {
    value: function (documentToken, text) {
      if (documentToken === token && typeof text === 'string') answer(text);
    },
  });

  // The shell stays silent towards pages it does not serve; the call then
  // ends here rather than waiting for ever.
  function refuse(detail) {
    let id;
    try {
      id = JSON.parse(detail).id;
    } catch (error) {
      return;
    }
    if (!Number.isSafeInteger(id)) return;
    answer(JSON.stringify({ id: id, ok: false, name: 'NotAllowedError', message: 'The shell refused the passkey request.' }));
  }

  document.addEventListener('tavro-passkey:request', function (event) {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    channel.postMessage({ document: token, request: detail }).then(
      function (reply) {
        if (typeof reply === 'string') answer(reply);
        else if (reply !== null) refuse(detail);
      },
      function () {
        refuse(detail);
      });
  });
})();
