// The page: sign-in, the paired computers with their presence, pairing (camera or pasted link)
// and the session view. Everything this phone keeps stays in this origin's storage: the identity
// and the tokens in IndexedDB, the paired computers in localStorage.
import { APIClient, IndexedDbTokenStore } from '../api.ts';
import { IndexedDbIdentityStorage, loadOrCreateIdentity, type DeviceIdentity } from '../identity.ts';
import {
  PairedHosts,
  WebStoragePairedHosts,
  pairWithHost,
  parsePairingLink,
  type PairedHost,
  type PairingOutcome,
} from '../pairing.ts';
import { FRAME_RATES, type DenyReason, type DisplayInfo, type EndReason } from '../protocol.ts';
import { MessageSealer } from '../sealing.ts';
import { CloudSignaling, type SignalingState } from '../signaling.ts';
import { Connectivity } from './connectivity.ts';
import { h, show } from './dom.ts';
import { GestureInterpreter, type GestureMode, type Point } from './gestures.ts';
import { BAR_KEYS, KeyCode, KeyLatch, eventKeyCode } from './keys.ts';
import { QRScanner } from './scanner.ts';
import { RemoteSession, type SessionEnd } from './session.ts';
import {
  SIGN_IN_NONCE_KEY,
  SIGN_IN_STATE_KEY,
  deviceKindForScreen,
  newSignInNonce,
  newSignInState,
  readSignInReturn,
  signInNonceDigest,
  signInStartPath,
  type SignInReturn,
} from './signIn.ts';
import {
  DEFAULT_ZOOM,
  FIT,
  clampView,
  following,
  pictureRect,
  pinched,
  toDisplay,
  toggled,
  type Size,
  type View,
} from './viewport.ts';

const NAME_KEY = 'ombrel.deviceName';
const KEYBOARD_SENTINEL = ' ';

interface App {
  root: HTMLElement;
  identity: DeviceIdentity;
  api: APIClient;
  hosts: PairedHosts;
  sealer: MessageSealer;
  signaling: CloudSignaling | null;
  loopbackOnly: boolean;
  connectivity: Connectivity;
}

function deviceName(): string {
  return localStorage.getItem(NAME_KEY) || (deviceKind() === 'tablet' ? 'Tablet browser' : 'Phone browser');
}

function deviceKind() {
  return deviceKindForScreen(screen.width, screen.height);
}

function message(text: string, kind: 'error' | 'info' = 'info'): HTMLElement {
  return h('p', { className: `message message-${kind}`, role: kind === 'error' ? 'alert' : 'status' }, text);
}

// Sign-in

function signInFailureText(r: SignInReturn): string {
  switch (r.kind) {
    case 'cancelled':
      return 'Sign-in was cancelled.';
    case 'stateMismatch':
      return 'That sign-in was not started here. Please sign in again.';
    case 'missingToken':
      return 'The sign-in page sent no identity. Please try again.';
    case 'error':
      return `Sign-in failed (${r.error}).`;
    default:
      return '';
  }
}

function showSignIn(app: App, note: string | null = null, error = true): void {
  const name = h('input', { id: 'device-name', type: 'text', value: deviceName(), maxLength: 64, autocomplete: 'off' });
  const start = async (): Promise<void> => {
    localStorage.setItem(NAME_KEY, name.value.trim() || deviceName());
    // Leaving for the sign-in page without a network would end on the browser's error page.
    if (!(await app.connectivity.check())) return;
    const state = newSignInState();
    const nonce = newSignInNonce();
    sessionStorage.setItem(SIGN_IN_STATE_KEY, state);
    sessionStorage.setItem(SIGN_IN_NONCE_KEY, nonce);
    // A developer service signs in the address given to the page at once.
    const hint = new URLSearchParams(location.search).get('login_hint');
    location.assign(signInStartPath(state, await signInNonceDigest(nonce), hint));
  };
  show(
    app.root,
    'signin',
    h('h1', {}, 'Ombrel'),
    h('p', {}, 'Control your computer from this browser.'),
    note ? message(note, error ? 'error' : 'info') : null,
    h('label', {}, 'This device’s name', name),
    h('button', { id: 'signin-button', className: 'primary', onclick: () => void start() }, 'Sign in'),
  );
}

