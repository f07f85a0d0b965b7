// Texts come back from the server as stored: HTML-cleaned, so "Tom & Jerry" reads "Tom &amp; Jerry".
// A view shows them as typed: the four escapes the cleaner writes are read back once, and nothing
// else changes (a text that was never cleaned shows as stored). The result is text, never markup.
import type { Hobby, LocationStep, ResolvedLocation } from "./types";

const ESCAPES: Record<string, string> = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"' };

export const shown_text = (stored: string) => stored.replace(/&(?:amp|lt|gt|quot);/g, (e) => ESCAPES[e]);

export const shown_hobby = (hobby: Hobby): Hobby => ({ id: hobby.id, name: shown_text(hobby.name) });

// A place as the views show it: its address, or its point while no name is known for it.
export const shown_place = (place: ResolvedLocation) =>
  place.address !== "" ? place.address : `${place.point.lat.toFixed(4)}, ${place.point.lng.toFixed(4)}`;

// The names the server stored with a draft's point (city, region, country), in the language:
// empty when it stored none.
export function stored_place_name(stored: LocationStep, lang: string): string {
  let country = "";
  try {
    country = new Intl.DisplayNames([lang], { type: "region" }).of(stored.country_code.toUpperCase()) ?? "";
  } catch {
    // No region code the browser knows: the country stays unnamed.
  }
  const names = [stored.city, stored.region].map((n) => shown_text(n ?? ""));
  return [...names, country].filter((n, i, all) => n !== "" && all.indexOf(n) === i).join(", ");
}
