// What a visitor reads when a server function refuses or fails: a sentence in the page's
// language that says what to do, and where the way on is another step or another image, that
// way. The wire's error texts stay as they are; they are logged, not shown.
import type { TranslationArgs } from "../../i18n/messages";
import { ServerFunctionError } from "../../server_fn";
import { DESCRIPTION_MIN, OWN_HOBBY_MIN, TITLE_MIN } from "./step_checks";

export type WayOn =
  { kind: "step"; step: number } | { kind: "another_image" } | { kind: "reload" } | { kind: "new_post" };

export interface Refusal {
  key: string;
  args?: TranslationArgs;
  way_on?: WayOn;
  // The server sees nobody signed in, whatever the page last knew: the way on is signing in.
  signed_out?: boolean;
}

// Where the call was made: the same word means another thing in another step.
export type RefusalPlace = "hobby" | "describe" | "location" | "submit";

const TRY_AGAIN: Refusal = { key: "error-try-again" };
const DRAFT_MISSING: Refusal = { key: "error-draft-missing", way_on: { kind: "step", step: 1 } };
const SIGNED_OUT: Refusal = { key: "error-sign-in-needed", signed_out: true };
// The token verifier's texts, passed on as they are when the token cookie is expired or broken.
const TOKEN_EXPIRED = "Token has expired";
const TOKEN_INVALID = "Invalid token: ";

// `first_missing_step`: the first step whose value the page lacks, for a draft the server finds
// incomplete.
export function refusal_of(error: unknown, place: RefusalPlace, first_missing_step = 2): Refusal {
  if (!(error instanceof ServerFunctionError)) return TRY_AGAIN;
  if (error.kind === "Request") return { key: "error-server-unreachable" };
  if (error.kind !== "ServerError") return TRY_AGAIN;
  if (error.detail === TOKEN_EXPIRED || error.detail.startsWith(TOKEN_INVALID)) return SIGNED_OUT;
  // The service's word comes first; some carry details after it.
  const word = /^[A-Za-z]+/.exec(error.detail)?.[0] ?? "";
  switch (word) {
    case "HobbyNameTooShort":
      return { key: "hobby-step-custom-too-short", args: { min: OWN_HOBBY_MIN } };
    case "TitleTooShort":
      return { key: "describe-step-title-too-short", args: { min: TITLE_MIN } };
    case "DescriptionTooShort":
      return { key: "describe-step-desc-too-short", args: { min: DESCRIPTION_MIN } };
    case "HobbyNotFound":
      return { key: "error-hobby-not-found" };
    case "IncorrectData":
      // Without a draft the describe step has nothing to add to; on the hobby step the choice
      // itself was not one the server could store.
      return place === "describe" ? DRAFT_MISSING : { key: "error-hobby-choice-refused" };
    case "SessionExpiredOrInvalid":
    case "SessionMissing":
      return DRAFT_MISSING;
    case "SessionIncomplete":
      return { key: "error-draft-incomplete", way_on: { kind: "step", step: first_missing_step } };
    case "InvalidInput":
      return { key: "error-point-without-place" };
    // The geocoder gave no answer (busy or down): the same point may work in a moment.
    case "GeocoderUnavailable":
      return { key: "error-address-lookup-failed" };
    case "Unexpected":
      // The location step's outside failure is a point no place is known for.
      return place === "location" ? { key: "error-point-without-place" } : TRY_AGAIN;
    case "UnsupportedFormatOrAspectRatio":
      return { key: "error-image-unsupported", way_on: { kind: "another_image" } };
    // The server's image work had no room for the photo in time: the same photo may go in a moment.
    case "ImageWorkBusy":
      return { key: "error-image-work-busy" };
    case "Unauthorized":
      return SIGNED_OUT;
    // The stored draft is not the one this page shows: another window of the browser changed it,
    // or published it.
    case "DraftChanged":
      return { key: "error-post-changed-elsewhere", way_on: { kind: "reload" } };
    // Published from this window or another: what it shows is gone, a new post is the way on.
    case "AlreadySubmitted":
      return { key: "error-post-already-published", way_on: { kind: "new_post" } };
    default:
      return TRY_AGAIN;
  }
}

// The label key and arguments of a way on's button.
export function way_on_label(way_on: WayOn): Refusal {
  if (way_on.kind === "step") return { key: "error-go-to-step", args: { step: way_on.step } };
  if (way_on.kind === "new_post") return { key: "post-confirmation-create-another" };
  return way_on.kind === "reload" ? { key: "error-reload-post" } : { key: "error-choose-another-image" };
}
