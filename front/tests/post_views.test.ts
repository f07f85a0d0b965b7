import { createComponent, type Component } from "solid-js";
import { renderToString } from "solid-js/web";
import { describe, expect, it } from "vitest";
import limits from "../../common/request-limits.json";
import { AuthProvider, I18nProvider, RouterProvider, createRouter } from "../src/context";
import { createAuthContext } from "../src/views/clerk";
import { ImageStepForm } from "../src/views/post/image_step";
import { PostCreationConfirmation } from "../src/views/post/post_creation_confirmation";
import { StepSummary } from "../src/views/post/step_summary";
import type { DescribeValues, HobbyChoice, ResolvedLocation } from "../src/views/post/types";

// The server rendering of a view under the root's contexts, without hydration keys, markers and icons.
function render<P extends Record<string, any>>(view: Component<P>, props: P, lang = "en"): string {
  const html = renderToString(() =>
    createComponent(RouterProvider, {
      value: createRouter(`/${lang}/post.html`),
      get children() {
        return createComponent(I18nProvider, {
          lang,
          get children() {
            return createComponent(view, props);
          },
        });
      },
    }),
  );
  return html
    .replace(/ data-hk="[^"]*"/g, "")
    .replace(/<!--[^>]*-->/g, "")
    .replace(/<svg[^]*?<\/svg>/g, "<svg/>");
}

interface Values {
  hobby?: HobbyChoice;
  describe?: DescribeValues;
  location?: ResolvedLocation;
  image?: string;
}

const confirmation = (v: Values) =>
  render(PostCreationConfirmation, {
    hobby: () => v.hobby,
    describe: () => v.describe,
    location: () => v.location,
    image: () => v.image,
    on_view_search: () => {},
    on_create_another: () => {},
    on_profile: () => {},
  });

const CARD =
  '<div class="flex-1 min-h-0 my-4 md:my-5 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-800 rounded-2xl overflow-hidden shadow-sm flex flex-col">';
const DETAILS = '<div class="flex-shrink-0 p-4 md:p-5 space-y-2">';
const ROW = '<div class="flex items-center gap-2 text-xs text-stone-400 dark:text-stone-500">';
// The card's content: what lies between its start and the actions.
const cardOf = (html: string) =>
  html.slice(html.indexOf(CARD) + CARD.length, html.indexOf('<div class="flex-shrink-0 flex flex-col'));

describe("confirmation", () => {
  it("with nothing entered holds only the empty details", () => {
    const html = confirmation({});
    expect(cardOf(html)).toBe(`${DETAILS}</div></div>`);
    expect(html).not.toContain("Pending review");
    expect(html).toContain("Post submitted for review</h1>");
    expect(html.match(/<button class="[^"]*"><svg\/>[^<]*<\/button>/g)!.map((b) => b.replace(/<[^>]*>/g, ""))).toEqual([
      "Go to search",
      "Create another post",
      "My profile",
    ]);
  });

  it("without an image shows hobby, title, description and location in order, as text", () => {
    const html = confirmation({
      hobby: { kind: "Selected", hobby: { id: "h1", name: "Tennis" } },
      describe: { title: "<b>Sundays</b>", description: "Any & all" },
      location: { point: { lat: 1, lng: 2 }, address: "" },
    });
    expect(cardOf(html)).toBe(
      DETAILS +
        `${ROW}<span class="text-teal-500"><svg/></span><span class="font-medium text-teal-600 dark:text-teal-400">Tennis</span></div>` +
        '<h2 class="text-base md:text-lg font-bold text-stone-900 dark:text-stone-100 leading-snug line-clamp-1">&lt;b>Sundays&lt;/b></h2>' +
        '<p class="text-xs md:text-sm text-stone-600 dark:text-stone-400 leading-relaxed line-clamp-2">Any &amp; all</p>' +
        `${ROW}<span><svg/></span><span class="truncate">1.0000, 2.0000</span></div></div></div>`,
    );
  });

  it("names the image by the title, or Preview without one, and badges it", () => {
    const img = (v: Values) => /<img [^>]*>/.exec(confirmation(v))?.[0];
    expect(img({ image: "blob:x" })).toBe(
      '<img src="blob:x" alt="Preview" class="absolute inset-0 w-full h-full object-contain">',
    );
    expect(img({ image: "blob:x", describe: { title: "", description: "d" } })).toContain('alt=""');
    expect(confirmation({ image: "blob:x" })).toContain("Pending review</div>");
  });
});

