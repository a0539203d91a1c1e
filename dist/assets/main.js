// The page script: the person's side of a session (code, join request,
// monitor choice, stream, relayed offer and candidates, health and teardown),
// files, the pause banner, the keyboard rules of the dialogs, the settings,
// the trusted technicians and the hidden unattended card.
//
// Everything from outside the page (codes, prefixes, names, paths, error
// texts) is written with textContent or into created elements, never parsed
// as markup.

import { invoke, listen, store, openUrl } from './bridge.js';

const VERSION = '1.1.0';
// Mirror the build settings TUVRA_WEB_HOST and TUVRA_SOURCE_URL; the page tests
// compare them with the values the build uses.
const VIEWER_URL = 'https://vodar.example/vodar';
const SOURCE_URL = 'https://code.example/morvik/vodar';

const TIMING = Object.freeze({
  countdownTickMs: 1000,
  copyFeedbackMs: 1500,
  iceGraceMs: 10000,
});
const LARGE_CODE_SIZE = '2.75rem';
// Candidates held before the stream starts; a flood beyond this is dropped.
const MAX_BUFFERED_CANDIDATES = 256;
const MIN_PASSWORD_LENGTH = 8;
// A code is read aloud and typed by a person. The backend's codes are about a
// dozen characters, and the code line shows about twenty; a text beyond 32
// characters is no code anyone could pass on, so it is refused. The native
// side drops such a frame already; this holds whatever reaches the page.
const MAX_CODE_LENGTH = 32;
// Outside texts the page shows (file names and paths, IP prefixes) are cut to
// at most this many characters, the last one "…": room for any real name,
// path or prefix, and still something a person reads and the layout holds.
const SHOWN_LENGTH = Object.freeze({ name: 120, prefix: 64 });

// Every text the script writes, Turkish and German, in one place.
const TEXT = Object.freeze({
  codePlaceholder: '— — —',
  copy: 'Kopyala',
  copied: 'Kopyalandı!',
  serverUnreachableAtLoad:
    'Sunucuya ulaşılamıyor — internet bağlantınızı kontrol edip "Yeniden bağlan" düğmesine basın.',
  requestingCode: 'Yeni kod alınıyor…',
  newCodeFailed: 'Yeni kod alınamadı. Lütfen yeniden deneyin.',
  reconnecting: 'Yeniden bağlanıyor…',
  reconnectFailed: 'Yeniden bağlanılamadı. Lütfen yeniden deneyin.',
  waitingForTechnician: 'Teknisyenin bağlanması bekleniyor…',
  codeExpiredLine: 'Kodun süresi doldu',
  codeExpiredStatus: 'Kodun süresi doldu — lütfen yeni kod alın.',
  remaining: (minutes, seconds) => `Kalan süre ${minutes}:${String(seconds).padStart(2, '0')}`,
  request: (country, prefix, trusted) =>
    'Bağlantı isteği: ' +
    (country !== null ? `${country} · ${prefix}` : prefix) +
    (trusted ? ' · tanınan teknisyen (önceki bağlantı)' : ''),
  acceptFailed: 'Bağlantı kabul edilemedi. Lütfen yeniden deneyin.',
  acceptedChooseScreen: 'Bağlantı kabul edildi — paylaşılacak ekranı seçin…',
  declined: 'Reddedildi. Yeni kod alınıyor…',
  monitorOnly: 'Vodar',
  monitorMain: 'Ana vodar',
  monitorNth: (position) => `Vodar ${position}`,
  monitorSize: (width, height) => `${width} × ${height}`,
  monitorSizeUnknown: 'Bilinmeyen boyut',
  startSharing: 'Paylaşımı başlat',
  switchScreen: 'Ekranı değiştir',
  chooseMonitor: 'Lütfen bir vodar seçin.',
  switching: 'Vodar değiştiriliyor…',
  sharing: 'Ekranınız paylaşılıyor.',
  switchFailed: 'Vodar değiştirilemedi. Lütfen yeniden deneyin.',
  streamStarting: 'Paylaşım başlıyor…',
  startFailed: 'Paylaşım başlatılamadı. Lütfen yeniden deneyin.',
  offerFailed: 'Bağlantı kurulamadı. Lütfen yeniden deneyin.',
  requestCancelled: 'Teknisyen isteği iptal etti — kod hâlâ geçerli.',
  technicianEnded: 'Teknisyen bağlantıyı bitirdi.',
  unstable: 'Bağlantı dengesiz…',
  lostCodeValid: 'Bağlantı koptu — kod hâlâ geçerli, yeni bağlantı bekleniyor…',
  lost: 'Bağlantı koptu — yeni bağlantı bekleniyor…',
  connectionRelay: 'Bağlantı: sunucu üzerinden',
  connectionDirect: 'Bağlantı: doğrudan',
  serverLostWhileStreaming:
    'Sunucu bağlantısı koptu — paylaşım sürüyor. Durdurmak için "Bitir" düğmesine basın.',
  serverUnreachable: 'Sunucuya ulaşılamıyor — internet bağlantınızı kontrol edin.',
  serverNotResponding: 'Sunucu bağlantısı koptu — sunucu yanıt vermiyor.',
  rateLimited: 'Çok fazla bağlantı — lütfen biraz bekleyin.',
  serverClosed: 'Sunucu bağlantısı kesildi.',
  sharingEnded: 'Paylaşım bitti.',
  failedCapture: 'Vodar yakalama kesildi — paylaşım bitti.',
  failedTrackWrite: 'Teknisyenle bağlantı koptu — paylaşım bitti.',
  failedEncode: 'Vodar görüntüsü işlenemedi — paylaşım bitti. Lütfen yeniden paylaşın.',
  failedInternal: 'İç hata — paylaşım bitti.',
  stoppedByPerson: 'Paylaşım bitti. Yeni oturum için "Yeni kod" düğmesine basın.',
  failureDetail: (text) => `${text} — detail:`,

  fileOffer: (name, size) => `Teknisyen size "${name}" (${size}) dosyasını göndermek istiyor.`,
  fileAcceptFailed: 'Dosya kabul edilemedi.',
  fileReceived: (path) => `Dosya alındı: ${path}`,
  fileFailed: (name) => `"${name}" dosyası alınamadı.`,
  sendFileFailed: 'Dosya gönderilemedi.',

  trustedEmpty: 'Kayıtlı teknisyen yok.',
  trustedLabel: 'Teknisyen',
  trustedUnknownLabel: 'Unbekannt',
  trustedRemove: 'Çıkar',
  trustedRemoveLabel: (label, prefix) => `${label} (${prefix}) entfernen`,
  trustedRemoveQuestion: (label, prefix) =>
    `${label} (${prefix}) tanınan teknisyenler listesinden çıkarılacak. Sonraki bağlantıda yeniden onay vermeniz gerekir.`,
  openLogFailed: 'Kayıt dosyası açılamadı.',
  version: (version) => `Sürüm ${version}`,
  modalCancel: 'Vazgeç',

  unattendedUnpaired: 'Unattended-Modus — Gerät noch nicht gekoppelt. Bitte in den Einstellungen koppeln.',
  unattendedNoPassword: 'Unattended-Modus — Geräte-Passwort fehlt. Bitte in den Einstellungen setzen.',
  unattendedInactive: 'Unattended-Modus — noch nicht aktiviert.',
  unattendedActive: 'Unattended-Modus aktiv — Helfer verbinden sich über das Dashboard.',
  cardConnected: 'Verbunden',
  cardConnectedAs: (deviceId) => `Verbunden (${deviceId})`,
  cardInactive: 'Inaktiv',
  cardDisconnected: 'Getrennt — Verbindung wird neu aufgebaut…',
  cardReconnecting: (seconds, attempt) => `Neuer Verbindungsversuch in ${seconds} s (Versuch ${attempt})`,
  confirmTitle: 'Fernzugriff erlauben?',
  confirmMessage:
    'Jemand möchte auf diesen Bildschirm zugreifen und hat das richtige Geräte-Passwort eingegeben. Wer es ist, kann Tuvra nicht feststellen. Ohne Antwort wird der Zugriff nach 60 Sekunden automatisch abgelehnt.',
  confirmAllow: 'Erlauben',
  confirmDeny: 'Ablehnen',
  cardConfirmExpired: 'Zugriffsanfrage abgelaufen — automatisch abgelehnt.',
  cardPeerJoined: 'Teknisyen bağlandı',
  cardRevokedSession: 'Zugriff widerrufen — Sitzung beendet, bitte Gerät erneut koppeln.',
  cardRevoked: 'Zugriff widerrufen — bitte Gerät erneut koppeln.',
  cardSupersededSession: 'Eine andere Instanz hat übernommen — Sitzung beendet.',
  cardSuperseded: 'Eine andere Instanz hat übernommen.',
  cardLockedOut: 'Zu viele Fehlversuche — Zugriff für 1 Stunde gesperrt.',
  cardTechnicianLeft: 'Teknisyen bağlantıyı kesti.',
  cardConfirmWithdrawn: 'Zugriffsanfrage zurückgezogen — der Helfer hat abgebrochen.',
  cardStreamInterrupted: 'Übertragung unterbrochen — bereit für neue Verbindung.',
  errorPrefix: 'Fehler: ',
  streamErrorPrefix: 'Fehler beim Streamen: ',
  connectErrorPrefix: 'Fehler beim Verbindungsaufbau: ',
  unknownError: 'Bilinmeyen hata',
  unattendedFailureLog: '[unattended] action failed:',
  pairCodeMissing: 'Bitte Pairing-Code eingeben.',
  pairDefaultAlias: 'Mein Gerät',
  pairing: 'Verbinde …',
  pairedAs: (deviceId) => `Verbunden als ${deviceId}.`,
  passwordTooShort: 'Mindestens 8 Zeichen.',
  passwordSaving: 'Speichere …',
  passwordSaved: 'Passwort gespeichert.',
  passwordShow: 'Passwort anzeigen',
  passwordHide: 'Passwort verstecken',
  unpairTitle: 'Gerät entkoppeln',
  unpairMessage: 'Gerät wirklich entkoppeln? Du musst es dann erneut koppeln.',
  unpairConfirm: 'Entkoppeln',
  autostartChangeFailed: 'Otomatik başlatma değiştirilemedi.',
  autostartReadFailed: 'Otomatik başlatma durumu okunamadı.',
});

