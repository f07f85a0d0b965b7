// Texts come back from the server as stored: HTML-cleaned, so "Tom & Jerry" reads "Tom &amp; Jerry".
// A view shows them as typed: the four escapes the cleaner writes are read back once, and nothing
// else changes (a text that was never cleaned shows as stored). The result is text, never markup.
import type { Hobby } from "./types";

const ESCAPES: Record<string, string> = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"' };

export const shown_text = (stored: string) => stored.replace(/&(?:amp|lt|gt|quot);/g, (e) => ESCAPES[e]);

export const shown_hobby = (hobby: Hobby): Hobby => ({ id: hobby.id, name: shown_text(hobby.name) });
