// Runs at document start in the shell's passkey script world, in the top
// frame only, and does nothing outside the app origin; page scripts cannot
// reach this world, and frames have no relay at all. Passes the page script's passkey requests to
// the shell and its answers back, as JSON text in DOM events. The shell
// answers a message at once, or with null when a ceremony starts: its result
// then comes later as a reply event the shell sends from this world.
(function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tavroPasskey;
  if (!channel) return;

  function answer(text) {
    document.dispatchEvent(new CustomEvent('tavro-passkey:reply', { detail: text }));
  }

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
    channel.postMessage(detail).then(
      function (reply) {
        if (typeof reply === 'string') answer(reply);
        else if (reply !== null) refuse(detail);
      },
      function () {
        refuse(detail);
      });
  });
})();