const STREAM_FAILED_TEXT = new Map([
  ['capture', TEXT.failedCapture],
  ['track-write', TEXT.failedTrackWrite],
  ['encode', TEXT.failedEncode],
]);

const UNREACHABLE_REASON_PREFIXES = [
  'connect:',
  'connect failed:',
  'invalid signaling url',
  'invalid ws url',
  'invalid origin',
];

// ---------------------------------------------------------------- helpers

const isSet = (value) => value !== null && value !== undefined;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isNonBlankText = (value) => typeof value === 'string' && value.trim() !== '';

// The text itself when it has at most `limit` characters (code points);
// otherwise its first limit - 1 characters and "…". Stops counting early, so a
// text of megabytes costs no more than a short one.
function shortened(text, limit) {
  let seen = 0;
  let cutAt = 0;
  for (const character of text) {
    seen += 1;
    if (seen > limit) return `${text.slice(0, cutAt)}…`;
    if (seen < limit) cutAt += character.length;
  }
  return text;
}

function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`page element #${id} is missing`);
  return element;
}

function make(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

const SVG_NS = 'http://www.w3.org/2000/svg';
function svgIcon(paths) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  for (const d of paths) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

// Displayed = takes part in layout (neither it nor an ancestor is display:none).
const isDisplayed = (element) => element.getClientRects().length > 0;

const invokeOr = (cmd, fallback) => invoke(cmd).catch(() => fallback);

function on(eventName, handler) {
  listen(eventName, (event) => handler(event.payload)).catch(() => {});
}

// ------------------------------------------------------------ RelayBuffer

// Holds the technician's offer (latest only) and candidates (in arrival order)
// until the native side has a peer to give them to.
class RelayBuffer {
  constructor(sinks) {
    this.sinks = sinks;
    this.streamingReady = false;
    this.pendingOffer = null;
    this.pendingIce = [];
    this.overflowed = false;
    // Advanced by every reset, so that a delivery of a reset buffer stops.
    this.epoch = 0;
  }

  offer(sdp) {
    if (!this.streamingReady) {
      this.pendingOffer = sdp;
      return;
    }
    this.sinks.sendOffer(sdp);
  }

  ice(candidate) {
    const init = {
      candidate: candidate.candidate ?? '',
      sdpMid: candidate.sdpMid ?? null,
      sdpMlineIndex: candidate.sdpMLineIndex ?? null,
      usernameFragment: candidate.usernameFragment ?? null,
    };
    if (!this.streamingReady) {
      if (this.pendingIce.length >= MAX_BUFFERED_CANDIDATES) {
        if (!this.overflowed) {
          console.warn(`[relay] ${MAX_BUFFERED_CANDIDATES} candidates wait for the stream; further ones are dropped`);
        }
        this.overflowed = true;
        return;
      }
      this.pendingIce.push(init);
      return;
    }
    this.sinks.sendIce(init);
  }

  async ready() {
    const epoch = this.epoch;
    this.streamingReady = true;
    if (this.pendingOffer !== null) {
      const sdp = this.pendingOffer;
      this.pendingOffer = null;
      await this.sinks.sendOffer(sdp);
    }
    if (this.epoch !== epoch) return;
    const candidates = this.pendingIce;
    this.pendingIce = [];
    for (const init of candidates) {
      if (this.epoch !== epoch) return;
      await this.sinks.sendIce(init);
    }
  }

  reset() {
    this.epoch += 1;
    this.streamingReady = false;
    this.pendingOffer = null;
    this.pendingIce = [];
    this.overflowed = false;
  }

  hasActivity() {
    return this.streamingReady || this.pendingOffer !== null || this.pendingIce.length > 0;
  }
}

// The relayed message of a "relay" payload, when it is one the page knows.
function relayedMessage(payload) {
  const message = isObject(payload) ? payload.payload : undefined;
  return isObject(message) && typeof message.kind === 'string' ? message : null;
}

function routeToBuffer(message, buffer) {
  if (message.kind === 'sdp' && isObject(message.sdp) && typeof message.sdp.sdp === 'string') {
    buffer.offer(message.sdp.sdp);
  } else if (message.kind === 'ice' && isObject(message.candidate)) {
    buffer.ice(message.candidate);
  }
}

// ------------------------------------------------------------- stream start

// The native side runs one stream at a time. Each start waits until the start
// before it has answered and every teardown asked for before it has answered,
// and a start whose session ended while it ran is taken down again before the
// next one begins, so that no teardown can hit a newer session's stream.
const STALE = Symbol('stale');
let previousStart = Promise.resolve();
let teardownsInFlight = Promise.resolve();

// Every disconnect_streaming of the page goes through here; the answer is
// the caller's.
function disconnectStreaming(args) {
  const call = invoke('disconnect_streaming', args);
  const answered = call.catch(() => {});
  teardownsInFlight = Promise.all([teardownsInFlight, answered]);
  return call;
}

// Answers null once started, {error} on a failure, or STALE when the session
// that asked (isCurrent) has ended meanwhile.
function startStreaming(args, isCurrent) {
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

// ------------------------------------------------- modal confirmation dialog

let openModal = null;

function openConfirmDialog({ title, message, confirmLabel, cancelLabel, danger = false }) {
  if (openModal) openModal.close(false);
  const returnFocus = document.activeElement;

  const backdrop = make('div', 'sharer-confirm-backdrop');
  backdrop.setAttribute('role', 'dialog');
  backdrop.setAttribute('aria-modal', 'true');
  backdrop.setAttribute('aria-labelledby', 'sharer-confirm-title');
  backdrop.setAttribute('aria-describedby', 'sharer-confirm-desc');
  const card = make('div', 'sharer-confirm-card');
  const heading = make('h2', 'sharer-confirm-title', title);
  heading.id = 'sharer-confirm-title';
  const description = make('p', 'sharer-confirm-desc', message);
  description.id = 'sharer-confirm-desc';
  const row = make('div', 'btn-row');
  const cancel = make('button', 'btn btn-secondary', cancelLabel ?? TEXT.modalCancel);
  const confirm = make('button', danger ? 'btn btn-danger' : 'btn btn-primary', confirmLabel);
  cancel.type = 'button';
  confirm.type = 'button';
  row.append(cancel, confirm);
  card.append(heading, description, row);
  backdrop.append(card);
  document.body.append(backdrop);
  cancel.focus();

  return new Promise((resolve) => {
    let answered = false;
    const close = (answer) => {
      if (answered) return;
      answered = true;
      backdrop.remove();
      if (openModal && openModal.close === close) openModal = null;
      if (returnFocus instanceof HTMLElement && returnFocus.isConnected) returnFocus.focus();
      resolve(answer);
    };
    openModal = { close };
    backdrop.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        close(false);
      } else if (event.key === 'Tab') {
        event.preventDefault();
        event.stopPropagation();
        const buttons = [cancel, confirm].filter((b) => !b.disabled);
        if (buttons.length === 0) return;
        const at = buttons.indexOf(document.activeElement);
        const step = event.shiftKey ? -1 : 1;
        const next = at === -1 ? (event.shiftKey ? buttons.length - 1 : 0) : (at + step + buttons.length) % buttons.length;
        buttons[next].focus();
      }
    });
    confirm.addEventListener('click', () => close(true));
    cancel.addEventListener('click', () => close(false));
    backdrop.addEventListener('click', (event) => {
      if (event.target === backdrop) close(false);
    });
  });
}

