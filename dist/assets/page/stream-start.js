// The one chain every stream start and every disconnect_streaming of the
// page goes through, the ad-hoc session's and the unattended part's alike.

import { invoke } from '../bridge.js';

// The native side runs one stream at a time. Each start waits until the start
// before it has answered and every teardown asked for before it has answered,
// and a start whose session ended while it ran is taken down again before the
// next one begins, so that no teardown can hit a newer session's stream.
export const STALE = Symbol('stale');
let previousStart = Promise.resolve();
let teardownsInFlight = Promise.resolve();

// Every disconnect_streaming of the page goes through here; the answer is
// the caller's.
export function disconnectStreaming(args) {
  const call = invoke('disconnect_streaming', args);
  const answered = call.catch(() => {});
  teardownsInFlight = Promise.all([teardownsInFlight, answered]);
  return call;
}

// Answers null once started, {error} on a failure, or STALE when the session
// that asked (isCurrent) has ended meanwhile.
export function startStreaming(args, isCurrent) {
  const run = previousStart
    .then(() => teardownsInFlight)
    .then(async () => {
      if (!isCurrent()) return STALE;
      try {
        await invoke('start_streaming', args);
      } catch (error) {
        return isCurrent() ? { error } : STALE;
      }
      if (isCurrent()) return null;
      await disconnectStreaming({ keepSignaling: true }).catch(() => {});
      return STALE;
    });
  previousStart = run.catch(() => {});
  return run;
}