async function finishSignIn(app: App, r: SignInReturn, nonce: string | null): Promise<void> {
  if (r.kind !== 'token') return showSignIn(app, signInFailureText(r));
  if (nonce === null) return showSignIn(app, signInFailureText({ kind: 'stateMismatch' }));
  show(app.root, 'signin', h('h1', {}, 'Ombrel'), message('Signing in…'));
  try {
    await app.api.appleSignIn(r.token, nonce, app.identity.deviceInfo(deviceName(), deviceKind()));
  } catch (e) {
    const code = (e as { code?: string }).code;
    return showSignIn(app, code === 'device_owned_elsewhere' ? 'This browser belongs to another account.' : 'Sign-in failed. Please try again.');
  }
  showHosts(app);
}

// Signaling and hosts

function signaling(app: App): CloudSignaling {
  if (!app.signaling) {
    const s = new CloudSignaling(app.api, location.origin, app.identity.id);
    app.signaling = s;
    s.start();
  }
  return app.signaling;
}

function stateText(state: SignalingState): string {
  return { offline: 'Offline', connecting: 'Connecting…', online: 'Online', signedOut: 'Signed out' }[state];
}

function signOutBySignaling(app: App, state: SignalingState): boolean {
  if (state !== 'signedOut') return false;
  app.signaling?.stop();
  app.signaling = null;
  showSignIn(app, 'This browser was signed out.');
  return true;
}

function showHosts(app: App, note: string | null = null): void {
  const s = signaling(app);
  const status = h('span', { id: 'signaling-state', className: 'state' });
  const list = h('ul', { id: 'hosts', className: 'hosts' });
  const render = (): void => {
    status.textContent = stateText(s.state);
    status.dataset['state'] = s.state;
    const hosts = app.hosts.list();
    list.replaceChildren(
      ...hosts.map((host) => {
        const online = s.online.has(host.deviceId);
        return h(
          'li',
          { 'data-host-id': host.deviceId, 'data-online': String(online) },
          h('span', { className: `presence ${online ? 'online' : 'offline'}`, title: online ? 'Online' : 'Offline' }),
          h('span', { className: 'host-name' }, host.name),
          h('span', { className: 'host-state' }, online ? 'Online' : 'Offline'),
          h('button', { className: 'connect primary', disabled: !online, onclick: () => showSession(app, host) }, 'Connect'),
          h('button', {
            className: 'forget',
            onclick: () => {
              if (confirm(`Forget ${host.name}?`)) {
                app.hosts.remove(host.deviceId);
                render();
              }
            },
          }, 'Forget'),
        );
      }),
    );
    if (hosts.length === 0) list.append(h('li', { className: 'empty' }, 'No computer is paired yet.'));
  };
  s.onState = (state) => {
    if (state === 'offline') void app.connectivity.check();
    if (!signOutBySignaling(app, state)) render();
  };
  s.onPresence = () => render();
  const signOut = async (): Promise<void> => {
    app.signaling?.stop();
    app.signaling = null;
    await app.api.signOut();
    showSignIn(app, 'Signed out.', false);
  };
  show(
    app.root,
    'hosts',
    h('header', {}, h('h1', {}, 'Computers'), status),
    note ? message(note, 'error') : null,
    list,
    h('div', { className: 'actions' },
      h('button', { id: 'pair-button', className: 'primary', onclick: () => showPairing(app) }, 'Pair a computer'),
      h('button', { id: 'signout-button', onclick: () => void signOut() }, 'Sign out'),
    ),
  );
  render();
}

// Pairing

function outcomeText(outcome: PairingOutcome): string {
  switch (outcome.kind) {
    case 'paired':
      return `Paired with ${outcome.host.name}.`;
    case 'denied':
      return 'The computer declined the pairing.';
    case 'unanswered':
      return 'The computer did not answer. Show a new code on the computer and try again.';
    case 'unverified':
      return 'The computer’s answer could not be verified, so the pairing was not saved.';
  }
}