function closeConfirmDialog(answer) {
  if (openModal) openModal.close(answer);
}

// --------------------------------------------------------- unattended part

function unattendedErrorText(error) {
  console.warn(TEXT.unattendedFailureLog, error);
  return isNonBlankText(error) ? error : TEXT.unknownError;
}

const unattended = {
  active: false,
  pendingConfirmId: null,
  withdrawnConfirmId: null,
  relay: null,
  // Advanced whenever an unattended session ends or a new one joins.
  generation: 0,
  el: null,
};

// The end of an unattended session: its buffer and its open file offer go,
// and answers still on their way for it are not acted on.
function endUnattendedSession() {
  unattended.generation += 1;
  unattended.relay.reset();
  closeFileOffer();
}

function setupUnattended() {
  const el = {
    card: byId('unattended-card'),
    modeSelect: byId('unattended-mode-select'),
    setup: byId('unattended-setup'),
    pairCode: byId('unattended-pair-code'),
    pairAlias: byId('unattended-pair-alias'),
    pairBtn: byId('unattended-pair-btn'),
    pairStatus: byId('unattended-pair-status'),
    password: byId('unattended-password'),
    pwInput: byId('unattended-pw-input'),
    pwBtn: byId('unattended-pw-btn'),
    pwStatus: byId('unattended-pw-status'),
    activeBlock: byId('unattended-active'),
    deviceId: byId('unattended-device-id'),
    status: byId('unattended-status'),
    autostartToggle: byId('unattended-autostart-toggle'),
    autostartStatus: byId('unattended-autostart-status'),
    startBtn: byId('unattended-start-btn'),
    stopBtn: byId('unattended-stop-btn'),
    unpairBtn: byId('unattended-unpair-btn'),
  };
  unattended.el = el;
  unattended.relay = new RelayBuffer({
    sendOffer: async (sdp) => {
      try {
        await invoke('receive_offer', { sdp });
      } catch (error) {
        el.status.textContent = TEXT.connectErrorPrefix + unattendedErrorText(error);
      }
    },
    sendIce: (init) => invoke('receive_ice_candidate', init).catch(() => {}),
  });

  wrapPasswordInput(el.pwInput);
  installUnattendedControls(el);
  on('unattended-event', onUnattendedEvent);
  on('streaming-failed', () => {
    endUnattendedSession();
    el.status.textContent = TEXT.cardStreamInterrupted;
  });
}

function showBlock(block) {
  const { setup, password, activeBlock } = unattended.el;
  for (const candidate of [setup, password, activeBlock]) {
    candidate.style.display = candidate === block ? 'block' : 'none';
  }
}

async function refreshUnattended() {
  const el = unattended.el;
  window.dispatchEvent(new CustomEvent('tuvra-unattended-state-changed'));
  const mode = await invokeOr('unattended_get_mode', 'adhoc');
  el.modeSelect.value = mode;
  if (mode !== 'unattended') {
    showBlock(null);
    return;
  }
  const deviceId = await invokeOr('unattended_is_paired', null);
  if (!isSet(deviceId)) {
    showBlock(el.setup);
    return;
  }
  el.deviceId.textContent = String(deviceId);
  const passwordSet = await invokeOr('unattended_is_password_set', false);
  if (passwordSet !== true) {
    showBlock(el.password);
    return;
  }
  showBlock(el.activeBlock);
  try {
    unattended.active = (await invoke('unattended_is_active')) === true;
  } catch {
    // keep the last known state
  }
  el.status.textContent = unattended.active ? TEXT.cardConnected : TEXT.cardInactive;
  el.startBtn.style.display = unattended.active ? 'none' : 'block';
  el.stopBtn.style.display = unattended.active ? 'block' : 'none';
  try {
    el.autostartToggle.checked = (await invoke('is_autostart_enabled')) === true;
    el.autostartStatus.textContent = '';
  } catch (error) {
    el.autostartToggle.checked = false;
    el.autostartStatus.textContent = isNonBlankText(error) ? error : TEXT.autostartReadFailed;
  }
}

async function unattendedSummaryText() {
  const [deviceId, passwordSet, active] = await Promise.all([
    invokeOr('unattended_is_paired', null),
    invokeOr('unattended_is_password_set', false),
    invokeOr('unattended_is_active', false),
  ]);
  if (!isSet(deviceId)) return TEXT.unattendedUnpaired;
  if (passwordSet !== true) return TEXT.unattendedNoPassword;
  if (active !== true) return TEXT.unattendedInactive;
  return TEXT.unattendedActive;
}

async function askUnattendedConfirmation(confirmId) {
  unattended.pendingConfirmId = confirmId;
  const accepted = await openConfirmDialog({
    title: TEXT.confirmTitle,
    message: TEXT.confirmMessage,
    confirmLabel: TEXT.confirmAllow,
    cancelLabel: TEXT.confirmDeny,
  });
  if (unattended.pendingConfirmId === confirmId) unattended.pendingConfirmId = null;
  if (unattended.withdrawnConfirmId === confirmId) {
    unattended.withdrawnConfirmId = null;
    return;
  }
  invoke('unattended_confirm', { confirmId, accepted }).catch(() => {});
}

async function startUnattendedStream() {
  const relay = unattended.relay;
  const hadActivity = relay.hasActivity();
  // A technician who joins again ends the session of the earlier join.
  endUnattendedSession();
  const generation = unattended.generation;
  if (hadActivity) await disconnectStreaming({ keepSignaling: true }).catch(() => {});
  const started = await startStreaming({ monitorId: 0, sessionCode: '' }, () => unattended.generation === generation);
  if (started === STALE) return;
  if (started !== null) {
    relay.reset();
    unattended.el.status.textContent = TEXT.streamErrorPrefix + unattendedErrorText(started.error);
    return;
  }
  await relay.ready();
}

async function endUnattendedStream() {
  if (!unattended.relay.hasActivity()) return;
  endUnattendedSession();
  await disconnectStreaming({ keepSignaling: true, sendBye: true }).catch(() => {});
}

