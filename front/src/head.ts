// Title and head elements that components register while a page renders.
// On the server they are collected for the document head; in the browser the title follows them.
import { createRenderEffect, createSignal, onCleanup, type Accessor } from "solid-js";
import { isServer } from "solid-js/web";
import { formatPageTitle } from "./router";

export interface HeadCollector {
  titles: string[];
  elements: string[];
}

let collector: HeadCollector | undefined;

// Server renders are synchronous, so one collector at a time is enough.
export function collectHead<T>(render: () => T): { result: T; head: HeadCollector } {
  const head: HeadCollector = { titles: [], elements: [] };
  collector = head;
  try {
    return { result: render(), head };
  } finally {
    collector = undefined;
  }
}

const [titles, setTitles] = createSignal<Accessor<string>[]>([]);

// The document title is the last registered title text, formatted.
export function useTitle(text: Accessor<string>) {
  if (isServer) {
    collector?.titles.push(text());
    return;
  }
  setTitles((list) => [...list, text]);
  onCleanup(() => setTitles((list) => list.filter((t) => t !== text)));
}

// Run once by the root component in the browser.
export function followDocumentTitle() {
  if (isServer) return;
  createRenderEffect(() => {
    const list = titles();
    if (list.length) document.title = formatPageTitle(list[list.length - 1]());
  });
}

const escapeAttr = (s: string) =>
  s.replace(/[&"<>]/g, (c) => ({ "&": "&amp;", '"': "&quot;", "<": "&lt;", ">": "&gt;" })[c]!);

// A head element given by its tag and attributes, written once.
export function useHeadElement(tag: "link" | "script", attrs: Record<string, string>) {
  if (isServer) {
    const text = Object.entries(attrs)
      .map(([k, v]) => ` ${k}="${escapeAttr(v)}"`)
      .join("");
    collector?.elements.push(tag === "script" ? `<script${text}></script>` : `<link${text}>`);
    return;
  }
  const selector = tag === "script" ? `script[src="${attrs.src}"]` : `link[href="${attrs.href}"]`;
  if (document.head.querySelector(selector)) return;
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  document.head.appendChild(el);
}
