import { afterEach, describe, expect, it, vi } from "vitest";
import table from "../../tests/shared/step-text-cases.json";
import shownTable from "../../tests/shared/shown-text-cases.json";
import {
  DESCRIBE_ERROR_MARKERS,
  DESCRIPTION_MIN,
  HOBBY_ERROR_MARKERS,
  TITLE_MIN,
  describeFieldFlags,
  hobbyFace,
  matchErrorField,
  nothingFoundShown,
  ownHobbyFlags,
  ownHobbyVerdict,
  scalarCount,
  scalarVerdict,
  trimUnicodeSpace,
} from "../src/views/post/step_checks";
import { latestOnly, settler } from "../src/views/post/settle";
import {
  ReverseGeoCache,
  cacheKey,
  location_resolver_fetch,
  location_resolver_answer,
  location_resolver_lookup,
  resolverInputEqual,
  type ResolverDeps,
} from "../src/views/post/location_step/resolver";
import { ServerFunctionError, form_number, server_error_from_body, step_command_form } from "../src/server_fn";
import { refusal_of } from "../src/views/post/refusals";
import { hobby_step_label } from "../src/views/post/hobby_step";
import { shown_text } from "../src/views/post/shown_text";
import type { ResolvedLocation } from "../src/views/post/types";

describe("step texts shared with the server", () => {
  it.each(table.cases)("$field: $name", (c) => {
    expect(trimUnicodeSpace(c.text)).toBe(c.trimmed);
    expect(scalarCount(c.trimmed)).toBe(c.chars);
    const verdict =
      c.field === "hobby"
        ? ownHobbyVerdict(c.text)
        : scalarVerdict(c.text, c.field === "title" ? TITLE_MIN : DESCRIPTION_MIN);
    expect(verdict).toBe(c.client);
  });
});

describe("stored texts shown as typed, shared with the server", () => {
  it.each(shownTable.cases)("$name", (c) => {
    expect(shown_text(c.stored)).toBe(c.shown);
  });
});

describe("hobby step", () => {
  it.each([
    [false, false, "search"],
    [false, true, "selected"],
    [true, false, "own"],
    [true, true, "own"],
  ] as const)("mode %s, selection %s: %s face", (own, selected, face) => {
    expect(hobbyFace(own, selected)).toBe(face);
  });

  const base = {
    own_hobby_mode: true,
    own_hobby_name: "",
    own_hobby_attempted: false,
    own_hobby_server_error: undefined,
    has_selection: false,
  };
  it.each([
    ["fresh own face", {}, { empty_shown: false, too_short_shown: false, error_state: false, can_continue: false }],
    [
      "empty after an attempt",
      { own_hobby_attempted: true, own_hobby_name: "  " },
      { empty_shown: true, too_short_shown: false, error_state: true, can_continue: false },
    ],
    [
      "too short",
      { own_hobby_name: " ab " },
      { empty_shown: false, too_short_shown: true, error_state: true, can_continue: false },
    ],
    [
      "valid",
      { own_hobby_name: "abc" },
      { empty_shown: false, too_short_shown: false, error_state: false, can_continue: true },
    ],
    [
      "server error",
      { own_hobby_name: "abc", own_hobby_server_error: "x" },
      { empty_shown: false, too_short_shown: false, error_state: true, can_continue: true },
    ],
    [
      "selection with own mode on",
      { has_selection: true, own_hobby_name: "a" },
      { empty_shown: false, too_short_shown: true, error_state: true, can_continue: true },
    ],
    [
      "search face with a selection",
      { own_hobby_mode: false, has_selection: true, own_hobby_name: "a" },
      { empty_shown: false, too_short_shown: false, error_state: false, can_continue: true },
    ],
    [
      "search face without one",
      { own_hobby_mode: false, own_hobby_name: "abc" },
      { empty_shown: false, too_short_shown: false, error_state: false, can_continue: false },
    ],
  ])("%s", (_, change, flags) => {
    expect(ownHobbyFlags({ ...base, ...change })).toEqual(flags);
  });

  it.each([
    ["a", true, 0, false, false],
    ["\u0436", true, 0, false, true],
    ["ab", false, 0, false, false],
    ["ab", true, 1, false, false],
    ["ab", true, 0, true, false],
  ])("nothing found for %j (searched %s, %i results, own mode %s): %s", (term, searched, n, own, shown) => {
    expect(nothingFoundShown(term, searched, n, own)).toBe(shown);
  });
});