async function onUnattendedRelayBye() {
  const el = unattended.el;
  endUnattendedSession();
  const generation = unattended.generation;
  await disconnectStreaming({ keepSignaling: true }).catch(() => {});
  if (unattended.pendingConfirmId === null) {
    // Not over a technician who joined again meanwhile.
    if (unattended.generation === generation) el.status.textContent = TEXT.cardTechnicianLeft;
    return;
  }
  unattended.withdrawnConfirmId = unattended.pendingConfirmId;
  unattended.pendingConfirmId = null;
  closeConfirmDialog(false);
  el.status.textContent = TEXT.cardConfirmWithdrawn;
}

function onUnattendedEvent(payload) {
  if (!isObject(payload)) return;
  const el = unattended.el;
  switch (payload.kind) {
    case 'connected':
      unattended.active = true;
      el.status.textContent = isSet(payload.deviceId)
        ? TEXT.cardConnectedAs(payload.deviceId)
        : TEXT.cardConnected;
      refreshUnattended();
      break;
    case 'disconnected':
      el.status.textContent = TEXT.cardDisconnected;
      break;
    case 'reconnecting': {
      const seconds = typeof payload.after_ms === 'number' ? Math.round(payload.after_ms / 1000) : 0;
      const attempt = isSet(payload.attempt) ? payload.attempt : '?';
      el.status.textContent = TEXT.cardReconnecting(seconds, attempt);
      break;
    }
    case 'needs-confirm':
      if (isSet(payload.confirmId)) askUnattendedConfirmation(payload.confirmId);
      break;
    case 'confirm-expired':
      if (isSet(payload.confirmId) && payload.confirmId === unattended.pendingConfirmId) {
        unattended.pendingConfirmId = null;
        closeConfirmDialog(false);
        el.status.textContent = TEXT.cardConfirmExpired;
      }
      break;
    case 'peer-joined':
      el.status.textContent = TEXT.cardPeerJoined;
      startUnattendedStream();
      break;
    case 'revoked':
    case 'superseded': {
      const hadSession = unattended.relay.hasActivity();
      endUnattendedSession();
      if (hadSession) disconnectStreaming({ keepSignaling: true }).catch(() => {});
      unattended.active = false;
      if (payload.kind === 'revoked') {
        el.status.textContent = hadSession ? TEXT.cardRevokedSession : TEXT.cardRevoked;
      } else {
        el.status.textContent = hadSession ? TEXT.cardSupersededSession : TEXT.cardSuperseded;
      }
      refreshUnattended();
      break;
    }
    case 'locked-out':
      el.status.textContent = TEXT.cardLockedOut;
      break;
    case 'relay': {
      const message = relayedMessage(payload);
      if (message === null) break;
      if (message.kind === 'bye') onUnattendedRelayBye();
      else routeToBuffer(message, unattended.relay);
      break;
    }
    default:
      break;
  }
}

// The card is never shown; its controls only act while it is.
function whileCardShown(handler) {
  return (event) => {
    const card = unattended.el.card;
    if (card.hidden || !isDisplayed(card)) return;
    handler(event);
  };
}

// Disables the button while the step runs; a failure is written into the line.
async function cardStep(button, line, step) {
  button.disabled = true;
  try {
    await step();
  } catch (error) {
    line.textContent = TEXT.errorPrefix + unattendedErrorText(error);
  } finally {
    button.disabled = false;
  }
}

function installUnattendedControls(el) {
  el.modeSelect.addEventListener(
    'change',
    whileCardShown(async () => {
      const mode = el.modeSelect.value;
      await invoke('unattended_set_mode', { mode }).catch(() => {});
      if (mode !== 'unattended' && unattended.active) {
        await endUnattendedStream();
        await invoke('unattended_stop').catch(() => {});
        unattended.active = false;
      }
      await refreshUnattended();
    }),
  );

  el.pairBtn.addEventListener(
    'click',
    whileCardShown(async () => {
      const code = el.pairCode.value.trim();
      const alias = el.pairAlias.value.trim() || TEXT.pairDefaultAlias;
      if (code === '') {
        el.pairStatus.textContent = TEXT.pairCodeMissing;
        return;
      }
      el.pairStatus.textContent = TEXT.pairing;
      await cardStep(el.pairBtn, el.pairStatus, async () => {
        const deviceId = await invoke('unattended_pair', { code, alias });
        el.pairStatus.textContent = TEXT.pairedAs(deviceId);
        await refreshUnattended();
      });
    }),
  );

  el.pwBtn.addEventListener(
    'click',
    whileCardShown(async () => {
      const password = el.pwInput.value;
      if ([...password].length < MIN_PASSWORD_LENGTH) {
        el.pwStatus.textContent = TEXT.passwordTooShort;
        return;
      }
      el.pwStatus.textContent = TEXT.passwordSaving;
      await cardStep(el.pwBtn, el.pwStatus, async () => {
        await invoke('unattended_set_password', { password });
        el.pwInput.value = '';
        el.pwStatus.textContent = TEXT.passwordSaved;
        await refreshUnattended();
      });
    }),
  );

  const cardAction = (button, step) =>
    button.addEventListener(
      'click',
      whileCardShown(() => cardStep(button, el.status, step)),
    );

  cardAction(el.startBtn, async () => {
    await invoke('unattended_start');
    unattended.active = true;
    await refreshUnattended();
  });
  cardAction(el.stopBtn, async () => {
    await endUnattendedStream();
    await invoke('unattended_stop');
    unattended.active = false;
    await refreshUnattended();
  });
  el.unpairBtn.addEventListener(
    'click',
    whileCardShown(async () => {
      const confirmed = await openConfirmDialog({
        title: TEXT.unpairTitle,
        message: TEXT.unpairMessage,
        confirmLabel: TEXT.unpairConfirm,
        danger: true,
      });
      if (!confirmed) return;
      await cardStep(el.unpairBtn, el.status, async () => {
        await endUnattendedStream();
        await invoke('unattended_stop').catch(() => {});
        unattended.active = false;
        await invoke('unattended_unpair');
        await refreshUnattended();
      });
    }),
  );

  el.autostartToggle.addEventListener(
    'change',
    whileCardShown(async () => {
      const wanted = el.autostartToggle.checked;
      try {
        await invoke(wanted ? 'enable_autostart' : 'disable_autostart');
        el.autostartStatus.textContent = '';
      } catch (error) {
        el.autostartToggle.checked = !wanted;
        el.autostartStatus.textContent = isNonBlankText(error) ? error : TEXT.autostartChangeFailed;
      }
    }),
  );
}

const EYE = ['M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z', 'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z'];
const EYE_STRUCK = [...EYE, 'M3 3l18 18'];

function wrapPasswordInput(input) {
  const wrap = make('span', 'pw-wrap');
  const toggle = make('button', 'pw-toggle');
  toggle.type = 'button';
  const draw = (shown) => {
    toggle.setAttribute('aria-label', shown ? TEXT.passwordHide : TEXT.passwordShow);
    toggle.setAttribute('aria-pressed', shown ? 'true' : 'false');
    toggle.replaceChildren(svgIcon(shown ? EYE_STRUCK : EYE));
  };
  draw(false);
  input.replaceWith(wrap);
  wrap.append(input, toggle);
  toggle.addEventListener('click', () => {
    const shown = input.type === 'password';
    input.type = shown ? 'text' : 'password';
    draw(shown);
  });
}

// ------------------------------------------------------- session flow state

const session = {
  currentCode: null,
  codeDeadline: null,
  remainingSeconds: 0,
  countdownTimer: null,
  pendingRequestPrefix: null,
  adhocStarted: false,
  localStopInProgress: false,
  graceTimer: null,
  copyTimer: null,
  relay: null,
  // The reason of the last "disconnected" while no new session or code came
  // since: the signalling is gone, so a stream that ends leaves only a new
  // connection as the way on.
  lostServerReason: null,
  // Whether the native side took an offer of the current stream; until it has,
  // the viewer has no answer and no connection can come.
  offerAnswered: false,
  // Advanced by every end of the shown session (resetStreamingView); an answer
  // that comes back to an older generation is not acted on.
  generation: 0,
};

