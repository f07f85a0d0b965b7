// Browser calls of the server functions: a form-encoded POST to the function's path, a JSON
// result, or a failure in the "Kind|message" encoding turned into the error's display text.
import type { Hobby, ResolvedLocation, StepCommand, StepSession } from "./views/post/types";

export const SERVER_FN_PATHS = {
  get_user: "/api/get_user6526288490712066336",
  get_hobby: "/api/get_hobby1350196003967051412",
  search_hobbies: "/api/search_hobbies1350196003967051412",
  search_geo: "/api/search_geo11094648861852567472",
  reverse_geo: "/api/reverse_geo11094648861852567472",
  get_add_offer_session: "/api/get_add_offer_session5594170419499925623",
  accept: "/api/accept5594170419499925623",
  submit: "/api/submit5594170419499925623",
  submit_without_image: "/api/submit_without_image5594170419499925623",
} as const;

const DISPLAY: Record<string, (message: string) => string> = {
  Registration: (m) => `error while trying to register the server function: ${m}`,
  Request: (m) => `error reaching server to call server function: ${m}`,
  Response: (m) => `error generating HTTP response: ${m}`,
  ServerError: (m) => `error running server function: ${m}`,
  MiddlewareError: (m) => `error running middleware: ${m}`,
  Deserialization: (m) => `error deserializing server function arguments: ${m}`,
  Serialization: (m) => `error serializing server function arguments: ${m}`,
  Args: (m) => `error deserializing server function arguments: ${m}`,
  MissingArg: (m) => `missing argument ${m}`,
  WrappedServerFn: (m) => m,
};

// The failure of a call; `message` is its display text, logged unchanged. `kind` is the wire's
// word for it ("ServerError", "Request", ...; empty when the body names none) and `detail` the
// text after it, which a view turns into a sentence the visitor can act on.
export class ServerFunctionError extends Error {
  constructor(
    message: string,
    readonly kind = "",
    readonly detail = message,
  ) {
    super(message);
  }
}

export function server_error_from_body(body: string): ServerFunctionError {
  const bar = body.indexOf("|");
  const kind = bar < 0 ? "" : body.slice(0, bar);
  const display = DISPLAY[kind];
  if (!display) return new ServerFunctionError(DISPLAY.WrappedServerFn(body), "", body);
  const detail = body.slice(bar + 1);
  return new ServerFunctionError(display(detail), kind, detail);
}

// A form body of name-value pairs, each part encoded for a form.
export function form_body(fields: [string, string][]): string {
  return fields.map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join("&");
}

// The revision of the draft this page shows: the page's JSON brings the first, every call sends
// it, and the answers that read or save the draft name the next. A step saved over a draft another
// window of the browser changed keeps the old one, so that the submit is refused instead of
// publishing what the page does not show.
export const DRAFT_REVISION_HEADER = "Draft-Revision";
let shown_revision: string | null = null;
export function set_draft_revision(revision: string | null) {
  shown_revision = revision;
}

// This page's publish, sent with its submits: a submit sent again after its answer was lost is
// told from another window's, and answered as the first one was.
export const PUBLISH_ATTEMPT_HEADER = "Publish-Attempt";
const publish_attempt = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) =>
  b.toString(16).padStart(2, "0"),
).join("");

export async function call_server_function<T>(
  path: string,
  body: string | FormData = "",
  extra_headers: Record<string, string> = {},
): Promise<T> {
  const { value, revision } = await call_server_function_at<T>(path, body, extra_headers);
  if (revision) shown_revision = revision;
  return value;
}