function showPairing(app: App): void {
  const s = signaling(app);
  const status = h('div', { id: 'pair-status' });
  const linkInput = h('textarea', { id: 'pair-link', rows: 3, placeholder: 'ombrel://pair?…', autocomplete: 'off', spellcheck: false });
  const camera = h('video', { id: 'pair-camera', className: 'camera', muted: true, playsInline: true });
  let scanner: QRScanner | null = null;
  let busy = false;
  const setStatus = (text: string, kind: 'error' | 'info'): void => {
    status.replaceChildren(message(text, kind));
  };
  const pair = async (text: string): Promise<boolean> => {
    if (busy) return true;
    const link = parsePairingLink(text.trim());
    if (!link) {
      setStatus('This is not an Ombrel pairing link.', 'error');
      return false;
    }
    busy = true;
    scanner?.stop();
    camera.hidden = true;
    setStatus(`Asking ${link.macName} to approve this device…`, 'info');
    const remote = app.identity.deviceInfo(deviceName(), deviceKind());
    const outcome = await pairWithHost(link, app.identity, remote, {
      send: (to, type, payload) => s.send(to, type, payload),
      onPairResult: (listener) =>
        s.addMessageListener((from, type, payload) => {
          if (type === 'pair_result') listener(from, payload);
        }),
    });
    busy = false;
    if (outcome.kind === 'paired') {
      app.hosts.upsert(outcome.host);
      return showHosts(app), true;
    }
    setStatus(outcomeText(outcome), 'error');
    return true;
  };
  const scan = async (): Promise<void> => {
    scanner?.stop();
    camera.hidden = false;
    setStatus('Point the camera at the code on the computer.', 'info');
    scanner = new QRScanner(camera, (text) => {
      if (!parsePairingLink(text.trim())) return false;
      void pair(text);
      return true;
    });
    try {
      await scanner.start();
    } catch {
      camera.hidden = true;
      setStatus('The camera is not available. Paste the link instead.', 'error');
    }
  };
  camera.hidden = true;
  show(
    app.root,
    'pair',
    h('header', {}, h('h1', {}, 'Pair a computer')),
    h('p', {}, 'On the computer, choose “Pair a device”, then scan its code or paste its link.'),
    h('button', { id: 'pair-scan', className: 'primary', onclick: () => void scan() }, 'Scan the code'),
    camera,
    h('label', {}, 'Pairing link', linkInput),
    h('button', { id: 'pair-submit', onclick: () => void pair(linkInput.value) }, 'Pair'),
    status,
    h('button', {
      id: 'pair-back',
      onclick: () => {
        scanner?.stop();
        showHosts(app);
      },
    }, 'Back'),
  );
}

// Session

function endText(end: SessionEnd): string {
  if (end.kind === 'failed') return end.why;
  if (end.kind === 'denied') {
    const denied: Record<DenyReason, string> = {
      notPaired: 'The computer does not know this device any more. Pair it again.',
      busy: 'The computer is busy with another session.',
      permissionsMissing: 'The computer lacks the permission to share its screen or take input.',
    };
    return denied[end.reason];
  }
  const ended: Record<EndReason, string> = {
    userEnded: end.byHost ? 'The session was ended on the computer.' : 'You ended the session.',
    replaced: 'Another device took over the session.',
    hostQuit: 'The computer went offline.',
    error: 'The connection to the computer was lost.',
  };
  return ended[end.reason];
}