let ui = null;

function lookUpElements() {
  const ids = {
    code: 'code',
    copyBtn: 'copy-btn',
    expiry: 'code-expiry',
    newCodeBtn: 'new-code-btn',
    status: 'status',
    connectionType: 'connection-type-info',
    confirm: 'confirm',
    confirmText: 'confirm-text',
    rememberPeer: 'remember-peer',
    accept: 'accept',
    decline: 'decline',
    fileOffer: 'file-offer-dialog',
    fileOfferText: 'file-offer-text',
    fileOfferAccept: 'file-offer-accept',
    fileOfferReject: 'file-offer-reject',
    stopConfirm: 'stop-confirm',
    stopYes: 'stop-confirm-yes',
    stopNo: 'stop-confirm-no',
    monitorSelect: 'monitor-select',
    monitorList: 'monitor-list',
    streamBtn: 'stream-btn',
    monitorCancelBtn: 'monitor-cancel-btn',
    streamingActions: 'streaming-actions',
    stopStreamingBtn: 'stop-streaming-btn',
    switchMonitorBtn: 'switch-monitor-btn',
    sendFileBtn: 'send-file-btn',
    reconnectWrap: 'reconnect-btn-wrap',
    reconnectBtn: 'reconnect-btn',
    howto: 'howto-card',
    pauseBanner: 'pause-banner',
    trustedList: 'trusted-peers-list',
    peerRemove: 'peer-remove-confirm',
    peerRemoveText: 'peer-remove-confirm-text',
    peerRemoveYes: 'peer-remove-confirm-yes',
    peerRemoveNo: 'peer-remove-confirm-no',
    largeCodeToggle: 'large-code-toggle',
    debugLogToggle: 'debug-log-toggle',
    openLogBtn: 'open-log-btn',
    linkVaro: 'link-varo',
    linkSource: 'link-source',
    aboutVersion: 'about-version',
  };
  const found = {};
  for (const [key, id] of Object.entries(ids)) found[key] = byId(id);
  found.tabs = [...document.querySelectorAll('.tab-btn')];
  found.panels = [...document.querySelectorAll('.panel')];
  found.panelByKey = new Map(found.tabs.map((tab) => [tab.dataset.panel, byId(`panel-${tab.dataset.panel}`)]));
  return found;
}

// ------------------------------------------------------------- status line

const STATUS_STATES = ['idle', 'waiting', 'success', 'error'];

function setStatus(text, state) {
  ui.status.textContent = text;
  ui.status.classList.remove(...STATUS_STATES);
  ui.status.classList.add(state);
}

function showFailure(text, detail) {
  console.warn(TEXT.failureDetail(text), detail);
  setStatus(text, 'error');
}

const showReconnect = (shown) => {
  ui.reconnectWrap.style.display = shown ? 'block' : 'none';
};
const showNewCodeButton = (shown) => ui.newCodeBtn.classList.toggle('visible', shown);

// ------------------------------------------------------ code and countdown

function stopCountdown() {
  if (session.countdownTimer !== null) {
    clearInterval(session.countdownTimer);
    session.countdownTimer = null;
  }
}

