// The web companion's core, as the page's screens use it.
export * from './bytes.ts';
export * from './json.ts';
export * from './protocol.ts';
export * from './identity.ts';
export * from './sealing.ts';
export * from './pairing.ts';
export * from './api.ts';
export * from './signaling.ts';
export * from './messenger.ts';
