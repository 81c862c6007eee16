// The wire records the phone sends and receives, with strict decoders as the host's: a missing,
// ill-typed or out-of-range field fails the whole record; unknown members are ignored.
import { base64Decode, base64Encode } from './bytes.ts';
import {
  DecodeError,
  INT32,
  INT64,
  UINT16,
  UINT32,
  asInteger,
  asNumber,
  asObject,
  asString,
  boolean,
  integer,
  isObject,
  member,
  number,
  objectMember,
  oneOf,
  optionalMember,
  optionalString,
  parseJson,
  singleCase,
  string,
  type JsonObject,
  type JsonValue,
} from './json.ts';

export function base64Member(object: JsonObject, key: string): Uint8Array {
  const bytes = base64Decode(string(object, key));
  if (!bytes) throw new DecodeError(`"${key}": not valid base64`);
  return bytes;
}

// Device records

export const DEVICE_KINDS = ['mac', 'phone', 'tablet'] as const;
export type DeviceKind = (typeof DEVICE_KINDS)[number];

export interface DeviceInfo {
  id: string;
  name: string;
  kind: DeviceKind;
  /** Standard base64 of the 65-byte X9.63 public key. */
  publicKey: string;
}

export function deviceInfoToJson(d: DeviceInfo): JsonObject {
  return { id: d.id, name: d.name, kind: d.kind, publicKey: d.publicKey };
}

export function deviceInfoFromJson(json: JsonValue): DeviceInfo {
  const o = asObject(json);
  return {
    id: string(o, 'id'),
    name: string(o, 'name'),
    kind: oneOf(o, 'kind', DEVICE_KINDS),
    publicKey: string(o, 'publicKey'),
  };
}

export interface AccountDevice {
  id: string;
  name: string;
  kind: DeviceKind;
  /** Milliseconds since 1970. */
  createdAt: number;
  lastSeenAt?: number;
  online: boolean;
}

export function accountDeviceFromJson(json: JsonValue): AccountDevice {
  const o = asObject(json);
  const device: AccountDevice = {
    id: string(o, 'id'),
    name: string(o, 'name'),
    kind: oneOf(o, 'kind', DEVICE_KINDS),
    createdAt: number(o, 'createdAt'),
    online: false,
  };
  const lastSeen = optionalMember(o, 'lastSeenAt');
  if (lastSeen !== undefined) device.lastSeenAt = asNumber(lastSeen, 'lastSeenAt');
  const online = optionalMember(o, 'online');
  if (online !== undefined) {
    if (typeof online !== 'boolean') throw new DecodeError('"online": expected a boolean');
    device.online = online;
  }
  return device;
}

// Peer messages

export type SessionMode = 'screen';
export const DENY_REASONS = ['notPaired', 'busy', 'permissionsMissing'] as const;
export type DenyReason = (typeof DENY_REASONS)[number];
export const END_REASONS = ['userEnded', 'replaced', 'hostQuit', 'error'] as const;
export type EndReason = (typeof END_REASONS)[number];

export interface IceCandidateInfo {
  sdp: string;
  sdpMid?: string;
  sdpMLineIndex: number;
}

export type PeerMessage =
  | { type: 'connectRequest'; sessionId: string; mode: SessionMode }
  | { type: 'connectAccepted'; sessionId: string; locked: boolean }
  | { type: 'connectDenied'; sessionId: string; reason: DenyReason }
  | { type: 'sdpOffer'; sessionId: string; sdp: string }
  | { type: 'sdpAnswer'; sessionId: string; sdp: string }
  | { type: 'iceCandidate'; sessionId: string; candidate: IceCandidateInfo }
  | { type: 'sessionEnd'; sessionId: string; reason: EndReason };

const PEER_CASES = [
  'connectRequest',
  'connectAccepted',
  'connectDenied',
  'sdpOffer',
  'sdpAnswer',
  'iceCandidate',
  'sessionEnd',
] as const;

const WIRE_TYPES: Record<PeerMessage['type'], string> = {
  connectRequest: 'connect_request',
  connectAccepted: 'connect_accepted',
  connectDenied: 'connect_denied',
  sdpOffer: 'sdp_offer',
  sdpAnswer: 'sdp_answer',
  iceCandidate: 'ice_candidate',
  sessionEnd: 'session_end',
};

/** The signaling frame type that carries this message. */
export function wireType(message: PeerMessage): string {
  return WIRE_TYPES[message.type];
}

export function iceCandidateToJson(c: IceCandidateInfo): JsonObject {
  const json: JsonObject = { sdp: c.sdp };
  if (c.sdpMid !== undefined) json['sdpMid'] = c.sdpMid;
  json['sdpMLineIndex'] = c.sdpMLineIndex;
  return json;
}

