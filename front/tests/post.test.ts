import { describe, expect, it } from "vitest";
import cases from "../../tests/shared/post-step-cases.json";
import { buildQuery, encodeQueryComponent, parseQuery, searchOf } from "../src/router";
import { current_step_from_query, query_for_step, query_without_step } from "../src/views/post/step_query";
import { progress_bar_class, step_text_row } from "../src/views/post/post_creation";
import { next_button_label_key, navigation_row_class, primary_button_class } from "../src/views/post/step_navigation";
import { stored_place_name } from "../src/views/post/shown_text";
import { build_summary_rows, same_rows } from "../src/views/post/step_summary";

const query = (target: string) => parseQuery(searchOf(target));

describe("step from the URL, shared with the server", () => {
  it.each(cases.step)("%j opens step %i", (q, step) => {
    expect(current_step_from_query(query(`/en/post.html${q}`))).toBe(step);
  });
});

describe("query rebuild", () => {
  it.each([
    ["/en/post.html?step=2", 3, "?step=3"],
    ["/en/post.html", 2, "?step=2"],
    ["/en/post.html?step=1&ref=x", 2, "?ref=x&step=2"],
    ["/en/post.html?step=2&a=1&b=3", 3, "?b=3&a=1&step=3"],
    ["/en/post.html?a=1&step=2&b=3", 1, "?a=1&b=3&step=1"],
    ["/en/post.html?step=1&step=3", 2, "?step=2"],
    ["/en/post.html?a=1&a=2", -1, "?a=1&a=2&step=%2D1"],
    ["/en/post.html?v=x%20y", 2, "?v=x%20y&step=2"],
    ["/en/post.html?v=x+y", 2, "?v=x%20y&step=2"],
    ["/en/post.html?v=a-b.c_d~", 2, "?v=a%2Db%2Ec%5Fd%7E&step=2"],
    ["/en/post.html?k%C3%A4=%D0%B6", 2, "?k%C3%A4=%D0%B6&step=2"],
  ])("%s to step %i gives %s", (target, n, text) => {
    expect(query_for_step(query(target), n)).toBe(text);
  });

  it.each([
    ["/en/post.html", undefined],
    ["/en/post.html?ref=x", undefined],
    ["/en/post.html?step=4", ""],
    ["/en/post.html?step=4&a=1&b=2", "?b=2&a=1"],
    ["/en/post.html?a=1&step=4", "?a=1"],
  ])("clearing the step of %s gives %j", (target, text) => {
    expect(query_without_step(query(target))).toBe(text);
  });

  it("encodes every byte other than ASCII letters and digits", () => {
    expect(encodeQueryComponent("Az09 -é")).toBe("Az09%20%2D%C3%A9");
    expect(buildQuery([])).toBe("");
  });
});

describe("frame", () => {
  it.each([
    [0, 1, "post-creation-step-1-title"],
    [1, 1, "post-creation-step-1-title"],
    [2, 2, "post-creation-step-2-title"],
    [4, 4, "post-creation-step-4-title"],
    [9, 4, "post-creation-step-4-title"],
  ])("step %i uses the texts of step %i", (step, _, key) => {
    expect(step_text_row(step)[0]).toBe(key);
  });

  it.each([
    [1, ["cyan", "stone", "stone", "stone"]],
    [3, ["cyan", "cyan", "cyan", "stone"]],
    [4, ["cyan", "cyan", "cyan", "cyan"]],
    [0, ["stone", "stone", "stone", "stone"]],
  ])("bars on step %i", (step, colours) => {
    const base = "h-1 flex-1 rounded-full transition-all duration-500";
    expect([1, 2, 3, 4].map((i) => progress_bar_class(step, i))).toEqual(
      colours.map((c) => (c === "cyan" ? `${base} bg-cyan-500` : `${base} bg-stone-200 dark:bg-stone-700`)),
    );
  });
});

