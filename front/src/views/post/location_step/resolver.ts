// A point's address in the UI language, through reverse_geo, remembered per tab. Only answers
// are remembered: a failed lookup gives the point with an empty address and is asked again next
// time. The server keeps its own cache in front of the geocoder.
import { ServerFunctionError, reverse_geo } from "../../../server_fn";
import type { ResolvedLocation } from "../types";

const scratch = new DataView(new ArrayBuffer(8));
function bitText(x: number): string {
  scratch.setFloat64(0, x);
  return scratch.getUint32(0).toString(16) + "." + scratch.getUint32(4).toString(16);
}

// Coordinates by their bit patterns: 0 and -0 differ, a NaN equals only the same NaN. The
// language goes last, so no text of it can make two keys meet.
export function cacheKey(lang: string, lat: number, lng: number): string {
  return `${bitText(lat)}|${bitText(lng)}|${lang}`;
}

const copy = (r: ResolvedLocation): ResolvedLocation => ({
  point: { lat: r.point.lat, lng: r.point.lng },
  address: r.address,
});

// Insertion order is age: the oldest entry goes first once either bound is passed.
export class ReverseGeoCache {
  private entries = new Map<string, ResolvedLocation>();
  private chars = 0;

  constructor(
    readonly maxEntries = 256,
    readonly maxChars = 64 * 1024,
  ) {}

  get size() {
    return this.entries.size;
  }

  get(key: string): ResolvedLocation | undefined {
    const hit = this.entries.get(key);
    return hit && copy(hit);
  }

  set(key: string, value: ResolvedLocation) {
    const cost = (k: string, v: ResolvedLocation) => k.length + v.address.length;
    const old = this.entries.get(key);
    if (old) {
      this.chars -= cost(key, old);
      this.entries.delete(key);
    }
    if (cost(key, value) > this.maxChars) return;
    this.entries.set(key, copy(value));
    this.chars += cost(key, value);
    for (const [k, v] of this.entries) {
      if (this.entries.size <= this.maxEntries && this.chars <= this.maxChars) break;
      this.entries.delete(k);
      this.chars -= cost(k, v);
    }
  }
}

export interface ResolverDeps {
  cache: ReverseGeoCache;
  reverse: (lang: string, lat: number, lng: number) => Promise<ResolvedLocation>;
  log: (line: string) => void;
}

const tabDeps: ResolverDeps = {
  cache: new ReverseGeoCache(),
  reverse: reverse_geo,
  log: (line) => console.error(line),
};

export async function location_resolver_lookup(
  lang: string,
  lat: number,
  lng: number,
  deps = tabDeps,
): Promise<ResolvedLocation> {
  const answer = await location_resolver_answer(lang, lat, lng, deps);
  return "failed" in answer ? { point: { lat, lng }, address: "" } : answer;
}

// Why a lookup gave no address: the geocoder knows no place at the point (at sea, mostly), or
// it could not be asked (busy, down, the network).
export type LookupFailure = { failed: "no_place" | "unavailable" };

// The geocoder's word for a point it names no place for, as reverse_geo passes it on.
const NO_PLACE = /\bFailToParseJson$/;

// The same, with the failure for a failed lookup: a pick on the map says so.
export async function location_resolver_answer(
  lang: string,
  lat: number,
  lng: number,
  deps = tabDeps,
): Promise<ResolvedLocation | LookupFailure> {
  const key = cacheKey(lang, lat, lng);
  const hit = deps.cache.get(key);
  if (hit) return hit;
  let answer: ResolvedLocation;
  try {
    answer = await deps.reverse(lang, lat, lng);
  } catch (e) {
    deps.log(`reverse_geo failed: ${e instanceof Error ? e.message : String(e)}`);
    const no_place = e instanceof ServerFunctionError && e.kind === "ServerError" && NO_PLACE.test(e.detail);
    return { failed: no_place ? "no_place" : "unavailable" };
  }
  // Kept under the requested point, whatever point the service answered with.
  deps.cache.set(key, answer);
  return copy(answer);
}

export type ResolverInput = readonly [lang: string, lat: number, lng: number] | undefined;

export async function location_resolver_fetch(
  input: ResolverInput,
  deps = tabDeps,
): Promise<ResolvedLocation | undefined> {
  if (!input) return undefined;
  return location_resolver_lookup(input[0], input[1], input[2], deps);
}

// The page's resolver runs again only for a new language or point: languages byte for byte,
// coordinates as numbers.
export function resolverInputEqual(a: ResolverInput, b: ResolverInput): boolean {
  if (!a || !b) return a === b;
  return a[0] === b[0] && a[1] === b[1] && a[2] === b[2];
}

export function resolverInput(lang: string, chosen: ResolvedLocation | undefined): ResolverInput {
  return chosen ? [lang, chosen.point.lat, chosen.point.lng] : undefined;
}
