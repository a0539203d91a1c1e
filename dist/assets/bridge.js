// The page's only way to the native side: commands, events, the settings
// store and opening the two allowed links.
//
// Transport: a command is posted as JSON text {"cmd": name, "args": {...}} to
// the script message handler "tuvra", whose promise resolves with the JSON
// text of the answer or rejects with the plain error text. The native side
// delivers an event by calling window.__tuvraEvent(name, payloadJsonText).

const handler = () => window.webkit?.messageHandlers?.tuvra;

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export async function invoke(cmd, args = {}) {
  const h = handler();
  if (!h) throw 'native bridge unavailable';
  let reply;
  try {
    reply = await h.postMessage(JSON.stringify({ cmd, args }));
  } catch (e) {
    throw errorText(e);
  }
  if (reply === undefined || reply === null || reply === '') return null;
  return JSON.parse(reply);
}

const listeners = new Map();

Object.defineProperty(window, '__tuvraEvent', {
  value(name, payloadJson) {
    const set = listeners.get(name);
    if (!set) return;
    const payload = payloadJson === undefined ? null : JSON.parse(payloadJson);
    for (const cb of [...set]) {
      try {
        cb({ event: name, payload });
      } catch (e) {
        console.error(e);
      }
    }
  },
  writable: false,
  configurable: false,
});

// Resolves with a function that removes the listener again.
export async function listen(name, cb) {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(cb);
  await invoke('plugin:event|listen', { event: name });
  return () => {
    set.delete(cb);
    if (set.size === 0) {
      listeners.delete(name);
      invoke('plugin:event|unlisten', { event: name }).catch(() => {});
    }
  };
}

// The page's settings file; the native side chooses its place.
export const store = {
  get: (key) => invoke('plugin:store|get', { key }),
  set: (key, value) => invoke('plugin:store|set', { key, value }),
  save: () => invoke('plugin:store|save', {}),
};

export const openUrl = (url) => invoke('plugin:shell|open', { path: url });