export function iceCandidateFromJson(json: JsonValue): IceCandidateInfo {
  const o = asObject(json);
  const candidate: IceCandidateInfo = {
    sdp: string(o, 'sdp'),
    sdpMLineIndex: 0,
  };
  const mid = optionalString(o, 'sdpMid');
  if (mid !== undefined) candidate.sdpMid = mid;
  candidate.sdpMLineIndex = integer(o, 'sdpMLineIndex', INT32);
  return candidate;
}

export function peerMessageToJson(m: PeerMessage): JsonObject {
  let body: JsonObject;
  switch (m.type) {
    case 'connectRequest':
      body = { sessionId: m.sessionId, mode: m.mode };
      break;
    case 'connectAccepted':
      body = { sessionId: m.sessionId, locked: m.locked };
      break;
    case 'connectDenied':
      body = { sessionId: m.sessionId, reason: m.reason };
      break;
    case 'sdpOffer':
    case 'sdpAnswer':
      body = { sessionId: m.sessionId, sdp: m.sdp };
      break;
    case 'iceCandidate':
      body = { sessionId: m.sessionId, candidate: iceCandidateToJson(m.candidate) };
      break;
    case 'sessionEnd':
      body = { sessionId: m.sessionId, reason: m.reason };
      break;
  }
  return { [m.type]: body };
}

export function peerMessageFromJson(json: JsonValue): PeerMessage {
  const { name, body } = singleCase(json, PEER_CASES);
  const sessionId = string(body, 'sessionId');
  switch (name) {
    case 'connectRequest':
      return { type: name, sessionId, mode: oneOf(body, 'mode', ['screen'] as const) };
    case 'connectAccepted':
      return { type: name, sessionId, locked: boolean(body, 'locked') };
    case 'connectDenied':
      return { type: name, sessionId, reason: oneOf(body, 'reason', DENY_REASONS) };
    case 'sdpOffer':
    case 'sdpAnswer':
      return { type: name, sessionId, sdp: string(body, 'sdp') };
    case 'iceCandidate':
      return { type: name, sessionId, candidate: iceCandidateFromJson(objectMember(body, 'candidate')) };
    case 'sessionEnd':
      return { type: name, sessionId, reason: oneOf(body, 'reason', END_REASONS) };
  }
}

// Pairing messages (unsealed)

export interface PairRequest {
  macId: string;
  remote: DeviceInfo;
  proof: Uint8Array;
}

export interface PairResult {
  macId: string;
  remoteId: string;
  approved: boolean;
  macPublicKey: string;
  signature: Uint8Array;
}

export function pairRequestToJson(r: PairRequest): JsonObject {
  return { macId: r.macId, remote: deviceInfoToJson(r.remote), proof: base64Encode(r.proof) };
}

export function pairRequestFromJson(json: JsonValue): PairRequest {
  const o = asObject(json);
  return {
    macId: string(o, 'macId'),
    remote: deviceInfoFromJson(objectMember(o, 'remote')),
    proof: base64Member(o, 'proof'),
  };
}

export function pairResultToJson(r: PairResult): JsonObject {
  return {
    macId: r.macId,
    remoteId: r.remoteId,
    approved: r.approved,
    macPublicKey: r.macPublicKey,
    signature: base64Encode(r.signature),
  };
}

export function pairResultFromJson(json: JsonValue): PairResult {
  const o = asObject(json);
  return {
    macId: string(o, 'macId'),
    remoteId: string(o, 'remoteId'),
    approved: boolean(o, 'approved'),
    macPublicKey: string(o, 'macPublicKey'),
    signature: base64Member(o, 'signature'),
  };
}

// Signaling frames

export type IncomingFrame =
  /** `payload` is a fresh serialisation of the relayed value, never the received slice. */
  | { kind: 'message'; from: string; type: string; payload: string }
  | { kind: 'presenceSnapshot'; online: string[] }
  | { kind: 'presence'; deviceId: string; online: boolean }
  | { kind: 'error'; code: string };

export function decodeIncomingFrame(text: string): IncomingFrame {
  const json = parseJson(text);
  if (!isObject(json)) throw new DecodeError('frame is not an object');
  const type = string(json, 'type');
  const from = json['from'];
  if (typeof from === 'string') {
    const payload = optionalMember(json, 'payload');
    return { kind: 'message', from, type, payload: JSON.stringify(payload === undefined ? null : payload) };
  }
  switch (type) {
    case 'presence_snapshot': {
      const online = member(json, 'online');
      if (!Array.isArray(online)) throw new DecodeError('"online": expected an array');
      return { kind: 'presenceSnapshot', online: online.map((id) => asString(id, 'online')) };
    }
    case 'presence':
      return { kind: 'presence', deviceId: string(json, 'deviceId'), online: boolean(json, 'online') };
    case 'error':
      return { kind: 'error', code: string(json, 'code') };
    default:
      throw new DecodeError('"type": unknown frame type');
  }
}

