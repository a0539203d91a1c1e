// Timings and shown lengths that more than one part of the page uses.

export const TIMING = Object.freeze({
  countdownTickMs: 1000,
  copyFeedbackMs: 1500,
  iceGraceMs: 10000,
});

// Outside texts the page shows (file names and paths, IP prefixes) are cut to
// at most this many characters, the last one "…": room for any real name,
// path or prefix, and still something a person reads and the layout holds.
export const SHOWN_LENGTH = Object.freeze({ name: 120, prefix: 64 });
