// Searches that follow typing: a term is searched once typing pauses, and an answer for an
// older term never replaces the answer for a newer one.

export interface Timers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const browserTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const SETTLE_MS = 250;

// Calls `apply` with the last pushed value once no other value came for `delay` ms.
export function settler<T>(apply: (value: T) => void, delay = SETTLE_MS, timers: Timers = browserTimers) {
  let pending: unknown;
  let armed = false;
  const cancel = () => {
    if (armed) timers.clear(pending);
    armed = false;
  };
  return {
    push(value: T) {
      cancel();
      armed = true;
      pending = timers.set(() => {
        armed = false;
        apply(value);
      }, delay);
    },
    cancel,
  };
}

// Each question gets a ticket; only the ticket of the newest question is still current.
export function latestOnly() {
  let newest = 0;
  return {
    begin(): () => boolean {
      const mine = ++newest;
      return () => mine === newest;
    },
  };
}
