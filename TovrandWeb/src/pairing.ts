// The phone's side of pairing: reading the host's one-time link, the proof of having read it,
// and the check of the host's signed answer against the fingerprint the link carried.
import { base64Decode, base64UrlDecode, base64UrlEncode, buffer, bytesEqual, utf8 } from './bytes.ts';
import { fingerprintOfBase64, verifySignature, type DeviceIdentity } from './identity.ts';
import { pairRequestToJson, pairResultFromJson, type DeviceInfo, type PairRequest, type PairResult } from './protocol.ts';
import { parseJson, tryDecode } from './json.ts';

export interface PairingLink {
  macId: string;
  /** SHA-256 of the host's 65-byte public key. */
  fingerprint: Uint8Array;
  secret: Uint8Array;
  macName: string;
}

// RFC 3986's characters; anything else (a space, a raw non-ASCII letter) is not a URL.
const URI_CHARACTERS = /^[A-Za-z0-9\-._~:/?#[\]@!$&'()*+,;=%]*$/;
const BAD_ESCAPE = /%(?![0-9A-Fa-f]{2})/;

function percentDecode(text: string): string | null {
  try {
    // "+" is a plus sign, never a space.
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

function digest32(text: string): Uint8Array | null {
  const bytes = base64UrlDecode(text);
  return bytes && bytes.length === 32 ? bytes : null;
}

/** The link in a URL text, or null when it is not a valid pairing link. */
export function parsePairingLink(text: string): PairingLink | null {
  if (typeof text !== 'string' || !URI_CHARACTERS.test(text) || BAD_ESCAPE.test(text)) return null;
  const head = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)([^?#]*)(?:\?([^#]*))?(?:#.*)?$/.exec(text);
  if (!head) return null;
  const [, scheme, authority, , query] = head;
  if (scheme !== 'ombrel' || authority !== 'pair') return null;
  if (!query) return null;

  const items = new Map<string, { hasValue: boolean; value: string }>();
  for (const part of query.split('&')) {
    const eq = part.indexOf('=');
    const key = percentDecode(eq < 0 ? part : part.slice(0, eq));
    const value = eq < 0 ? '' : percentDecode(part.slice(eq + 1));
    if (key === null || value === null) return null;
    // The first item of a name counts; later duplicates are ignored.
    if (!items.has(key)) items.set(key, { hasValue: eq >= 0, value });
  }
  if (items.get('v')?.value !== '1') return null;
  const macId = items.get('mac')?.value;
  if (!macId) return null;
  const fp = items.get('fp');
  const fingerprint = fp ? digest32(fp.value) : null;
  if (!fingerprint) return null;
  const s = items.get('s');
  const secret = s ? digest32(s.value) : null;
  if (!secret) return null;
  const name = items.get('name');
  return { macId, fingerprint, secret, macName: name?.hasValue ? name.value : 'Mac' };
}

function queryValue(text: string): string {
  // As a URL query value: "+" stays as it is, "&", "=", spaces and non-ASCII are escaped.
  return encodeURIComponent(text).replace(/%2B/g, '+');
}

export function pairingLinkUrl(link: PairingLink): string {
  return (
    `ombrel://pair?v=1&mac=${queryValue(link.macId)}&fp=${base64UrlEncode(link.fingerprint)}` +
    `&s=${base64UrlEncode(link.secret)}&name=${queryValue(link.macName)}`
  );
}

export function proofMessage(macId: string, remote: DeviceInfo): Uint8Array {
  return utf8(`tovrand-pair-v1|${macId}|${remote.id}|${remote.publicKey}`);
}

export function resultMessage(macId: string, remote: DeviceInfo, approved: boolean): Uint8Array {
  return utf8(`tovrand-pair-result-v1|${macId}|${remote.id}|${remote.publicKey}|${approved ? 'true' : 'false'}`);
}

/** HMAC-SHA256 of the proof message keyed with the link's secret: 32 bytes. */
export async function makeProof(secret: Uint8Array, macId: string, remote: DeviceInfo): Promise<Uint8Array> {
  const subtle = globalThis.crypto.subtle;
  const key = await subtle.importKey('raw', buffer(secret), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await subtle.sign('HMAC', key, buffer(proofMessage(macId, remote))));
}

export async function makePairRequest(link: PairingLink, remote: DeviceInfo): Promise<PairRequest> {
  return { macId: link.macId, remote, proof: await makeProof(link.secret, link.macId, remote) };
}

/**
 * Whether a pair result is authentic: from the linked host, for this phone, signed by the key
 * whose fingerprint the link carried. Whether the host approved is the caller's to read.
 */
export async function verifyResult(link: PairingLink, remote: DeviceInfo, result: PairResult): Promise<boolean> {
  if (result.macId !== link.macId) return false;
  if (result.remoteId !== remote.id) return false;
  const fp = await fingerprintOfBase64(result.macPublicKey);
  if (!fp || !bytesEqual(fp, link.fingerprint)) return false;
  return verifySignature(result.signature, resultMessage(result.macId, remote, result.approved), result.macPublicKey);
}

/** A host this phone has paired with: what opening its messages needs. */
export interface PairedHost {
  deviceId: string;
  name: string;
  /** Standard base64 of the host's X9.63 public key. */
  publicKey: string;
  /** Milliseconds since 1970. */
  pairedAt: number;
}

export type PairingOutcome =
  | { kind: 'paired'; host: PairedHost }
  | { kind: 'denied' }
  | { kind: 'unanswered' }
  | { kind: 'unverified' };

/** What pairing needs of the signaling connection. */
export interface PairingChannel {
  send(to: string, type: string, payload: string): void;
  /** Calls back with every "pair_result" frame's sender and payload text until the returned stop. */
  onPairResult(listener: (from: string, payload: string) => void): () => void;
}

export const PAIR_ANSWER_TIMEOUT_MS = 120_000;

/**
 * Sends the pair request for a link and waits for the host's answer. Results from another sender,
 * that do not decode or that do not verify are ignored while waiting: anyone on the relay's path
 * can send one, and the host's own answer may still come. Results are judged in arrival order,
 * and the wait ends after them; it ends as unverified, not unanswered, when the only answers were
 * ones that did not verify.
 */
export async function pairWithHost(
  link: PairingLink,
  identity: DeviceIdentity,
  remote: DeviceInfo,
  channel: PairingChannel,
  options: { timeoutMs?: number; now?: () => number; setTimer?: (f: () => void, ms: number) => () => void } = {},
): Promise<PairingOutcome> {
  if (remote.id !== identity.id || remote.publicKey !== identity.publicKeyBase64) {
    throw new Error('the device info is not this identity');
  }
  const request = await makePairRequest(link, remote);
  const now = options.now ?? Date.now;
  const setTimer =
    options.setTimer ??
    ((f: () => void, ms: number) => {
      const t = setTimeout(f, ms);
      return () => clearTimeout(t);
    });
  return new Promise<PairingOutcome>((resolve) => {
    let done = false;
    let unverifiedSeen = false;
    let judged = Promise.resolve();
    const finish = (outcome: PairingOutcome) => {
      if (done) return;
      done = true;
      stop();
      cancel();
      resolve(outcome);
    };
    const stop = channel.onPairResult((from, payload) => {
      if (from !== link.macId || done) return;
      const result = tryDecode(() => pairResultFromJson(parseJson(payload)));
      if (!result) return;
      judged = judged.then(async () => {
        if (done) return;
        if (!(await verifyResult(link, remote, result).catch(() => false))) {
          unverifiedSeen = true;
          return;
        }
        if (!result.approved) return finish({ kind: 'denied' });
        finish({
          kind: 'paired',
          host: { deviceId: result.macId, name: link.macName, publicKey: result.macPublicKey, pairedAt: now() },
        });
      });
    });
    const cancel = setTimer(() => {
      judged = judged.then(() => finish({ kind: unverifiedSeen ? 'unverified' : 'unanswered' }));
    }, options.timeoutMs ?? PAIR_ANSWER_TIMEOUT_MS);
    channel.send(link.macId, 'pair_request', JSON.stringify(pairRequestToJson(request)));
  });
}

/** The paired hosts, kept by the page (localStorage in the browser). */
export interface PairedHostStorage {
  load(): PairedHost[];
  save(hosts: PairedHost[]): void;
}

export class PairedHosts {
  private hosts: PairedHost[];
  constructor(private readonly storage: PairedHostStorage) {
    this.hosts = storage.load();
  }
  list(): PairedHost[] {
    return [...this.hosts];
  }
  peer(deviceId: string): PairedHost | undefined {
    return this.hosts.find((h) => h.deviceId === deviceId);
  }
  upsert(host: PairedHost): void {
    this.hosts = [...this.hosts.filter((h) => h.deviceId !== host.deviceId), host];
    this.storage.save(this.hosts);
  }
  remove(deviceId: string): void {
    this.hosts = this.hosts.filter((h) => h.deviceId !== deviceId);
    this.storage.save(this.hosts);
  }
}

/** Paired hosts as JSON under one key of a Web Storage; a record that does not read is skipped. */
export class WebStoragePairedHosts implements PairedHostStorage {
  constructor(
    private readonly storage: Storage = globalThis.localStorage,
    private readonly key = 'ombrel.pairedHosts',
  ) {}
  load(): PairedHost[] {
    let list: unknown;
    try {
      list = JSON.parse(this.storage.getItem(this.key) ?? '[]');
    } catch {
      return [];
    }
    if (!Array.isArray(list)) return [];
    return list.filter(
      (h): h is PairedHost =>
        typeof h === 'object' &&
        h !== null &&
        typeof h.deviceId === 'string' &&
        typeof h.name === 'string' &&
        typeof h.publicKey === 'string' &&
        base64Decode(h.publicKey) !== null &&
        typeof h.pairedAt === 'number',
    );
  }
  save(hosts: PairedHost[]): void {
    try {
      this.storage.setItem(this.key, JSON.stringify(hosts));
    } catch {
      // A full or refused storage keeps the pairing for this page's life only.
    }
  }
}

export class MemoryPairedHosts implements PairedHostStorage {
  constructor(private hosts: PairedHost[] = []) {}
  load(): PairedHost[] {
    return [...this.hosts];
  }
  save(hosts: PairedHost[]): void {
    this.hosts = [...hosts];
  }
}
