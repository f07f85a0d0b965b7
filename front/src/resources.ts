// Values the server's functions gave for this request, applied after the page was taken over.
// Pages read them as the initial values of their resources.
import { createSignal } from "solid-js";

const [values, setValues] = createSignal<Record<string, unknown>>({});

export const pageResources = values;
export const applyPageResources = (v: Record<string, unknown>) => setValues(v);
