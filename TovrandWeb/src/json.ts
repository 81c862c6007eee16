// Reading the JSON of wire and stored records. Every reader treats its input as hostile: it never
// throws anything but DecodeError, bounds size, nesting and members per object, and refuses
// anything it cannot read exactly (wrong type, out-of-range or non-integral number, lone
// surrogates), naming the member at fault.

export class DecodeError extends Error {
  constructor(reason: string) {
    super(reason);
    this.name = 'DecodeError';
  }
}

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

/** Documents larger than this are refused before parsing (no wire record comes near it). */
export const MAX_DOCUMENT_CHARS = 4 * 1024 * 1024;
export const MAX_DEPTH = 64;
export const MAX_OBJECT_MEMBERS = 256;

function fail(member: string, what: string): never {
  throw new DecodeError(member ? `"${member}": ${what}` : what);
}

/** No lone surrogate (which UTF-8 cannot carry). A loop, since older Safari lacks lookbehind. */
function wellFormed(text: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0xd800 || c > 0xdfff) continue;
    if (c > 0xdbff) return false;
    const next = text.charCodeAt(i + 1);
    if (!(next >= 0xdc00 && next <= 0xdfff)) return false;
    i++;
  }
  return true;
}

function checkShape(root: JsonValue): void {
  const stack: Array<[JsonValue, number]> = [[root, 0]];
  while (stack.length > 0) {
    const [value, depth] = stack.pop()!;
    if (typeof value === 'string') {
      if (!wellFormed(value)) fail('', 'not valid UTF-8');
      continue;
    }
    if (value === null || typeof value !== 'object') continue;
    if (depth + 1 > MAX_DEPTH) fail('', 'nesting too deep');
    if (Array.isArray(value)) {
      for (const item of value) stack.push([item, depth + 1]);
      continue;
    }
    const keys = Object.keys(value);
    if (keys.length > MAX_OBJECT_MEMBERS) fail('', 'object has too many members');
    for (const key of keys) {
      if (!wellFormed(key)) fail('', 'not valid UTF-8');
      stack.push([value[key]!, depth + 1]);
    }
  }
}

export interface ParseOptions {
  /** The top level may be a string, number, boolean or null, not only an object or array. */
  allowBareValue?: boolean;
}

export function parseJson(text: string, options: ParseOptions = {}): JsonValue {
  if (typeof text !== 'string') fail('', 'not text');
  if (text.length > MAX_DOCUMENT_CHARS) fail('', 'document too large');
  let value: JsonValue;
  try {
    value = JSON.parse(text) as JsonValue;
  } catch {
    fail('', 'not valid JSON');
  }
  if (!options.allowBareValue && (value === null || typeof value !== 'object')) {
    fail('', 'top level is neither an object nor an array');
  }
  checkShape(value);
  return value;
}

export function isObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function asObject(value: unknown, name = ''): JsonObject {
  if (!isObject(value)) fail(name, 'expected an object');
  return value;
}

function has(object: JsonObject, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(object, key);
}

export function member(object: JsonObject, key: string): JsonValue {
  if (!isObject(object)) fail(key, 'container is not an object');
  if (!has(object, key)) fail(key, 'missing');
  return object[key]!;
}

/** Absent and null both read as undefined. */
export function optionalMember(object: JsonObject, key: string): JsonValue | undefined {
  if (!isObject(object) || !has(object, key)) return undefined;
  const value = object[key];
  return value === null ? undefined : value;
}

function typeName(value: JsonValue): string {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  return typeof value;
}

export function asString(value: JsonValue, name: string): string {
  if (typeof value !== 'string') fail(name, `expected a string, got ${typeName(value)}`);
  return value;
}

export function asBool(value: JsonValue, name: string): boolean {
  if (typeof value !== 'boolean') fail(name, `expected a boolean, got ${typeName(value)}`);
  return value;
}

export function asNumber(value: JsonValue, name: string): number {
  if (typeof value !== 'number') fail(name, `expected a number, got ${typeName(value)}`);
  if (!Number.isFinite(value)) fail(name, 'number out of range');
  return value;
}

export function asInteger(value: JsonValue, name: string, min: number, max: number): number {
  if (typeof value !== 'number') fail(name, `expected an integer, got ${typeName(value)}`);
  // Writers may spell whole numbers as 3.0; negative zero and fractions are not integers.
  if (!Number.isFinite(value) || !Number.isInteger(value) || Object.is(value, -0)) {
    fail(name, 'expected an integer');
  }
  if (value < min || value > max) fail(name, 'integer out of range');
  return value;
}

export const INT32: readonly [number, number] = [-2147483648, 2147483647];
export const UINT16: readonly [number, number] = [0, 65535];
export const UINT32: readonly [number, number] = [0, 4294967295];
// A double cannot hold every 64-bit integer; these bounds keep the ones that can be compared.
export const INT64: readonly [number, number] = [-9.2e18, 9.2e18];

export function string(object: JsonObject, key: string): string {
  return asString(member(object, key), key);
}
export function boolean(object: JsonObject, key: string): boolean {
  return asBool(member(object, key), key);
}
export function number(object: JsonObject, key: string): number {
  return asNumber(member(object, key), key);
}
export function integer(object: JsonObject, key: string, range: readonly [number, number]): number {
  return asInteger(member(object, key), key, range[0], range[1]);
}
export function objectMember(object: JsonObject, key: string): JsonObject {
  return asObject(member(object, key), key);
}
/** Absent or null → undefined; present with the wrong type → error. */
export function optionalString(object: JsonObject, key: string): string | undefined {
  const value = optionalMember(object, key);
  return value === undefined ? undefined : asString(value, key);
}

export function oneOf<T extends string>(object: JsonObject, key: string, names: readonly T[]): T {
  const text = string(object, key);
  if (!(names as readonly string[]).includes(text)) fail(key, `unknown value "${text}"`);
  return text as T;
}

/**
 * The "enumeration with payloads" form: an object with exactly one member named after a case,
 * whose value is an object. Members with other names are ignored.
 */
export function singleCase<T extends string>(
  value: JsonValue,
  cases: readonly T[],
): { name: T; body: JsonObject } {
  if (!isObject(value)) fail('', 'expected an object');
  let found: T | undefined;
  for (const name of cases) {
    if (!has(value, name)) continue;
    if (found !== undefined) fail('', 'more than one case member');
    found = name;
  }
  if (found === undefined) fail('', 'no known case member');
  return { name: found, body: asObject(value[found]!, found) };
}

/** Runs a decoder; any error becomes null, for callers that drop what does not decode. */
export function tryDecode<T>(decode: () => T): T | null {
  try {
    return decode();
  } catch (e) {
    if (e instanceof DecodeError) return null;
    throw e;
  }
}