/** The text of one outgoing frame; fails when the payload is not one JSON value. */
export function encodeOutgoingEnvelope(to: string, type: string, payload: string): string {
  const parsed = parseJson(payload, { allowBareValue: true });
  return JSON.stringify({ to, type, payload: parsed });
}

// Control-channel messages

export type MouseButton = 'left' | 'right';
const MOUSE_BUTTONS = ['left', 'right'] as const;

/** Bit flags of held modifier keys, as the host names them. */
export const KeyModifier = { command: 1, option: 2, control: 4, shift: 8 } as const;

export type RemoteInput =
  | { type: 'moveTo'; x: number; y: number }
  | { type: 'moveBy'; dx: number; dy: number }
  | { type: 'button'; button: MouseButton; down: boolean }
  | { type: 'click'; button: MouseButton; count: number }
  | { type: 'scroll'; dx: number; dy: number }
  | { type: 'key'; code: number; down: boolean }
  | { type: 'keyPress'; code: number; modifiers: number }
  | { type: 'text'; text: string }
  | { type: 'selectDisplay'; displayId: number }
  | { type: 'setFrameRate'; rate: number }
  | { type: 'releaseAll' };

const INPUT_CASES = [
  'moveTo',
  'moveBy',
  'button',
  'click',
  'scroll',
  'key',
  'keyPress',
  'text',
  'selectDisplay',
  'setFrameRate',
  'releaseAll',
] as const;

export function remoteInputToJson(m: RemoteInput): JsonObject {
  switch (m.type) {
    case 'moveTo':
      return { moveTo: { x: m.x, y: m.y } };
    case 'moveBy':
      return { moveBy: { dx: m.dx, dy: m.dy } };
    case 'button':
      return { button: { _0: m.button, down: m.down } };
    case 'click':
      return { click: { _0: m.button, count: m.count } };
    case 'scroll':
      return { scroll: { dx: m.dx, dy: m.dy } };
    case 'key':
      return { key: { code: m.code, down: m.down } };
    case 'keyPress':
      return { keyPress: { code: m.code, modifiers: m.modifiers } };
    case 'text':
      return { text: { _0: m.text } };
    case 'selectDisplay':
      return { selectDisplay: { _0: m.displayId } };
    case 'setFrameRate':
      return { setFrameRate: { _0: m.rate } };
    case 'releaseAll':
      return { releaseAll: {} };
  }
}

/** The text of one data-channel message; throws when a number cannot be written as JSON. */
export function encodeRemoteInput(m: RemoteInput): string {
  const json = remoteInputToJson(m);
  const body = Object.values(json)[0] as JsonObject;
  for (const value of Object.values(body)) {
    if (typeof value === 'number' && !Number.isFinite(value)) {
      throw new DecodeError('number out of range');
    }
  }
  return JSON.stringify(json);
}

export function remoteInputFromJson(json: JsonValue): RemoteInput {
  const { name, body } = singleCase(json, INPUT_CASES);
  switch (name) {
    case 'moveTo':
      return { type: name, x: number(body, 'x'), y: number(body, 'y') };
    case 'moveBy':
    case 'scroll':
      return { type: name, dx: number(body, 'dx'), dy: number(body, 'dy') };
    case 'button':
      return { type: name, button: oneOf(body, '_0', MOUSE_BUTTONS), down: boolean(body, 'down') };
    case 'click':
      return { type: name, button: oneOf(body, '_0', MOUSE_BUTTONS), count: integer(body, 'count', INT64) };
    case 'key':
      return { type: name, code: integer(body, 'code', UINT16), down: boolean(body, 'down') };
    case 'keyPress':
      return { type: name, code: integer(body, 'code', UINT16), modifiers: integer(body, 'modifiers', INT64) };
    case 'text':
      return { type: name, text: string(body, '_0') };
    case 'selectDisplay':
      return { type: name, displayId: integer(body, '_0', UINT32) };
    case 'setFrameRate':
      return { type: name, rate: integer(body, '_0', INT64) };
    case 'releaseAll':
      return { type: name };
  }
}

export interface DisplayInfo {
  id: number;
  name: string;
  width: number;
  height: number;
}

