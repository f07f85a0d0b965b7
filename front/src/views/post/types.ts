// The post-creation page's values and what each step receives from the step switch. The shared
// records have the JSON shapes the server writes.
import type { Accessor } from "solid-js";

export interface Hobby {
  id: string;
  name: string;
}

export interface GeoPoint {
  lat: number;
  lng: number;
}

export interface ResolvedLocation {
  point: GeoPoint;
  address: string;
}

export type HobbyStep = { HobbyId: string } | { OwnHobby: { hobby: string; language_code: string } };

export interface DescribeStep {
  title: string;
  offer: string;
}

export interface Coordinates {
  latitude: number;
  longitude: number;
}

export interface LocationStep {
  coordinates: Coordinates;
  country_code: string;
  region?: string | null;
  city?: string | null;
}

export interface StepSession {
  hobby: HobbyStep;
  describe?: DescribeStep | null;
  location?: LocationStep | null;
}

export type StepCommand = { Hobby: HobbyStep } | { Describe: DescribeStep } | { Location: Coordinates };

// The stored-draft loader's value as it travels in the page: [session, hobby, location].
export type PostCreationData = [StepSession, Hobby | null, ResolvedLocation | null];

// The hobby step's result: a name the visitor typed, or a hobby picked from the search.
export type HobbyChoice = { kind: "Own"; name: string } | { kind: "Selected"; hobby: Hobby };

// The describe step's result.
export interface DescribeValues {
  title: string;
  description: string;
}

// A page value a step may read and write; undefined is "none".
export interface PageValue<T> {
  get: Accessor<T | undefined>;
  set: (value: T | undefined) => void;
}

// What the step switch hands to each step. Steps 1 to 3 write their value only after `accept`
// succeeded, then call `on_next`; the callbacks move to a fixed neighbouring step.
export interface HobbyStepProps {
  hobby_choice: PageValue<HobbyChoice>;
  on_next: () => void;
}

// `go_to_step` is the way on that a refusal offers (a missing draft: back to its first step).
export interface DescribeStepProps {
  describe: PageValue<DescribeValues>;
  on_previous: () => void;
  on_next: () => void;
  go_to_step?: (n: number) => void;
}

// `chosen_location` may be set once more right after the page was taken over (the stored
// draft); the page then builds the step again, so the step starts from the stored point.
export interface LocationStepProps {
  chosen_location: PageValue<ResolvedLocation>;
  on_previous: () => void;
  on_next: () => void;
  go_to_step?: (n: number) => void;
}

// `on_submitted` removes the "step" query parameter and shows the confirmation.
// `first_missing_step`: the first step whose page value is missing.
export interface ImageStepProps {
  post_image: PageValue<string>;
  on_previous: () => void;
  on_submitted: () => void;
  go_to_step?: (n: number) => void;
  first_missing_step?: () => number;
  // Shows the stored draft in place of the page's, the step and its photo staying as they are.
  reload_draft?: () => Promise<void>;
}