describe("navigation bar", () => {
  const fixed = "px-8 py-3 rounded-xl text-sm font-semibold tracking-wide transition-all";
  it.each([
    [false, false, `${fixed} bg-stone-200 dark:bg-stone-700 text-stone-400 dark:text-stone-500 cursor-not-allowed`],
    [
      true,
      true,
      `${fixed} flex items-center gap-2 bg-cyan-500 hover:bg-cyan-600 text-white shadow-lg shadow-cyan-500/25 hover:shadow-cyan-500/35 active:scale-[0.98]`,
    ],
    [
      true,
      false,
      `${fixed} bg-cyan-500 hover:bg-cyan-600 text-white shadow-lg shadow-cyan-500/25 hover:shadow-cyan-500/35 active:scale-[0.98]`,
    ],
    [
      false,
      true,
      `${fixed} flex items-center gap-2 bg-stone-200 dark:bg-stone-700 text-stone-400 dark:text-stone-500 cursor-not-allowed`,
    ],
  ])("enabled %s, busy %s", (enabled, busy, text) => {
    expect(primary_button_class(enabled, busy)).toBe(text);
  });

  it("aligns the row by the Previous button", () => {
    expect(navigation_row_class(false)).toBe("flex items-center pt-2 justify-end");
    expect(navigation_row_class(true)).toBe("flex items-center pt-2 justify-between");
  });

  const image = {
    next_label: "image-step-submit",
    busy_label: "image-step-submitting",
    sign_in_label: "image-step-login-and-submit",
  };
  it.each([
    [image, false, false, "image-step-submit"],
    [image, true, true, "image-step-submitting"],
    [image, false, true, "image-step-login-and-submit"],
    [{ next_label: "n" }, true, true, "n"],
    [{ next_label: "n" }, false, true, "n"],
  ])("label of %j busy %s sign-in %s", (props, busy, sign_in, key) => {
    expect(next_button_label_key(props, busy, sign_in)).toBe(key);
  });
});

describe("summary rows", () => {
  const tennis = { kind: "Selected" as const, hobby: { id: "b1", name: "Tennis" } };
  // A place whose name is not known yet: the row shows its point.
  const where = { point: { lat: 52.52, lng: -9.1 }, address: "" };
  it("lists hobby, title, description and location in order", () => {
    expect(build_summary_rows(tennis, { title: "", description: "d" }, where)).toEqual([
      { kind: "HobbyRow", key: "summary-hobby", value: "Tennis" },
      { kind: "TextRow", key: "summary-title", value: "" },
      { kind: "TextRow", key: "summary-description", value: "d" },
      { kind: "LocationRow", key: "summary-location", value: "52.5200, -9.1000" },
    ]);
  });
  it("skips absent values and keeps own names as typed", () => {
    expect(build_summary_rows({ kind: "Own", name: "  chess " }, undefined, where)).toEqual([
      { kind: "HobbyRow", key: "summary-hobby", value: "  chess " },
      { kind: "LocationRow", key: "summary-location", value: "52.5200, -9.1000" },
    ]);
    expect(build_summary_rows(undefined, undefined, undefined)).toEqual([]);
  });
  it.each([
    ["en", { city: "Berlin", region: null, country_code: "de" }, "Berlin, Germany"],
    ["uk", { city: "Берлін", region: null, country_code: "de" }, "Берлін, Німеччина"],
    ["es", { city: "Köln", region: "Köln", country_code: "de" }, "Köln, Alemania"],
    ["pt", { city: null, region: "Bezirk Gmunden", country_code: "at" }, "Bezirk Gmunden, Áustria"],
    ["en", { city: "Tom &amp; Jerry", region: "", country_code: "" }, "Tom & Jerry"],
    ["en", { city: null, region: null, country_code: "" }, ""],
  ])("names a stored place in %s from %j", (lang, names, shown) => {
    expect(stored_place_name({ coordinates: { latitude: 0, longitude: 0 }, ...names }, lang)).toBe(shown);
  });
  it("compares rows by kind, key and value", () => {
    const a = build_summary_rows(tennis, undefined, undefined);
    expect(
      same_rows(
        a,
        build_summary_rows({ kind: "Selected", hobby: { id: "other", name: "Tennis" } }, undefined, undefined),
      ),
    ).toBe(true);
    expect(same_rows(a, build_summary_rows({ kind: "Own", name: "Tennis" }, undefined, undefined))).toBe(true);
    expect(same_rows(a, [])).toBe(false);
  });
});
