// Code that only some pages show (the wizard and each of its steps) comes in chunks of its own,
// as each language's messages do (i18n/messages.ts). A page's chunks are loaded before the page is taken over, so that it
// hydrates the same tree the server rendered; others load when a view first needs them. The
// loaders are the entry's: no chunk imports another one lazily.
import { createMemo, untrack, type Component, type JSX } from "solid-js";
import { onceLoader } from "./load_once";
import { parseQuery, pathOf, resolveView, searchOf } from "./router";
import { current_step_from_query } from "./views/post/step_query";

export type ChunkLoaders = Record<string, () => Promise<unknown>>;

let loaders: ChunkLoaders = {};
const modules = new Map<string, unknown>();
const chunks = onceLoader(
  (name) => loaders[name]?.() ?? Promise.reject(new Error(`no chunk ${name}`)),
  (name) => modules.has(name),
  (name, module) => modules.set(name, module),
);

export function setChunkLoaders(next: ChunkLoaders) {
  loaders = next;
}

export const loadChunk = chunks.load;

// A component of a chunk: drawn at once when the chunk is there (as while taking a page over),
// else once it has arrived (in the browser: the server rendering has every chunk).
export function chunkView<P extends object, M>(name: string, pick: (module: M) => Component<P>): Component<P> {
  return (props: P) => {
    const view = createMemo(() => {
      chunks.arrivals();
      return modules.has(name) ? pick(modules.get(name) as M) : undefined;
    });
    // A chunk that cannot come (the network, or a newer build that replaced it): the page as the
    // server renders it.
    if (!modules.has(name))
      void loadChunk(name).catch((e) => {
        console.error(String(e));
        location.reload();
      });
    return createMemo(() => {
      const View = view();
      return View ? untrack(() => View(props)) : undefined;
    }) as unknown as JSX.Element;
  };
}

// The chunks a UI path shows: the wizard and its current step on the post page.
export function chunksOfPath(target: string): string[] {
  const view = resolveView(pathOf(target));
  if (view.kind !== "shell" || view.page !== "post") return [];
  return ["post", `step-${current_step_from_query(parseQuery(searchOf(target)))}`];
}