describe("describe step", () => {
  it.each([
    [
      "abcd",
      false,
      undefined,
      { valid: false, empty_shown: false, too_short_shown: false, invalid: false, error_state: false },
    ],
    [
      "abcd",
      true,
      undefined,
      { valid: false, empty_shown: false, too_short_shown: true, invalid: true, error_state: true },
    ],
    [
      "   ",
      true,
      undefined,
      { valid: false, empty_shown: true, too_short_shown: false, invalid: true, error_state: true },
    ],
    [
      "abcde",
      true,
      undefined,
      { valid: true, empty_shown: false, too_short_shown: false, invalid: false, error_state: false },
    ],
    [
      "abcde",
      false,
      "TitleTooShort",
      { valid: true, empty_shown: false, too_short_shown: false, invalid: false, error_state: true },
    ],
  ])("title %j touched %s server %j", (text, touched, server, flags) => {
    expect(describeFieldFlags(text, touched, TITLE_MIN, server)).toEqual(flags);
  });
});

describe("refusals a visitor reads", () => {
  const wire = (body: string) => server_error_from_body(body);
  it.each([
    // wire body, where, the message key and its way on
    ["ServerError|IncorrectData", "describe", "error-draft-missing", { kind: "step", step: 1 }],
    ["ServerError|IncorrectData", "hobby", "error-hobby-choice-refused", undefined],
    ["ServerError|HobbyNotFound", "hobby", "error-hobby-not-found", undefined],
    ["ServerError|HobbyNameTooShort", "hobby", "hobby-step-custom-too-short", undefined],
    ["ServerError|TitleTooShort", "describe", "describe-step-title-too-short", undefined],
    ["ServerError|DescriptionTooShort", "describe", "describe-step-desc-too-short", undefined],
    ["ServerError|SessionExpiredOrInvalid", "location", "error-draft-missing", { kind: "step", step: 1 }],
    ["ServerError|InvalidInput", "location", "error-point-without-place", undefined],
    ["ServerError|Unexpected", "location", "error-point-without-place", undefined],
    ["ServerError|Unexpected", "describe", "error-try-again", undefined],
    ["ServerError|SessionMissing", "submit", "error-draft-missing", { kind: "step", step: 1 }],
    ["ServerError|SessionIncomplete", "submit", "error-draft-incomplete", { kind: "step", step: 3 }],
    ["ServerError|UnsupportedFormatOrAspectRatio", "submit", "error-image-unsupported", { kind: "another_image" }],
    ["ServerError|GeocoderUnavailable", "location", "error-address-lookup-failed", undefined],
    ["ServerError|ImageWorkBusy", "submit", "error-image-work-busy", undefined],
    ["ServerError|DraftChanged", "submit", "error-post-changed-elsewhere", { kind: "reload" }],
    ["ServerError|AlreadySubmitted", "submit", "error-post-already-published", { kind: "new_post" }],
    ["ServerError|AlreadySubmitted", "hobby", "error-post-already-published", { kind: "new_post" }],
    ["ServerError|AlreadySubmitted", "describe", "error-post-already-published", { kind: "new_post" }],
    ["ServerError|AlreadySubmitted", "location", "error-post-already-published", { kind: "new_post" }],
    ["ServerError|S3 error: connection refused", "submit", "error-try-again", undefined],
    ["Args|bad", "submit", "error-try-again", undefined],
    ["no bar at all", "submit", "error-try-again", undefined],
  ] as const)("%s in %s: %s", (body, place, key, way_on) => {
    const refusal = refusal_of(wire(body), place, 3);
    expect([refusal.key, refusal.way_on, refusal.signed_out]).toEqual([key, way_on, undefined]);
  });

  // No token, and the verifier's texts for an expired or broken one, which the server passes on.
  it.each([
    ["ServerError|Unauthorized", true],
    ["ServerError|Token has expired", true],
    ["ServerError|Invalid token: InvalidSignature", true],
    ["ServerError|Invalid token: base64 decode", true],
    // The server's own key is at fault, not the visitor's sign-in.
    ["ServerError|Invalid public key format", false],
    ["ServerError|InvalidFormData", false],
  ] as const)("%s: signed out %s", (body, signed_out) => {
    const refusal = refusal_of(wire(body), "submit", 3);
    expect([refusal.key, refusal.signed_out ?? false]).toEqual([
      signed_out ? "error-sign-in-needed" : "error-try-again",
      signed_out,
    ]);
  });

  it("keeps the display text for the log and reads a failed request as unreachable", () => {
    expect(wire("ServerError|TitleTooShort").message).toBe("error running server function: TitleTooShort");
    expect(
      refusal_of(new ServerFunctionError("error reaching server to call server function: x", "Request", "x"), "hobby")
        .key,
    ).toBe("error-server-unreachable");
    expect(refusal_of(new Error("anything"), "hobby").key).toBe("error-try-again");
  });

  it("has each message in all five languages", () => {
    const keys = [
      "error-try-again",
      "error-server-unreachable",
      "error-draft-missing",
      "error-draft-incomplete",
      "error-go-to-step",
      "error-point-without-place",
      "error-image-unsupported",
      "error-choose-another-image",
      "error-post-changed-elsewhere",
      "error-post-already-published",
      "error-reload-post",
      "error-hobby-not-found",
      "error-hobby-choice-refused",
      "error-sign-in-needed",
      "error-sign-in-unavailable",
      "error-hobby-search-failed",
      "error-address-lookup-failed",
      "error-image-work-busy",
    ];
    const resources = import.meta.glob("../../locales/*/interface.ftl", {
      query: "?raw",
      import: "default",
      eager: true,
    });
    for (const lang of ["en", "es", "pt", "ru", "uk"]) {
      const text = resources[`../../locales/${lang}/interface.ftl`] as string;
      for (const key of keys) expect(text, `${lang} ${key}`).toMatch(new RegExp(`^${key} = \\S`, "m"));
    }
  });
});

