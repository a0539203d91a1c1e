// The code line: a code as it comes, its countdown and copying it.

import { TEXT } from './texts.js';
import { TIMING } from './constants.js';
import { isObject, shortened } from './helpers.js';
import { session, ui } from './state.js';
import { setStatus, showFailure, showReconnect, showNewCodeButton } from './status.js';

// A code is read aloud and typed by a person. The backend's codes are about a
// dozen characters, and the code line shows about twenty; a text beyond 32
// characters is no code anyone could pass on, so it is refused. The native
// side drops such a frame already; this holds whatever reaches the page.
const MAX_CODE_LENGTH = 32;

export function stopCountdown() {
  if (session.countdownTimer !== null) {
    clearInterval(session.countdownTimer);
    session.countdownTimer = null;
  }
}

export function emptyCountdownLine() {
  ui.expiry.textContent = '';
  ui.expiry.classList.remove('expired', 'expiring');
}

function drawCountdown() {
  const t = Math.floor(session.remainingSeconds);
  if (t <= 0) {
    ui.expiry.textContent = TEXT.codeExpiredLine;
    ui.expiry.classList.add('expired');
    ui.code.classList.add('expired');
    return;
  }
  ui.expiry.textContent = TEXT.remaining(Math.floor(t / 60), t % 60);
  ui.expiry.classList.remove('expired');
  ui.code.classList.remove('expired');
  ui.expiry.classList.toggle('expiring', session.remainingSeconds <= 60);
}

const secondsUntilDeadline = () =>
  Math.max(0, Math.ceil((session.codeDeadline - Date.now()) / 1000));

// Each tick recomputes from the deadline: a decrementing count drifts while the
// machine sleeps or the hidden window's timers are throttled.
function tickCountdown() {
  session.remainingSeconds =
    session.codeDeadline !== null ? secondsUntilDeadline() : session.remainingSeconds - 1;
  drawCountdown();
  if (session.remainingSeconds <= 0) {
    stopCountdown();
    setStatus(TEXT.codeExpiredStatus, 'error');
  }
}

function startCountdown(seconds) {
  stopCountdown();
  session.remainingSeconds = Math.floor(seconds);
  drawCountdown();
  if (session.remainingSeconds > 0) {
    session.countdownTimer = setInterval(tickCountdown, TIMING.countdownTickMs);
  }
}

export function resumeCountdown() {
  if (session.codeDeadline === null) return;
  const seconds = secondsUntilDeadline();
  startCountdown(seconds);
  if (seconds === 0) setStatus(TEXT.codeExpiredStatus, 'error');
}

export function clearCode() {
  ui.code.textContent = TEXT.codePlaceholder;
  ui.code.classList.add('placeholder');
  ui.code.classList.remove('expired');
  session.currentCode = null;
  session.codeDeadline = null;
  showNewCodeButton(false);
  stopCountdown();
  emptyCountdownLine();
}

// A code that no person could read or type: refused as a request for a code
// that failed, with the reconnect block as the way on.
function refuseCode(code) {
  clearCode();
  const detail = typeof code === 'string' ? `code longer than ${MAX_CODE_LENGTH} characters` : 'code is not a text';
  showFailure(TEXT.newCodeFailed, detail);
  showReconnect(true);
}

export function onCodeAssigned(payload) {
  const p = isObject(payload) ? payload : {};
  const code = p.code;
  if (typeof code !== 'string' || shortened(code, MAX_CODE_LENGTH) !== code) {
    refuseCode(code);
    return;
  }
  session.lostServerReason = null;
  showReconnect(false);
  ui.code.textContent = code;
  ui.code.classList.remove('placeholder', 'expired');
  session.currentCode = code;
  showNewCodeButton(true);
  if (typeof p.expiresInSec === 'number' && Number.isFinite(p.expiresInSec)) {
    session.codeDeadline = Date.now() + p.expiresInSec * 1000;
    startCountdown(p.expiresInSec);
  } else {
    session.codeDeadline = null;
    stopCountdown();
    emptyCountdownLine();
  }
  setStatus(TEXT.waitingForTechnician, 'waiting');
}

export function onCopy() {
  if (session.currentCode === null) return;
  let writing;
  try {
    writing = navigator.clipboard.writeText(session.currentCode);
  } catch {
    // A web view without the clipboard interface: ignored like a failed copy.
    return;
  }
  writing.then(
    () => {
      ui.copyBtn.textContent = TEXT.copied;
      clearTimeout(session.copyTimer);
      session.copyTimer = setTimeout(() => {
        ui.copyBtn.textContent = TEXT.copy;
      }, TIMING.copyFeedbackMs);
    },
    () => {},
  );
}