describe("summary", () => {
  const summary = (v: Values) =>
    render(StepSummary, { hobby: () => v.hobby, describe: () => v.describe, location: () => v.location });

  it("renders nothing without values", () => {
    expect(summary({})).toBe("");
  });

  it("writes the values as text under their labels", () => {
    const html = summary({
      hobby: { kind: "Own", name: " <i>x</i> " },
      location: { point: { lat: 1, lng: 2 }, address: "Berlin" },
    });
    expect(html).toContain("Your post so far</h3>");
    const rows = [...html.matchAll(/<div class="min-w-0"><p [^>]*>([^<]*)<\/p><p [^>]*>(.*?)<\/p><\/div>/g)].map(
      (m) => [m[1], m[2]],
    );
    expect(rows).toEqual([
      ["Hobby", " &lt;i>x&lt;/i> "],
      ["Location", "Berlin"],
    ]);
  });
});

describe("image step", () => {
  // As the server renders it: no image chosen, nothing dragged, the sign-in state as given.
  const step = (loaded: boolean, name?: string, lang = "en") =>
    render(
      () => {
        const auth = createAuthContext();
        auth.setLoaded(loaded);
        auth.setDisplayName(name);
        return createComponent(AuthProvider, {
          value: auth,
          get children() {
            return createComponent(ImageStepForm, {
              post_image: { get: () => undefined, set: () => {} },
              on_previous: () => {},
              on_submitted: () => {},
            });
          },
        });
      },
      {},
      lang,
    );

  it("shows the idle drop zone and no error box", () => {
    const html = step(false);
    expect(html).toMatch(
      /^<div class="space-y-6"><div class="relative w-full aspect-\[16\/9\] rounded-2xl border-2 border-dashed cursor-pointer transition-all flex flex-col items-center justify-center gap-3 border-stone-300 dark:border-stone-600 bg-stone-50 hover:border-cyan-400 hover:bg-stone-100 dark:hover:bg-stone-800 dark:bg-stone-800\/50" tabindex="0" role="button">/,
    );
    expect(html).toContain(
      '<div class="p-3 rounded-full transition-colors bg-stone-100 dark:bg-stone-700"><span class="text-stone-400 dark:text-stone-500"><svg/></span></div>',
    );
    expect(html).toContain(
      '<p class="text-sm font-medium text-stone-600 dark:text-stone-400">Drag &amp; drop an image or click to browse</p>',
    );
    expect(html).toContain('<input type="file" accept="image/*" class="hidden">');
    expect(html).not.toContain("rose");
  });

  // The hint names the largest file the step opens, in every language.
  it("names the file size it takes", () => {
    const megabytes = `\u2068${Math.floor(limits.image_max_file_bytes / 2 ** 20)}\u2069`;
    const hints = Object.fromEntries(
      ["en", "es", "pt", "ru", "uk"].map((lang) => [
        lang,
        /<p class="text-xs text-stone-400 dark:text-stone-500 mt-1">(.*?)<\/p>/.exec(step(true, undefined, lang))![1],
      ]),
    );
    expect(hints).toEqual({
      en: `PNG, JPG or WebP — max ${megabytes} MB`,
      es: `PNG, JPG o WebP — máx. ${megabytes} MB`,
      pt: `PNG, JPG ou WebP — máx. ${megabytes} MB`,
      ru: `PNG, JPG или WebP — до ${megabytes} МБ`,
      uk: `PNG, JPG або WebP — до ${megabytes} МБ`,
    });
  });

  it("submits at once once the sign-in state is known, signing in first without a user", () => {
    const button = (html: string) => /<button class="px-8[^"]*"( disabled)?>(.*?)<\/button>/.exec(html)!.slice(1);
    expect(button(step(false))).toEqual([" disabled", "Sign in and submit"]);
    expect(button(step(true))).toEqual([undefined, "Sign in and submit"]);
    expect(button(step(true, "Ann"))).toEqual([undefined, "Submit"]);
  });
});