export type HostEvent =
  | { type: 'hello'; displays: DisplayInfo[]; displayId: number; frameRate: number; locked: boolean }
  | { type: 'displayChanged'; displayId: number }
  | { type: 'locked'; locked: boolean };

const EVENT_CASES = ['hello', 'displayChanged', 'locked'] as const;

export function displayInfoFromJson(json: JsonValue): DisplayInfo {
  const o = asObject(json, 'displays');
  return {
    id: integer(o, 'id', UINT32),
    name: string(o, 'name'),
    width: integer(o, 'width', INT64),
    height: integer(o, 'height', INT64),
  };
}

export function hostEventFromJson(json: JsonValue): HostEvent {
  const { name, body } = singleCase(json, EVENT_CASES);
  switch (name) {
    case 'hello': {
      const list = member(body, 'displays');
      if (!Array.isArray(list)) throw new DecodeError('"displays": expected an array');
      return {
        type: name,
        displays: list.map(displayInfoFromJson),
        displayId: integer(body, 'displayId', UINT32),
        frameRate: integer(body, 'frameRate', INT64),
        locked: boolean(body, 'locked'),
      };
    }
    case 'displayChanged':
      return { type: name, displayId: integer(body, '_0', UINT32) };
    case 'locked':
      return { type: name, locked: boolean(body, '_0') };
  }
}

export function hostEventToJson(e: HostEvent): JsonObject {
  switch (e.type) {
    case 'hello':
      return {
        hello: {
          displays: e.displays.map((d) => ({ id: d.id, name: d.name, width: d.width, height: d.height })),
          displayId: e.displayId,
          frameRate: e.frameRate,
          locked: e.locked,
        },
      };
    case 'displayChanged':
      return { displayChanged: { _0: e.displayId } };
    case 'locked':
      return { locked: { _0: e.locked } };
  }
}

/** A host event from one data-channel message, or null when it does not decode. */
export function decodeHostEvent(text: string): HostEvent | null {
  try {
    return hostEventFromJson(parseJson(text));
  } catch (e) {
    if (e instanceof DecodeError) return null;
    throw e;
  }
}

export const FRAME_RATES = [15, 30, 60] as const;

/** The supported frame rate nearest to a request; ties keep the lower rate. */
export function snapFrameRate(requested: number): number {
  const clamped = Math.min(Math.max(requested, 0), 1000);
  let best: number = FRAME_RATES[0];
  for (const rate of FRAME_RATES.slice(1)) {
    if (Math.abs(rate - clamped) < Math.abs(best - clamped)) best = rate;
  }
  return best;
}

// Cloud API bodies

export interface IceServer {
  urls: string[];
  username?: string;
  credential?: string;
}

export function iceServerFromJson(json: JsonValue): IceServer {
  const o = asObject(json);
  const urlsValue = member(o, 'urls');
  let urls: string[];
  if (Array.isArray(urlsValue)) {
    urls = urlsValue.map((u) => asString(u, 'urls'));
  } else if (typeof urlsValue === 'string') {
    urls = [urlsValue];
  } else {
    throw new DecodeError('"urls": expected an array of strings or a string');
  }
  const server: IceServer = { urls };
  const username = optionalString(o, 'username');
  if (username !== undefined) server.username = username;
  const credential = optionalString(o, 'credential');
  if (credential !== undefined) server.credential = credential;
  return server;
}

export interface TokenBody {
  accountId: string;
  deviceId: string;
  accessToken: string;
  refreshToken: string;
  expiresIn?: number;
}

export function tokenBodyFromJson(json: JsonValue): TokenBody {
  const o = asObject(json);
  const body: TokenBody = {
    accountId: string(o, 'accountId'),
    deviceId: string(o, 'deviceId'),
    accessToken: string(o, 'accessToken'),
    refreshToken: string(o, 'refreshToken'),
  };
  const expiresIn = optionalMember(o, 'expiresIn');
  if (expiresIn !== undefined) body.expiresIn = asNumber(expiresIn, 'expiresIn');
  return body;
}


/**
 * The host reads key codes as the phone's usual keyboard numbers them; on this host Command is
 * Super, Option is Alt.
 */
export const KeyCode = {
  returnKey: 36,
  tab: 48,
  space: 49,
  deleteKey: 51,
  escape: 53,
  command: 55,
  shift: 56,
  option: 58,
  control: 59,
  forwardDelete: 117,
  home: 115,
  end: 119,
  pageUp: 116,
  pageDown: 121,
  leftArrow: 123,
  rightArrow: 124,
  downArrow: 125,
  upArrow: 126,
} as const;