function emptyCountdownLine() {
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

function resumeCountdown() {
  if (session.codeDeadline === null) return;
  const seconds = secondsUntilDeadline();
  startCountdown(seconds);
  if (seconds === 0) setStatus(TEXT.codeExpiredStatus, 'error');
}

function clearCode() {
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

function onCodeAssigned(payload) {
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

function onCopy() {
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

// ------------------------------------------------------------- new session

async function startNewSession() {
  session.adhocStarted = true;
  session.localStopInProgress = true;
  session.lostServerReason = null;
  try {
    await disconnectStreaming();
  } catch {
    session.localStopInProgress = false;
  }
  resetStreamingView();
  await invoke('start_signaling');
}

async function newSessionOrReconnect(failureText) {
  try {
    await startNewSession();
  } catch (error) {
    showFailure(failureText, error);
    showReconnect(true);
  }
}

function onNewCode() {
  showNewCodeButton(false);
  clearCode();
  setStatus(TEXT.requestingCode, 'waiting');
  newSessionOrReconnect(TEXT.newCodeFailed);
}

function onReconnect() {
  showReconnect(false);
  clearCode();
  setStatus(TEXT.reconnecting, 'waiting');
  newSessionOrReconnect(TEXT.reconnectFailed);
}

async function showUnattendedSummary() {
  clearCode();
  setStatus(await unattendedSummaryText(), 'idle');
}

async function recheckMode() {
  const mode = await invokeOr('unattended_get_mode', 'adhoc');
  if (mode === 'unattended') {
    if (session.adhocStarted) {
      session.adhocStarted = false;
      session.localStopInProgress = true;
      session.lostServerReason = null;
      try {
        await disconnectStreaming();
      } catch {
        session.localStopInProgress = false;
      }
    }
    clearCode();
    showReconnect(false);
    setStatus(await unattendedSummaryText(), 'idle');
  } else if (!session.adhocStarted) {
    setStatus(TEXT.requestingCode, 'waiting');
    await newSessionOrReconnect(TEXT.newCodeFailed);
  }
}

async function startFirstSession() {
  const mode = await invokeOr('unattended_get_mode', 'adhoc');
  if (mode === 'unattended') {
    await showUnattendedSummary();
    return;
  }
  await newSessionOrReconnect(TEXT.serverUnreachableAtLoad);
}

// ------------------------------------------------------------ join request

function countryName(country) {
  if (typeof country !== 'string' || !/^[A-Za-z]{2}$/.test(country)) return null;
  const region = country.toUpperCase();
  try {
    const english = new Intl.DisplayNames(['en'], { type: 'region' }).of(region);
    if (!english || english === 'Unknown Region') return region;
    return new Intl.DisplayNames(['tr'], { type: 'region' }).of(region) || region;
  } catch {
    return region;
  }
}

function closeRequest() {
  ui.confirm.classList.remove('visible');
  ui.rememberPeer.checked = false;
  session.pendingRequestPrefix = null;
}

function setRequestButtonsDisabled(disabled) {
  ui.accept.disabled = disabled;
  ui.decline.disabled = disabled;
}

async function onPeerJoined(payload) {
  const p = isObject(payload) ? payload : {};
  // A join ends whatever the page still holds of an earlier one, a start on
  // its way included.
  const hadActivity = session.relay.hasActivity();
  resetStreamingView();
  if (hadActivity) await disconnectStreaming({ keepSignaling: true }).catch(() => {});
  const prefix = typeof p.ipPrefix === 'string' ? p.ipPrefix : String(p.ipPrefix ?? '');
  session.pendingRequestPrefix = prefix;
  showNewCodeButton(false);
  stopCountdown();
  emptyCountdownLine();

  const trusted = await isTrustedPeer(prefix);
  // A bye or a lost connection may have closed the request during the lookup.
  if (session.pendingRequestPrefix !== prefix) return;
  ui.confirmText.textContent = TEXT.request(countryName(p.country), shortened(prefix, SHOWN_LENGTH.prefix), trusted);
  ui.rememberPeer.checked = trusted;
  setRequestButtonsDisabled(false);
  ui.confirm.classList.add('visible');
  ui.decline.focus();
}

async function onAccept() {
  const prefix = session.pendingRequestPrefix;
  const remember = ui.rememberPeer.checked;
  setRequestButtonsDisabled(true);
  try {
    await invoke('confirm_peer', { accepted: true });
  } catch (error) {
    // An answer to a request that was closed meanwhile is not acted on.
    if (session.pendingRequestPrefix !== null) {
      showFailure(TEXT.acceptFailed, error);
      setRequestButtonsDisabled(false);
    }
    return;
  }
  if (session.pendingRequestPrefix === null) return;
  const generation = session.generation;
  const current = () => session.generation === generation;
  try {
    ui.confirm.classList.remove('visible');
    if (remember && prefix !== null && prefix !== '') await addTrustedPeer(prefix, TEXT.trustedLabel);
    if (!current()) return;
    ui.rememberPeer.checked = false;
    await invoke('capture_backend_uses_portal');
    if (!current()) return;
    setStatus(TEXT.acceptedChooseScreen, 'waiting');
    const monitors = await invoke('list_monitors');
    if (!current()) return;
    fillMonitorPicker(monitors);
    ui.streamBtn.disabled = false;
    openPicker('start');
  } catch (error) {
    if (!current()) return;
    // The request is accepted and its dialog gone: the way on is a new code.
    showFailure(TEXT.acceptFailed, error);
    closeRequest();
    showNewCodeButton(true);
  }
}

async function onDecline() {
  closeRequest();
  setStatus(TEXT.declined, 'waiting');
  await invoke('confirm_peer', { accepted: false }).catch(() => {});
  await newSessionOrReconnect(TEXT.newCodeFailed);
}

// ---------------------------------------------------------- monitor picker

function fillMonitorPicker(monitors) {
  const list = Array.isArray(monitors) ? monitors : [];
  const cards = list.map((monitor, index) => {
    const m = isObject(monitor) ? monitor : {};
    const card = make('label', 'monitor-card');
    const radio = make('input');
    radio.type = 'radio';
    radio.name = 'monitor';
    radio.value = String(m.id);
    radio.checked = index === 0;
    let primary = TEXT.monitorOnly;
    if (list.length > 1) primary = index === 0 ? TEXT.monitorMain : TEXT.monitorNth(index + 1);
    const secondary =
      m.width > 0 && m.height > 0 ? TEXT.monitorSize(m.width, m.height) : TEXT.monitorSizeUnknown;
    const text = make('span', 'monitor-card-text');
    text.append(make('span', 'monitor-card-primary', primary), make('span', 'monitor-card-secondary', secondary));
    card.append(radio, text);
    return card;
  });
  ui.monitorList.replaceChildren(...cards);
}

function openPicker(mode) {
  ui.monitorSelect.dataset.mode = mode;
  const switching = mode === 'switch';
  ui.streamBtn.textContent = switching ? TEXT.switchScreen : TEXT.startSharing;
  ui.monitorCancelBtn.style.display = switching ? 'block' : 'none';
  ui.monitorSelect.classList.add('visible');
}

function closePicker() {
  ui.monitorSelect.classList.remove('visible');
  delete ui.monitorSelect.dataset.mode;
}

async function onStreamButton() {
  const checked = ui.monitorList.querySelector('input[name="monitor"]:checked');
  if (!checked) {
    setStatus(TEXT.chooseMonitor, 'error');
    return;
  }
  const monitorId = Number.parseInt(checked.value, 10);
  const mode = ui.monitorSelect.dataset.mode === 'switch' ? 'switch' : 'start';
  closePicker();
  ui.streamBtn.disabled = true;

  const generation = session.generation;
  const current = () => session.generation === generation;

  if (mode === 'switch') {
    setStatus(TEXT.switching, 'waiting');
    try {
      await invoke('switch_monitor', { monitorId });
      if (current()) setStatus(TEXT.sharing, 'success');
    } catch (error) {
      if (current()) showFailure(TEXT.switchFailed, error);
    }
    if (current()) ui.streamBtn.disabled = false;
    return;
  }

  setStatus(TEXT.streamStarting, 'waiting');
  const started = await startStreaming({ monitorId, sessionCode: session.currentCode ?? '' }, current);
  if (started === STALE) return;
  if (started !== null) {
    showFailure(TEXT.startFailed, started.error);
    ui.streamBtn.disabled = false;
    openPicker('start');
    return;
  }
  // The stream runs from here on: "Bitir" is offered at once, not only after
  // the buffered candidates, which can take long on a loaded machine.
  showStreamingActions();
  await session.relay.ready();
  if (current()) setStatus(TEXT.sharing, 'success');
}

// The native side refused the offer. Once an offer of this stream was
// answered, the viewer's connection carries on and the failure is only shown;
// before, the viewer has no answer and never connects, so the stream ends
// (keeping the signalling, so the technician can join again) and the person
// chooses again, as after a failed start.
function offerRefused(error) {
  showFailure(TEXT.offerFailed, error);
  if (session.offerAnswered) return;
  resetStreamingView();
  disconnectStreaming({ keepSignaling: true }).catch(() => {});
  ui.streamBtn.disabled = false;
  openPicker('start');
}

async function onSwitchMonitor() {
  const generation = session.generation;
  const current = () => session.generation === generation;
  ui.switchMonitorBtn.disabled = true;
  try {
    await invoke('capture_backend_uses_portal');
    const monitors = current() ? await invoke('list_monitors') : null;
    if (!current()) return;
    fillMonitorPicker(monitors);
    openPicker('switch');
    ui.streamBtn.disabled = false;
  } catch (error) {
    if (current()) showFailure(TEXT.switchFailed, error);
  } finally {
    ui.switchMonitorBtn.disabled = false;
  }
}

// ---------------------------------------------------------- streaming view

function showStreamingActions() {
  ui.streamingActions.classList.add('visible');
  ui.howto.classList.add('hidden');
}

function hideStreamingActions() {
  ui.streamingActions.classList.remove('visible');
  ui.howto.classList.remove('hidden');
  ui.pauseBanner.classList.remove('visible');
  ui.connectionType.textContent = '';
  ui.connectionType.className = '';
}

// The one reset every end of the shown session passes through: nothing that
// belongs to the ended session (grace timer, open dialogs, buffered offer and
// candidates, answers still on their way) acts on the next one.
function resetStreamingView() {
  session.generation += 1;
  session.offerAnswered = false;
  stopGraceTimer();
  closeStopConfirm();
  closeFileOffer();
  hideStreamingActions();
  session.relay.reset();
}

// --------------------------------------------------------- relayed messages

function onSessionRelay(payload) {
  const message = relayedMessage(payload);
  if (message === null) return;
  if (message.kind === 'bye') onBye();
  else routeToBuffer(message, session.relay);
}

function onBye() {
  const dismissConfirm = ui.confirm.classList.contains('visible');
  closeRequest();
  closePicker();
  resetStreamingView();
  if (!dismissConfirm) {
    ui.streamBtn.disabled = false;
    disconnectStreaming({ keepSignaling: true }).catch(() => {});
  }
  if (serverLost()) {
    showServerLost();
    return;
  }
  setStatus(dismissConfirm ? TEXT.requestCancelled : TEXT.technicianEnded, 'idle');
  if (session.currentCode !== null) {
    showNewCodeButton(true);
    resumeCountdown();
  }
}

// ---------------------------------------------------------------- ICE state

function stopGraceTimer() {
  if (session.graceTimer !== null) {
    clearTimeout(session.graceTimer);
    session.graceTimer = null;
  }
}

async function iceTeardown() {
  resetStreamingView();
  closePicker();
  ui.streamBtn.disabled = false;
  if (serverLost()) {
    showServerLost();
  } else {
    const showNewCode = session.adhocStarted && session.currentCode !== null;
    setStatus(showNewCode ? TEXT.lostCodeValid : TEXT.lost, 'error');
    if (showNewCode) {
      showNewCodeButton(true);
      resumeCountdown();
    }
  }
  await disconnectStreaming({ keepSignaling: true }).catch(() => {});
}

function onIceState(state) {
  const graceRunning = session.graceTimer !== null;
  if (state === 'failed' || state === 'closed') {
    iceTeardown();
  } else if (state === 'disconnected') {
    if (graceRunning) return;
    setStatus(TEXT.unstable, 'waiting');
    session.graceTimer = setTimeout(() => {
      session.graceTimer = null;
      iceTeardown();
    }, TIMING.iceGraceMs);
  } else if ((state === 'connected' || state === 'completed') && graceRunning) {
    stopGraceTimer();
    setStatus(TEXT.sharing, 'success');
  }
}

function onConnectionType(type) {
  const relayed = type === 'relay';
  ui.connectionType.textContent = relayed ? TEXT.connectionRelay : TEXT.connectionDirect;
  ui.connectionType.classList.add('visible');
  ui.connectionType.classList.toggle('relay', relayed);
  ui.connectionType.classList.toggle('direct', !relayed);
}

// ---------------------------------------------------------- signalling lost

function disconnectedReasonText(reason) {
  if (UNREACHABLE_REASON_PREFIXES.some((prefix) => reason.startsWith(prefix))) {
    return TEXT.serverUnreachable;
  }
  if (reason.startsWith('no pong')) return TEXT.serverNotResponding;
  if (/\brate-limit\b/.test(reason)) return TEXT.rateLimited;
  return TEXT.serverClosed;
}

const serverLost = () => session.lostServerReason !== null;

// The lost server as the page shows it without a stream: the reason's text,
// no code, and the reconnect block as the way on.
function showServerLost() {
  const reason = session.lostServerReason ?? '';
  closeRequest();
  closePicker();
  clearCode();
  resetStreamingView();
  showReconnect(true);
  showFailure(disconnectedReasonText(reason), reason);
}

// A stream goes on without its server until it ends; every end then shows the
// lost server (showServerLost), as nothing will come through it any more.
function onDisconnected(payload) {
  session.lostServerReason = isObject(payload) && typeof payload.reason === 'string' ? payload.reason : '';
  // Only a stream that runs goes on: before it, an offer or candidates held
  // for it lead nowhere, as its answer would have to go through the server.
  if (!session.relay.streamingReady) {
    showServerLost();
    return;
  }
  closeRequest();
  closePicker();
  clearCode();
  showReconnect(false);
  showFailure(TEXT.serverLostWhileStreaming, session.lostServerReason);
}

// ------------------------------------------------------ stream end and stop

function onStreamingStopped(payload) {
  if (isObject(payload) && payload.keepSignaling === true) return;
  const wasLocalStop = session.localStopInProgress;
  session.localStopInProgress = false;
  ui.streamBtn.disabled = false;
  if (serverLost()) {
    showServerLost();
    return;
  }
  if (!wasLocalStop) setStatus(TEXT.sharingEnded, 'idle');
  closeRequest();
  resetStreamingView();
  clearCode();
  if (session.adhocStarted) showNewCodeButton(true);
  session.relay.reset();
}

// Ends the stream and the signalling session from the page's side; the stop
// event that follows must not overwrite the page's own text.
function disconnectLocally() {
  session.localStopInProgress = true;
  disconnectStreaming().catch(() => {
    session.localStopInProgress = false;
  });
}

function onStreamingFailed(payload) {
  const reason = isObject(payload) ? payload.reason : undefined;
  disconnectLocally();
  resetStreamingView();
  if (serverLost()) {
    showServerLost();
    return;
  }
  setStatus(STREAM_FAILED_TEXT.get(reason) ?? TEXT.failedInternal, 'error');
}

function closeStopConfirm() {
  ui.stopConfirm.classList.remove('visible');
}

function onStopConfirmed() {
  disconnectLocally();
  resetStreamingView();
  if (serverLost()) {
    showServerLost();
    return;
  }
  setStatus(TEXT.stoppedByPerson, 'idle');
  showNewCodeButton(true);
}

// -------------------------------------------------------------------- files

let pendingFileOfferId = null;

function sizeText(n) {
  if (!Number.isFinite(n) || n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

// Bidirectional controls in a file name reorder what follows them, so that
// "report\u202Efdp.exe" reads as a PDF; they are shown as their code points.
const BIDI_CONTROLS = /[\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
// The name is cut before its controls are spelled out: the spelling is ours.
const visibleName = (text) =>
  shortened(String(text), SHOWN_LENGTH.name).replace(
    BIDI_CONTROLS,
    (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase()}]`,
  );

function onFileOffer(payload) {
  const p = isObject(payload) ? payload : {};
  pendingFileOfferId = isSet(p.id) ? p.id : null;
  ui.fileOfferText.textContent = TEXT.fileOffer(visibleName(p.name ?? ''), sizeText(p.size));
  ui.fileOffer.classList.add('visible');
  ui.fileOfferAccept.focus();
}

// Hides the offer and forgets it; answers the id it held, or null.
function closeFileOffer() {
  const id = pendingFileOfferId;
  pendingFileOfferId = null;
  ui.fileOffer.classList.remove('visible');
  return id;
}

function answerFileOffer(accept) {
  const id = closeFileOffer();
  if (id === null) return;
  if (accept) {
    invoke('accept_file', { id }).catch((error) => showFailure(TEXT.fileAcceptFailed, error));
  } else {
    invoke('reject_file', { id }).catch(() => {});
  }
}

function onFileReceived(payload) {
  const path = isObject(payload) ? visibleName(payload.path ?? '') : '';
  setStatus(TEXT.fileReceived(path), 'success');
}

function onFileFailed(payload) {
  const name = isObject(payload) ? visibleName(payload.name ?? '') : '';
  setStatus(TEXT.fileFailed(name), 'error');
}

function onSendFile() {
  invoke('pick_and_send_file').catch((error) => showFailure(TEXT.sendFileFailed, error));
}

function onInputPausedChanged(payload) {
  ui.pauseBanner.classList.toggle('visible', isObject(payload) && payload.paused === true);
}

// ---------------------------------------------------------- dialog keys

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

function trapTab(event) {
  const dialogs = [...document.querySelectorAll('[role="dialog"]')].filter(isDisplayed);
  const trap = dialogs.at(-1);
  if (!trap) return;
  const items = [...trap.querySelectorAll(FOCUSABLE)].filter(isDisplayed);
  if (items.length === 0) return;
  const first = items[0];
  const last = items.at(-1);
  const active = document.activeElement;
  const outside = !trap.contains(active);
  if (event.shiftKey) {
    if (active === first || outside) {
      event.preventDefault();
      last.focus();
    }
  } else if (active === last || outside) {
    event.preventDefault();
    first.focus();
  }
}

function escapeTarget() {
  if (isDisplayed(ui.confirm)) return ui.decline;
  if (isDisplayed(ui.monitorSelect) && ui.monitorSelect.dataset.mode === 'switch') return ui.monitorCancelBtn;
  if (isDisplayed(ui.fileOffer)) return ui.fileOfferReject;
  if (isDisplayed(ui.stopConfirm)) return ui.stopNo;
  if (isDisplayed(ui.peerRemove)) return ui.peerRemoveNo;
  return null;
}

function installDialogKeys() {
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Tab') {
      trapTab(event);
    } else if (event.key === 'Escape') {
      const target = escapeTarget();
      if (target) {
        event.preventDefault();
        target.click();
      }
    }
  });
}

// --------------------------------------------------------------------- tabs

function activateTab(tab, moveFocus) {
  for (const other of ui.tabs) {
    const selected = other === tab;
    other.classList.toggle('active', selected);
    other.setAttribute('aria-selected', selected ? 'true' : 'false');
    other.tabIndex = selected ? 0 : -1;
  }
  for (const panel of ui.panels) panel.classList.remove('active');
  const key = tab.dataset.panel;
  ui.panelByKey.get(key).classList.add('active');
  if (moveFocus) tab.focus();
  onPanelActivated(key);
}

function onPanelActivated(key) {
  if (key === 'settings') renderTrustedPeers();
}

function installTabs() {
  const tabs = ui.tabs;
  for (const tab of tabs) tab.tabIndex = tab.classList.contains('active') ? 0 : -1;
  tabs.forEach((tab, index) => {
    tab.addEventListener('click', () => activateTab(tab, false));
    tab.addEventListener('keydown', (event) => {
      let target = null;
      if (event.key === 'ArrowLeft') target = tabs[(index - 1 + tabs.length) % tabs.length];
      else if (event.key === 'ArrowRight') target = tabs[(index + 1) % tabs.length];
      else if (event.key === 'Home') target = tabs[0];
      else if (event.key === 'End') target = tabs[tabs.length - 1];
      if (!target) return;
      event.preventDefault();
      activateTab(target, true);
    });
  });
}

// ----------------------------------------------------------------- settings

async function storeGet(key) {
  try {
    return await store.get(key);
  } catch {
    return null;
  }
}

async function storeSet(key, value) {
  await store.set(key, value);
  await store.save();
}

function applyLargeCode(on) {
  ui.code.style.fontSize = on ? LARGE_CODE_SIZE : '';
}

async function loadSettings() {
  const largeCode = (await storeGet('largeCode')) === true;
  ui.largeCodeToggle.checked = largeCode;
  applyLargeCode(largeCode);
  const stored = (await storeGet('debugLogging')) === true;
  try {
    const gateOpen = (await invoke('get_debug_logging')) === true;
    const enabled = stored || gateOpen;
    await invoke('set_debug_logging', { enabled });
    ui.debugLogToggle.checked = enabled;
  } catch {
    // the switch keeps its markup state
  }
}

async function onLargeCodeChanged() {
  const on = ui.largeCodeToggle.checked;
  applyLargeCode(on);
  await storeSet('largeCode', on).catch(() => {});
}

async function onDebugLogChanged() {
  const enabled = ui.debugLogToggle.checked;
  try {
    await invoke('set_debug_logging', { enabled });
  } catch {
    return;
  }
  await storeSet('debugLogging', enabled).catch(() => {});
}

// ------------------------------------------------------ trusted technicians

async function readTrustedPeers() {
  const list = await store.get('trustedPeers');
  return Array.isArray(list) ? list : [];
}

const hasPrefix = (entry, prefix) => isObject(entry) && entry.ipPrefix === prefix;

async function isTrustedPeer(prefix) {
  try {
    return (await readTrustedPeers()).some((entry) => hasPrefix(entry, prefix));
  } catch {
    return false;
  }
}

// Throws on store failures so that an acceptance can show its own failure.
async function addTrustedPeer(prefix, label) {
  const list = await readTrustedPeers();
  if (!list.some((entry) => hasPrefix(entry, prefix))) {
    list.push({ ipPrefix: prefix, label, addedAt: Date.now() });
  }
  await storeSet('trustedPeers', list);
  await renderTrustedPeers();
}

async function removeTrustedPeer(prefix) {
  const list = (await readTrustedPeers()).filter((entry) => !hasPrefix(entry, prefix));
  await storeSet('trustedPeers', list);
  await renderTrustedPeers();
}

async function renderTrustedPeers() {
  let list;
  try {
    list = await readTrustedPeers();
  } catch {
    list = [];
  }
  const entries = list.filter(isObject);
  if (entries.length === 0) {
    ui.trustedList.replaceChildren(make('li', 'trusted-empty', TEXT.trustedEmpty));
    return;
  }
  ui.trustedList.replaceChildren(
    ...entries.map((entry) => {
      const prefix = String(entry.ipPrefix ?? '');
      const shownPrefix = shortened(prefix, SHOWN_LENGTH.prefix);
      const label = isNonBlankText(entry.label) ? entry.label : TEXT.trustedUnknownLabel;
      const item = make('li', 'trusted-peer-item');
      const text = make('div', 'trusted-peer-label');
      text.append(make('span', 'trusted-peer-alias', label), make('span', 'trusted-peer-ip', shownPrefix));
      const remove = make('button', 'btn-remove-peer', TEXT.trustedRemove);
      remove.type = 'button';
      remove.setAttribute('aria-label', TEXT.trustedRemoveLabel(label, shownPrefix));
      remove.addEventListener('click', () => askRemoveTrustedPeer(prefix, label, shownPrefix));
      item.append(text, remove);
      return item;
    }),
  );
}

const removal = { prefix: null, returnFocus: null };

function askRemoveTrustedPeer(prefix, label, shownPrefix) {
  removal.prefix = prefix;
  removal.returnFocus = document.activeElement;
  ui.peerRemoveText.textContent = TEXT.trustedRemoveQuestion(label, shownPrefix);
  ui.peerRemove.classList.add('visible');
  ui.peerRemoveNo.focus();
}

function closeRemoval() {
  ui.peerRemove.classList.remove('visible');
  const target = removal.returnFocus;
  removal.returnFocus = null;
  if (target instanceof HTMLElement && target.isConnected) target.focus();
}

function onRemoveConfirmed() {
  const prefix = removal.prefix;
  removal.prefix = null;
  closeRemoval();
  if (prefix !== null) removeTrustedPeer(prefix).catch(() => {});
}

// ----------------------------------------------------------------- handlers

function installButtons() {
  ui.copyBtn.addEventListener('click', onCopy);
  ui.newCodeBtn.addEventListener('click', onNewCode);
  ui.reconnectBtn.addEventListener('click', onReconnect);
  ui.accept.addEventListener('click', onAccept);
  ui.decline.addEventListener('click', onDecline);
  ui.streamBtn.addEventListener('click', onStreamButton);
  ui.monitorCancelBtn.addEventListener('click', closePicker);
  ui.switchMonitorBtn.addEventListener('click', onSwitchMonitor);
  ui.stopStreamingBtn.addEventListener('click', () => {
    ui.stopConfirm.classList.add('visible');
    ui.stopNo.focus();
  });
  ui.stopNo.addEventListener('click', () => {
    closeStopConfirm();
    ui.stopStreamingBtn.focus();
  });
  ui.stopYes.addEventListener('click', onStopConfirmed);
  ui.sendFileBtn.addEventListener('click', onSendFile);
  ui.fileOfferAccept.addEventListener('click', () => answerFileOffer(true));
  ui.fileOfferReject.addEventListener('click', () => answerFileOffer(false));
  ui.peerRemoveYes.addEventListener('click', onRemoveConfirmed);
  ui.peerRemoveNo.addEventListener('click', closeRemoval);
  ui.largeCodeToggle.addEventListener('change', onLargeCodeChanged);
  ui.debugLogToggle.addEventListener('change', onDebugLogChanged);
  ui.openLogBtn.addEventListener('click', () => {
    invoke('open_debug_log').catch((error) => showFailure(TEXT.openLogFailed, error));
  });
  ui.linkVaro.addEventListener('click', () => openUrl(VIEWER_URL).catch(() => {}));
  ui.linkSource.addEventListener('click', () => openUrl(SOURCE_URL).catch(() => {}));
}

function installEventListeners() {
  on('code-assigned', onCodeAssigned);
  on('peer-joined', onPeerJoined);
  on('relay', onSessionRelay);
  on('disconnected', onDisconnected);
  on('streaming-stopped', onStreamingStopped);
  on('streaming-failed', onStreamingFailed);
  on('ice-state', onIceState);
  on('connection-type', onConnectionType);
  on('file-offer', onFileOffer);
  on('file-received', onFileReceived);
  on('file-failed', onFileFailed);
  on('input-paused-changed', onInputPausedChanged);
}

// --------------------------------------------------------------------- load

function main() {
  // The unattended part comes first, and its first refresh announces itself
  // before the session part listens for that announcement.
  setupUnattended();
  refreshUnattended();

  ui = lookUpElements();
  session.relay = new RelayBuffer({
    sendOffer: async (sdp) => {
      const generation = session.generation;
      try {
        await invoke('receive_offer', { sdp });
        if (session.generation === generation) session.offerAnswered = true;
      } catch (error) {
        if (session.generation === generation) offerRefused(error);
      }
    },
    sendIce: (init) => invoke('receive_ice_candidate', init).catch(() => {}),
  });
  installDialogKeys();
  installTabs();
  installButtons();
  installEventListeners();
  ui.aboutVersion.textContent = TEXT.version(VERSION);
  window.addEventListener('tuvra-unattended-state-changed', () => {
    recheckMode();
  });
  loadSettings();
  renderTrustedPeers();
  startFirstSession();
}

main();
