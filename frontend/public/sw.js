/* Tavro Finance push worker. It only shows the finance server's push
   notifications and brings a window to them when clicked; it handles no fetch
   events, so nothing is cached. It keeps no state between events. */
'use strict';

const DEFAULT_MESSAGE = Object.freeze({
  title: 'Tavro Finance',
  body: 'Open Tavro Finance to review.',
  url: '/',
  tag: 'tavro-finance',
});

const ICON = '/icon-192.png';

// A newer worker takes over at once instead of waiting for old pages to close.
self.addEventListener('install', (event) => {
  event.waitUntil(self.skipWaiting());
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

function isPlainObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Lays the message's JSON members over the defaults; data that is not JSON
// becomes the body. Members we do not know are ignored.
function readMessage(data) {
  const message = Object.assign({}, DEFAULT_MESSAGE);
  if (!data) return message;
  const text = data.text();
  if (text === '') return message;
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    message.body = text;
    return message;
  }
  if (isPlainObject(parsed)) {
    for (const name of Object.keys(DEFAULT_MESSAGE)) {
      if (Object.prototype.hasOwnProperty.call(parsed, name)) message[name] = parsed[name];
    }
  }
  return message;
}

self.addEventListener('push', (event) => {
  const message = readMessage(event.data);
  event.waitUntil(
    self.registration.showNotification(message.title, {
      body: message.body,
      icon: ICON,
      badge: ICON,
      tag: message.tag,
      data: { url: message.url || '/' },
    }),
  );
});

async function showWindow(url) {
  const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  const target = windows.find((client) => 'focus' in client);
  if (!target) {
    await self.clients.openWindow(url);
    return;
  }
  // Focus without waiting for the navigation; a failed navigation only reaches the console.
  target.navigate(url).catch((error) => console.error('Notification navigation failed:', error));
  await target.focus();
}

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const data = event.notification.data;
  const url = (data && data.url) || '/';
  event.waitUntil(showWindow(url));
});
