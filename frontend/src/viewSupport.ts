import type { JsonObject } from './clientState';

// Server answers are untyped JSON. The views read every member through these
// helpers so that a missing or oddly typed member falls back instead of
// breaking the screen.

export function objectOf(value: unknown): JsonObject {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    ? (value as JsonObject)
    : {};
}

export function listOf(value: unknown): JsonObject[] {
  return Array.isArray(value) ? value.map(objectOf) : [];
}

/** Text of a member; absent, null and empty all give the fallback. */
export function textOr(value: unknown, fallback: string): string {
  if (value === undefined || value === null) return fallback;
  const text = String(value);
  return text === '' ? fallback : text;
}

/** The message alone, as the bank sync shows it. */
export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * The error's text form: "Error: <message>" for errors the client raised,
 * "<name>: <message>" for the browser's own (TypeError, DOMException, ...).
 */
export function errorTextForm(error: unknown): string {
  if (error !== null && typeof error === 'object' && 'message' in error) {
    const { name, message } = error as { name?: unknown; message?: unknown };
    const label = typeof name === 'string' && name !== '' ? name : 'Error';
    const text = typeof message === 'string' ? message : String(message);
    return text === '' ? label : `${label}: ${text}`;
  }
  return String(error);
}

// Same fields as Date.prototype.toLocaleString(), built once: long lists
// format many dates. Built on first use, not at start: making a date format
// loads the locale's calendar and time zone data, which the lock screen
// never needs.
let localDateTimeFormat: Intl.DateTimeFormat | undefined;

/** A date-time text in the browser's own locale and time zone. */
export function localDateTime(value: unknown): string {
  const date = new Date(String(value));
  if (Number.isNaN(date.getTime())) return 'Invalid Date';
  localDateTimeFormat ??= new Intl.DateTimeFormat(undefined, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    second: 'numeric',
  });
  return localDateTimeFormat.format(date);
}

/**
 * Structural equality of two parsed JSON values. Each refresh parses fresh
 * objects, so list items are compared by content to skip unchanged ones.
 */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const aKeys = Object.keys(a);
  const bKeys = Object.keys(b);
  if (aKeys.length !== bKeys.length) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  for (const key of aKeys) {
    if (!Object.prototype.hasOwnProperty.call(right, key) || !sameJson(left[key], right[key])) return false;
  }
  return true;
}
