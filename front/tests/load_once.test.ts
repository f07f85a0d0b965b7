import { describe, expect, it } from "vitest";
import { onceLoader, retrying } from "../src/load_once";

describe("a key loaded once", () => {
  // A load fails in its source (the network) or in its keeping (a resource that does not parse);
  // either way the next call asks again, and a value that arrived is never asked for again.
  it.each([
    ["the source", true],
    ["the keeping", false],
  ])("is asked for again after %s failed", async (_, sourceFails) => {
    const kept = new Map<string, string>();
    const asked: string[] = [];
    let failures = 1;
    const loader = onceLoader(
      async (key) => {
        asked.push(key);
        if (sourceFails && failures-- > 0) throw new Error("lost");
        return `${key}!`;
      },
      (key) => kept.has(key),
      (key, value) => {
        if (!sourceFails && failures-- > 0) throw new Error("does not parse");
        kept.set(key, value);
      },
    );
    await expect(loader.load("uk")).rejects.toThrow();
    expect(loader.arrivals()).toBe(0);
    await Promise.all([loader.load("uk"), loader.load("uk")]);
    await loader.load("uk");
    expect(kept.get("uk")).toBe("uk!");
    expect(asked).toEqual(["uk", "uk"]);
    expect(loader.arrivals()).toBe(1);
  });
});

describe("a source tried again", () => {
  const waited: number[] = [];
  const wait = async (ms: number) => void waited.push(ms);

  it("gives the first answer that comes, after the waits before it", async () => {
    waited.length = 0;
    let calls = 0;
    const source = retrying(async (key) => (++calls < 3 ? Promise.reject(new Error("lost")) : key), [500, 1500], wait);
    expect(await source("uk")).toBe("uk");
    expect(waited).toEqual([500, 1500]);
  });

  it("fails with the last failure once every try failed", async () => {
    waited.length = 0;
    let calls = 0;
    const source = retrying(async () => Promise.reject(new Error(`try ${++calls}`)), [500, 1500], wait);
    await expect(source("uk")).rejects.toThrow("try 3");
    expect(waited).toEqual([500, 1500]);
  });
});
