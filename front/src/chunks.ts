// Code that only some pages show (the wizard, each of its steps, each language's messages) comes
// in chunks of its own. A page's chunks are loaded before the page is taken over, so that it
// hydrates the same tree the server rendered; others load when a view first needs them. The
// loaders are the entry's: no chunk imports another one lazily.
import { createMemo, createSignal, untrack, type Component, type JSX } from "solid-js";
import { parseQuery, pathOf, resolveView, searchOf } from "./router";
import { current_step_from_query } from "./views/post/step_query";

export type ChunkLoaders = Record<string, () => Promise<unknown>>;

let loaders: ChunkLoaders = {};
const modules = new Map<string, unknown>();
const loading = new Map<string, Promise<void>>();
// Bumped when a chunk arrives: views waiting for one read it.
const [arrivals, setArrivals] = createSignal(0);

export function setChunkLoaders(next: ChunkLoaders) {
  loaders = next;
}

// Loads the chunk once; a failed load is tried again by the next call.
export function loadChunk(name: string): Promise<void> {
  if (modules.has(name)) return Promise.resolve();
  let pending = loading.get(name);
  if (!pending) {
    const load = loaders[name];
    if (!load) return Promise.reject(new Error(`no chunk ${name}`));
    pending = load().then(
      (module) => {
        modules.set(name, module);
        loading.delete(name);
        setArrivals((n) => n + 1);
      },
      (e) => {
        loading.delete(name);
        throw e;
      },
    );
    loading.set(name, pending);
  }
  return pending;
}

export const chunkLoaded = (name: string) => modules.has(name);

// A component of a chunk: drawn at once when the chunk is there (as while taking a page over),
// else once it has arrived.
export function chunkView<P extends object, M>(name: string, pick: (module: M) => Component<P>): Component<P> {
  return (props: P) => {
    const view = createMemo(() => {
      arrivals();
      return modules.has(name) ? pick(modules.get(name) as M) : undefined;
    });
    if (!modules.has(name)) void loadChunk(name).catch((e) => console.error(String(e)));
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