function showSession(app: App, host: PairedHost): void {
  const s = signaling(app);
  const video = h('video', { id: 'session-video', autoplay: true, muted: true, playsInline: true });
  const surface = h('div', { id: 'session-surface', className: 'surface' }, video);
  const status = h('span', { id: 'session-status', className: 'state' }, `Connecting to ${host.name}…`);
  const lock = h('span', { id: 'session-lock', className: 'lock', hidden: true }, 'Locked');
  const displays = h('select', { id: 'display-picker', title: 'Display', disabled: true });
  const rates = h('select', { id: 'rate-picker', title: 'Frame rate' }, ...FRAME_RATES.map((r) => h('option', { value: String(r) }, `${r} fps`)));
  const keyboard = h('input', {
    id: 'keyboard-input',
    className: 'keyboard-input',
    type: 'text',
    autocomplete: 'off',
    autocapitalize: 'off',
    spellcheck: false,
    'aria-label': 'Keyboard',
  });
  const latch = new KeyLatch();
  const bar = h('div', { id: 'key-bar', className: 'key-bar', hidden: true });
  const modeButton = h('button', { id: 'mode-button', title: 'Touch mode' });
  let ended = false;

  const session: RemoteSession = new RemoteSession(host, app.sealer, s, app.api, app.hosts, {
    accepted: (locked) => {
      status.textContent = `Connecting to ${host.name}…`;
      lock.hidden = !locked;
    },
    video: (stream) => {
      video.srcObject = stream;
      void video.play().catch(() => {});
    },
    hello: (list: DisplayInfo[], displayId, frameRate, locked) => {
      displays.replaceChildren(...list.map((d) => h('option', { value: String(d.id) }, `${d.name} (${d.width}×${d.height})`)));
      displays.value = String(displayId);
      displays.disabled = list.length < 2;
      rates.value = String(frameRate);
      lock.hidden = !locked;
      gestures.forgetPointer();
    },
    displayChanged: (id) => {
      displays.value = String(id);
      gestures.forgetPointer();
    },
    locked: (locked) => {
      lock.hidden = !locked;
    },
    controlOpen: (open) => {
      surface.dataset['control'] = open ? 'open' : 'closed';
    },
    ended: (end) => {
      ended = true;
      window.removeEventListener('pagehide', onLeave);
      if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
      showEnded(app, host, end);
    },
  }, app.loopbackOnly);

  const onFrame = (): void => {
    if (ended) return;
    session.videoArrived();
    status.textContent = host.name;
    surface.dataset['video'] = 'playing';
  };
  video.addEventListener('loadeddata', onFrame);
  video.addEventListener('playing', onFrame);

  // What part of the display the surface shows. Zoom and pan change the picture alone: input
  // goes out in fractions of the whole display, through the same view the person sees. `view` is
  // what the person chose; what is shown is that view fitted to the surface of the moment, so a
  // toolbar hidden and shown again, or a phone turned and turned back, comes back to it.
  let view: View = FIT;
  let lastZoom = DEFAULT_ZOOM;
  let pinchFrom: { view: View; mid: Point } = { view: FIT, mid: { x: 0, y: 0 } };
  const boxSize = (): Size => {
    const r = surface.getBoundingClientRect();
    return { width: r.width, height: r.height };
  };
  const videoSize = (): Size => ({ width: video.videoWidth, height: video.videoHeight });
  const shown = (): View => clampView(view, boxSize(), videoSize());
  const render = (): void => {
    const v = shown();
    const r = pictureRect(v, boxSize(), videoSize());
    video.style.left = `${r.left}px`;
    video.style.top = `${r.top}px`;
    video.style.width = `${r.width}px`;
    video.style.height = `${r.height}px`;
    surface.dataset['zoom'] = v.zoom.toFixed(2);
  };
  const setView = (next: View): void => {
    view = next;
    render();
  };
  // A rotation or a hidden toolbar resizes the surface; the view keeps its centre and zoom.
  new ResizeObserver(render).observe(surface);
  video.addEventListener('resize', render);

  // Touches: gestures in the chosen mode. A mouse (a tablet's, or a desktop's) points directly.
  const gestures = new GestureInterpreter((input, channel) => session.input(input, channel), {
    setTimer: (f, ms) => {
      const t = setTimeout(f, ms);
      return () => clearTimeout(t);
    },
    toDisplay: (p) => toDisplay(p, shown(), boxSize(), videoSize()),
    startPointer: () => {
      const box = boxSize();
      return toDisplay({ x: box.width / 2, y: box.height / 2 }, shown(), box, videoSize());
    },
    pointerMoved: (p) => {
      // Direct touch puts the pointer where the finger is, which is in view already.
      if (gestures.mode === 'touchpad') setView(following(shown(), p, boxSize(), videoSize()));
    },
    pinch: (phase, mid, spread) => {
      if (phase === 'start') pinchFrom = { view: shown(), mid };
      else if (phase === 'move') setView(pinched(pinchFrom.view, pinchFrom.mid, mid, spread, boxSize(), videoSize()));
      else if (view.zoom > FIT.zoom) lastZoom = view.zoom;
    },
    doubleTap: (p) => {
      const v = shown();
      if (v.zoom > FIT.zoom) lastZoom = v.zoom;
      setView(toggled(v, lastZoom, p, boxSize(), videoSize()));
    },
  });
  const setMode = (mode: GestureMode): void => {
    gestures.mode = mode;
    modeButton.textContent = mode === 'touchpad' ? 'Touch-pad' : 'Direct';
    surface.dataset['mode'] = mode;
  };
  modeButton.addEventListener('click', () => setMode(gestures.mode === 'touchpad' ? 'direct' : 'touchpad'));
  setMode('touchpad');

  const local = (e: PointerEvent | WheelEvent) => {
    const r = surface.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const mouseAt = (e: PointerEvent | WheelEvent) => toDisplay(local(e), shown(), boxSize(), videoSize());
  surface.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    if (e.pointerType === 'mouse') {
      const p = mouseAt(e);
      session.input({ type: 'moveTo', x: clamp(p.x), y: clamp(p.y) }, 'pointer');
      session.input({ type: 'button', button: e.button === 2 ? 'right' : 'left', down: true });
      return;
    }
    surface.setPointerCapture?.(e.pointerId);
    gestures.down(e.pointerId, local(e), e.timeStamp);
  });
  surface.addEventListener('pointermove', (e) => {
    if (e.pointerType === 'mouse') {
      const p = mouseAt(e);
      session.input({ type: 'moveTo', x: clamp(p.x), y: clamp(p.y) }, 'pointer');
      return;
    }
    gestures.move(e.pointerId, local(e));
  });
  surface.addEventListener('pointerup', (e) => {
    if (e.pointerType === 'mouse') {
      session.input({ type: 'button', button: e.button === 2 ? 'right' : 'left', down: false });
      return;
    }
    gestures.up(e.pointerId, e.timeStamp);
  });
  surface.addEventListener('pointercancel', () => gestures.cancel());
  surface.addEventListener('contextmenu', (e) => e.preventDefault());
  surface.addEventListener(
    'wheel',
    (e) => {
      e.preventDefault();
      // The host scrolls toward the top for a positive distance; the browser's delta points down.
      const unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 400 : 1;
      session.input({ type: 'scroll', dx: -e.deltaX * unit, dy: -e.deltaY * unit });
    },
    { passive: false },
  );

  // Keyboard: text through the hidden input, named keys through key events and the bar.
  const resetKeyboard = (): void => {
    keyboard.value = KEYBOARD_SENTINEL;
    keyboard.setSelectionRange(1, 1);
  };
  const typeText = (text: string): void => {
    for (const input of latch.text(text)) session.input(input);
  };
  keyboard.addEventListener('beforeinput', (e) => {
    const ev = e as InputEvent;
    if (ev.isComposing || ev.inputType === 'insertCompositionText') return;
    if (ev.inputType === 'insertText' || ev.inputType === 'insertReplacementText' || ev.inputType === 'insertFromPaste') {
      const text = ev.data ?? ev.dataTransfer?.getData('text/plain') ?? '';
      if (text) typeText(text);
    } else if (ev.inputType === 'deleteContentBackward') {
      session.input(latch.key(KeyCode.delete));
    } else if (ev.inputType === 'insertLineBreak' || ev.inputType === 'insertParagraph') {
      session.input(latch.key(KeyCode.returnKey));
    }
    e.preventDefault();
    resetKeyboard();
  });
  keyboard.addEventListener('compositionend', (e) => {
    if (e.data) typeText(e.data);
    resetKeyboard();
  });
  keyboard.addEventListener('input', (e) => {
    // Text that came without a cancellable beforeinput (some keyboards).
    if ((e as InputEvent).isComposing) return;
    const value = keyboard.value;
    if (value !== KEYBOARD_SENTINEL) {
      const text = value.startsWith(KEYBOARD_SENTINEL) ? value.slice(1) : value;
      if (text) typeText(text);
      resetKeyboard();
    }
  });
  keyboard.addEventListener('keydown', (e) => {
    if (e.isComposing) return;
    const code = e.key === 'Enter' ? KeyCode.returnKey : eventKeyCode(e.key);
    if (code === null) return;
    e.preventDefault();
    session.input(latch.key(code));
  });
  for (const key of BAR_KEYS) {
    const button = h('button', { className: 'bar-key', 'data-key': key.label }, key.label);
    button.addEventListener('pointerdown', (e) => e.preventDefault()); // keeps the system keyboard up
    button.addEventListener('click', () => {
      if ('modifier' in key) latch.toggle(key.modifier);
      else session.input(latch.key(key.code));
    });
    bar.append(button);
  }
  latch.onChange = (held) => {
    for (const button of bar.querySelectorAll<HTMLButtonElement>('.bar-key')) {
      const key = BAR_KEYS.find((k) => k.label === button.dataset['key']);
      const on = key !== undefined && 'modifier' in key && (held & key.modifier) !== 0;
      button.classList.toggle('latched', on);
      button.setAttribute('aria-pressed', String(on));
    }
  };
  const keyboardButton = h('button', {
    id: 'keyboard-button',
    onclick: () => {
      bar.hidden = !bar.hidden;
      if (!bar.hidden) {
        resetKeyboard();
        keyboard.focus();
      } else {
        keyboard.blur();
      }
    },
  }, 'Keyboard');

  displays.addEventListener('change', () => {
    const id = Number(displays.value);
    if (Number.isInteger(id)) session.input({ type: 'selectDisplay', displayId: id });
  });
  rates.addEventListener('change', () => session.input({ type: 'setFrameRate', rate: Number(rates.value) }));
  rates.value = '30';

  const fullScreen = h('button', {
    id: 'fullscreen-button',
    onclick: () => {
      const el = app.root;
      if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
      else void el.requestFullscreen?.().catch(() => {});
    },
  }, 'Full screen');

  // The picture can take the whole screen: the toolbar folds away behind one small button.
  const toolbar = h('div', { className: 'toolbar' });
  const showBar = h('button', { id: 'toolbar-show', className: 'toolbar-show', title: 'Show the toolbar', hidden: true }, '☰');
  const setBar = (shown: boolean): void => {
    toolbar.hidden = !shown;
    showBar.hidden = shown;
  };
  showBar.addEventListener('click', () => setBar(true));
  const hideBar = h('button', { id: 'toolbar-hide', title: 'Hide the toolbar', onclick: () => setBar(false) }, 'Hide');

  // Leaving the page ends the session at once rather than after the host's reconnect grace.
  const onLeave = (): void => session.end();
  window.addEventListener('pagehide', onLeave, { once: true });

  toolbar.append(
    status, lock, modeButton, keyboardButton, displays, rates, fullScreen, hideBar,
    h('button', { id: 'end-session', className: 'danger', onclick: () => session.end() }, 'End'),
  );
  show(
    app.root,
    'session',
    toolbar,
    showBar,
    surface,
    bar,
    keyboard,
  );
  session.start();
}