describe("server error texts", () => {
  it.each([
    ["error running server function: HobbyNameTooShort", "own_hobby"],
    ["HOBBY NAME TOO SHORT", "own_hobby"],
    ["error running server function: HobbyNotFound", "general"],
  ])("hobby %j goes to %s", (text, field) => {
    expect(matchErrorField(text, HOBBY_ERROR_MARKERS)).toBe(field);
  });
  it.each([
    ["error running server function: TitleTooShort", "title"],
    ["Title Too Short", "title"],
    ["DescriptionTooShort and TitleTooShort", "title"],
    ["error running server function: DescriptionTooShort", "description"],
    ["description too short", "description"],
    ["error running server function: IncorrectData", "general"],
    ["title too-short", "general"],
  ])("describe %j goes to %s", (text, field) => {
    expect(matchErrorField(text, DESCRIBE_ERROR_MARKERS)).toBe(field);
  });
});

describe("commands", () => {
  it("keeps the sign of -0 in a point", () => {
    expect(step_command_form({ Location: { latitude: -0, longitude: 1e-7 } })).toEqual([
      ["command[Location][latitude]", "-0"],
      ["command[Location][longitude]", "1e-7"],
    ]);
    expect(form_number(52.52)).toBe("52.52");
  });
  it("labels a hobby choice in the log's form", () => {
    expect(hobby_step_label({ HobbyId: "a-b" })).toBe('HobbyId(HobbyId("a-b"))');
    expect(hobby_step_label({ OwnHobby: { hobby: 'say "hi" \\o/', language_code: "en" } })).toBe(
      'OwnHobby(OwnHobby { hobby: "say \\"hi\\" \\\\o/", language_code: "en" })',
    );
  });
});

describe("settling searches", () => {
  afterEach(() => vi.useRealTimers());
  it("searches once typing pauses", () => {
    vi.useFakeTimers();
    const seen: string[] = [];
    const s = settler<string>((v) => seen.push(v), 250);
    for (const term of ["c", "ch", "che"]) {
      s.push(term);
      vi.advanceTimersByTime(100);
    }
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(150);
    expect(seen).toEqual(["che"]);
    s.push("chess");
    s.cancel();
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual(["che"]);
  });
  it("drops an older answer that arrives after a newer question", async () => {
    const order = latestOnly();
    const shown: string[] = [];
    const ask = (term: string, ms: number) => {
      const current = order.begin();
      return new Promise<void>((done) =>
        setTimeout(() => {
          if (current()) shown.push(term);
          done();
        }, ms),
      );
    };
    await Promise.all([ask("ch", 30), ask("chess", 5)]);
    expect(shown).toEqual(["chess"]);
  });
});

function nanWithPayload(low: number): number {
  const view = new DataView(new ArrayBuffer(8));
  view.setUint32(0, 0x7ff80000);
  view.setUint32(4, low);
  return view.getFloat64(0);
}

