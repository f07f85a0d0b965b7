// What the htmx wizard's scripts find on the page: the libraries it loads and the values that the
// server writes into its script elements.
declare const Alpine: any;
declare const L: any;
declare const Cropper: any;
declare const htmx: any;

interface Window {
  initialTitle?: string;
  initialDescription?: string;
  minTitleLength: number;
  minDescriptionLength: number;
  initialLatitude?: string;
  initialLongitude?: string;
  initialCoordinatesExist?: boolean | string;
  mapTileUrl?: string;
  updateCoordinatesEvent: (latitude: string | number, longitude: string | number) => void;
  offerImageAspectRatio?: number;
  offerImageLimits: { maxEdge: number; maxBodyBytes: number; maxFileBytes: number; opaqueAlpha: number };
  selected_hobby_id: string | null;
  selected_custom_hobby_name: string;
  min_hobby_length: number;
  typedChars: (text: string | null | undefined) => number;
  min_search_chars: number;
  cropBoxName?: string;
  cropBoxTouchName?: string;
  requestFailed?: string;
  pressSeenMs: number;
  stepThroughResults: (event: KeyboardEvent, field: HTMLElement, rows: ArrayLike<HTMLElement>) => void;
}

interface WindowEventMap {
  "update-coordinates": CustomEvent<{ latitude?: string | null; longitude?: string | null }>;
}