function clamp(v: number): number {
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
}

function showEnded(app: App, host: PairedHost, end: SessionEnd): void {
  show(
    app.root,
    'ended',
    h('h1', {}, host.name),
    h('p', { id: 'end-reason', className: 'message', 'data-end': end.kind === 'failed' ? 'failed' : end.reason }, endText(end)),
    h('button', { id: 'ended-back', className: 'primary', onclick: () => showHosts(app) }, 'Back to computers'),
  );
}

// Start

async function main(): Promise<void> {
  const root = document.getElementById('app');
  if (!root) return;
  let identity: DeviceIdentity;
  try {
    identity = await loadOrCreateIdentity(new IndexedDbIdentityStorage());
  } catch {
    show(root, 'error', message('This browser cannot keep a device key here (storage or WebCrypto is unavailable).', 'error'));
    return;
  }
  const tokens = new IndexedDbTokenStore();
  const hosts = new PairedHosts(new WebStoragePairedHosts());
  const connectivity = new Connectivity(new URL('manifest.webmanifest', location.href).href);
  const notice = h(
    'p',
    { id: 'offline-notice', className: 'offline-notice', role: 'status', hidden: connectivity.online },
    'Offline: the Ombrel service cannot be reached. This page will carry on when it can.',
  );
  document.body.prepend(notice);
  connectivity.onChange = (online) => {
    notice.hidden = online;
  };
  connectivity.start();
  // Keeps the page's files for when there is no network; the page works without it too.
  void navigator.serviceWorker?.register('sw.js').catch(() => {});

  const app: App = {
    root,
    identity,
    api: new APIClient(location.origin, tokens),
    hosts,
    sealer: new MessageSealer(identity),
    signaling: null,
    loopbackOnly: new URLSearchParams(location.search).get('ice') === 'loopback',
    connectivity,
  };

  const expected = sessionStorage.getItem(SIGN_IN_STATE_KEY);
  const nonce = sessionStorage.getItem(SIGN_IN_NONCE_KEY);
  const returned = readSignInReturn(location.hash, expected);
  if (returned !== null) {
    // The token leaves the address bar and the history at once.
    history.replaceState(null, '', location.pathname + location.search);
    sessionStorage.removeItem(SIGN_IN_STATE_KEY);
    sessionStorage.removeItem(SIGN_IN_NONCE_KEY);
    return finishSignIn(app, returned, nonce);
  }
  if (await app.api.hasTokens()) showHosts(app);
  else showSignIn(app);
}

void main();