describe("location resolver", () => {
  const place = (lat: number, lng: number, address: string): ResolvedLocation => ({ point: { lat, lng }, address });
  function deps(
    answer: (lang: string, lat: number, lng: number) => Promise<ResolvedLocation>,
    cache = new ReverseGeoCache(),
  ) {
    const calls: string[] = [];
    const lines: string[] = [];
    const d: ResolverDeps = {
      cache,
      reverse: (lang, lat, lng) => {
        calls.push(`${lang} ${lat} ${lng}`);
        return answer(lang, lat, lng);
      },
      log: (line) => lines.push(line),
    };
    return { d, calls, lines };
  }

  it.each([
    ["same point and language", ["en", 1.5, 2], ["en", 1.5, 2], true],
    ["another language", ["en", 1.5, 2], ["uk", 1.5, 2], false],
    ["0 and -0", ["en", 0, 2], ["en", -0, 2], false],
    ["one NaN", ["en", nanWithPayload(1), 2], ["en", nanWithPayload(1), 2], true],
    ["NaNs of two bit patterns", ["en", nanWithPayload(1), 2], ["en", nanWithPayload(2), 2], false],
    ["the last bit", ["en", 0.1 + 0.2, 2], ["en", 0.3, 2], false],
  ] as const)("cache key: %s", (_, a, b, equal) => {
    expect(cacheKey(a[0], a[1], a[2]) === cacheKey(b[0], b[1], b[2])).toBe(equal);
  });

  it("reruns the page's resolver only for a new language or point", () => {
    expect(resolverInputEqual(["en", 0, 1], ["en", -0, 1])).toBe(true);
    expect(resolverInputEqual(["en", 1, 1], ["es", 1, 1])).toBe(false);
    expect(resolverInputEqual(undefined, undefined)).toBe(true);
    expect(resolverInputEqual(undefined, ["en", 1, 1])).toBe(false);
  });

  it("asks once per language and point and keeps the service's point", async () => {
    const { d, calls } = deps(async (lang, lat, lng) => place(lat + 0.001, lng, `Berlin ${lang}`));
    const first = await location_resolver_lookup("en", 52.52, 13.405, d);
    expect(first).toEqual(place(52.521, 13.405, "Berlin en"));
    first.address = "changed by the caller";
    expect(await location_resolver_lookup("en", 52.52, 13.405, d)).toEqual(place(52.521, 13.405, "Berlin en"));
    await location_resolver_lookup("uk", 52.52, 13.405, d);
    await location_resolver_lookup("en", -0, 0, d);
    await location_resolver_lookup("en", 0, 0, d);
    expect(calls).toEqual(["en 52.52 13.405", "uk 52.52 13.405", "en 0 0", "en 0 0"]);
  });

  it("answers a failure with the point and no address, and asks again next time", async () => {
    let down = true;
    const { d, calls, lines } = deps(async (_, lat, lng) => {
      if (down) throw new Error("error running server function: GeocodeError :: RequestFailed");
      return place(lat, lng, "Lisboa");
    });
    expect(await location_resolver_lookup("pt", 38.7, -9.1, d)).toEqual(place(38.7, -9.1, ""));
    expect(lines).toEqual(["reverse_geo failed: error running server function: GeocodeError :: RequestFailed"]);
    down = false;
    expect(await location_resolver_lookup("pt", 38.7, -9.1, d)).toEqual(place(38.7, -9.1, "Lisboa"));
    expect(await location_resolver_lookup("pt", 38.7, -9.1, d)).toEqual(place(38.7, -9.1, "Lisboa"));
    expect(calls.length).toBe(2);
  });

  it.each([
    ["ServerError|GeocodeError :: FailToParseJson", "no_place"],
    ["ServerError|GeocodeError :: RequestFailed", "unavailable"],
    ["ServerError|GeocodeError :: Status(429)", "unavailable"],
    ["Request|connection reset", "unavailable"],
  ])("tells a point without a place from a geocoder that could not be asked: %s", async (body, failed) => {
    const { d } = deps(async () => {
      throw server_error_from_body(body);
    });
    expect(await location_resolver_answer("en", 0.5, -30.25, d)).toEqual({ failed });
  });

  it("gives nothing for no input, without a call", async () => {
    const { d, calls } = deps(async () => place(0, 0, "x"));
    expect(await location_resolver_fetch(undefined, d)).toBeUndefined();
    expect(await location_resolver_fetch(["en", 1, 2], d)).toEqual(place(0, 0, "x"));
    expect(calls).toEqual(["en 1 2"]);
  });

  it("evicts the oldest entries past either bound", () => {
    const cache = new ReverseGeoCache(2, 152);
    cache.set("a", place(0, 0, "A"));
    cache.set("b", place(0, 0, "B"));
    cache.set("a", place(0, 0, "A2")); // rewriting makes it the newest
    cache.set("c", place(0, 0, "C"));
    expect([cache.get("a")?.address, cache.get("b"), cache.get("c")?.address]).toEqual(["A2", undefined, "C"]);
    cache.set("d", place(0, 0, "x".repeat(150)));
    expect([cache.size, cache.get("c"), cache.get("d")?.address.length]).toEqual([1, undefined, 150]);
    cache.set("e", place(0, 0, "x".repeat(300))); // larger than the whole budget: not kept
    expect([cache.size, cache.get("e")]).toEqual([1, undefined]);
  });
});