// The answer and the draft revision it names, which the page does not take on.
async function call_server_function_at<T>(
  path: string,
  body: string | FormData = "",
  extra_headers: Record<string, string> = {},
): Promise<{ value: T; revision: string | null }> {
  let response: Response;
  try {
    response = await fetch(path, {
      method: "POST",
      headers: {
        ...(typeof body === "string"
          ? { "Content-Type": "application/x-www-form-urlencoded", Accept: "application/json" }
          : { Accept: "application/json" }),
        ...(shown_revision === null ? {} : { [DRAFT_REVISION_HEADER]: shown_revision }),
        ...extra_headers,
      },
      body,
    });
  } catch (e) {
    throw new ServerFunctionError(DISPLAY.Request(String(e)), "Request", String(e));
  }
  const text = await response.text();
  if (!response.ok) throw server_error_from_body(text);
  const revision = response.headers.get(DRAFT_REVISION_HEADER);
  try {
    return { value: JSON.parse(text) as T, revision };
  } catch (e) {
    throw new ServerFunctionError(`error deserializing server function results: ${String(e)}`, "Results", String(e));
  }
}

export const get_add_offer_session = () =>
  call_server_function<StepSession | null>(SERVER_FN_PATHS.get_add_offer_session);

// The stored draft if it is still the one this page shows (another window may have saved over it
// since), else none; a read that fails gives none too.
export async function stored_draft_as_shown(): Promise<StepSession | undefined> {
  const shown = shown_revision;
  try {
    const { value, revision } = await call_server_function_at<StepSession | null>(
      SERVER_FN_PATHS.get_add_offer_session,
    );
    return value !== null && revision !== null && revision === shown && revision === shown_revision ? value : undefined;
  } catch {
    return undefined;
  }
}

export const get_hobby = (lang: string, id: string) =>
  call_server_function<Hobby | null>(
    SERVER_FN_PATHS.get_hobby,
    form_body([
      ["lang", lang],
      ["id", id],
    ]),
  );

export const search_hobbies = (lang: string, query: string) =>
  call_server_function<Hobby[]>(
    SERVER_FN_PATHS.search_hobbies,
    form_body([
      ["lang", lang],
      ["query", query],
    ]),
  );

export const search_geo = (lang: string, query: string) =>
  call_server_function<ResolvedLocation[]>(
    SERVER_FN_PATHS.search_geo,
    form_body([
      ["lang", lang],
      ["query", query],
    ]),
  );

// Coordinates in their shortest decimal form, as JavaScript writes numbers; -0 keeps its sign.
export function form_number(n: number): string {
  return Object.is(n, -0) ? "-0" : String(n);
}

export const reverse_geo = (lang: string, lat: number, lng: number) =>
  call_server_function<ResolvedLocation>(
    SERVER_FN_PATHS.reverse_geo,
    form_body([
      ["lang", lang],
      ["lat", form_number(lat)],
      ["lng", form_number(lng)],
    ]),
  );

export function step_command_form(command: StepCommand): [string, string][] {
  if ("Hobby" in command) {
    const step = command.Hobby;
    return "HobbyId" in step
      ? [["command[Hobby][HobbyId]", step.HobbyId]]
      : [
          ["command[Hobby][OwnHobby][hobby]", step.OwnHobby.hobby],
          ["command[Hobby][OwnHobby][language_code]", step.OwnHobby.language_code],
        ];
  }
  if ("Describe" in command)
    return [
      ["command[Describe][title]", command.Describe.title],
      ["command[Describe][offer]", command.Describe.offer],
    ];
  return [
    ["command[Location][latitude]", form_number(command.Location.latitude)],
    ["command[Location][longitude]", form_number(command.Location.longitude)],
  ];
}

export const accept = (command: StepCommand) =>
  call_server_function<null>(SERVER_FN_PATHS.accept, form_body(step_command_form(command)));

const ATTEMPT = { [PUBLISH_ATTEMPT_HEADER]: publish_attempt };

export const submit_without_image = () => call_server_function<null>(SERVER_FN_PATHS.submit_without_image, "", ATTEMPT);

const IMAGE_FILE_NAMES: Record<string, string> = {
  "image/webp": "image.webp",
  "image/png": "image.png",
  "image/jpeg": "image.jpg",
};

// The final submit with the cropped image (WebP, PNG or JPEG, by its type) as the only part.
export function submit(image: Blob) {
  const data = new FormData();
  data.append("image", image, IMAGE_FILE_NAMES[image.type] ?? "image");
  return call_server_function<null>(SERVER_FN_PATHS.submit, data, ATTEMPT);
}
