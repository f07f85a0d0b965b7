// Loads each key once; the value is kept before the load counts as done, a failed load (the
// source's or the keeping's) is tried again by the next call, and `arrivals` changes when a value
// arrives (for views that wait).
import { createSignal, type Accessor } from "solid-js";

export interface OnceLoader {
  load: (key: string) => Promise<void>;
  arrivals: Accessor<number>;
}

export function onceLoader<T>(
  source: (key: string) => Promise<T>,
  has: (key: string) => boolean,
  keep: (key: string, value: T) => void,
): OnceLoader {
  const loading = new Map<string, Promise<void>>();
  const [arrivals, setArrivals] = createSignal(0);
  const load = (key: string): Promise<void> => {
    if (has(key)) return Promise.resolve();
    let pending = loading.get(key);
    if (!pending) {
      pending = source(key)
        .then((value) => keep(key, value))
        .then(
          () => {
            loading.delete(key);
            setArrivals((n) => n + 1);
          },
          (e) => {
            loading.delete(key);
            throw e;
          },
        );
      loading.set(key, pending);
    }
    return pending;
  };
  return { load, arrivals };
}

// The source asked again after each delay while it fails (a network that dropped one answer);
// its last failure is the result.
export function retrying<T>(
  source: (key: string) => Promise<T>,
  delays: readonly number[],
  wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms)),
): (key: string) => Promise<T> {
  return async (key) => {
    for (const delay of delays) {
      try {
        return await source(key);
      } catch {
        await wait(delay);
      }
    }
    return source(key);
  };
}
