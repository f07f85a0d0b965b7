// The location step's map over Leaflet, which the page loads from its pinned script tag: tiles
// from the page's tile template, one marker, clicks reported as points.
import { press_counts } from "../step_presses";
import type { GeoPoint } from "../types";

// The few Leaflet calls used here.
interface LeafletLatLng {
  lat: number;
  lng: number;
  wrap(): LeafletLatLng;
}
interface LeafletMap {
  setView(center: [number, number], zoom: number): LeafletMap;
  getZoom(): number;
  getBounds(): { contains(p: [number, number]): boolean };
  on(event: "click", handler: (e: { latlng: LeafletLatLng; originalEvent: MouseEvent }) => void): void;
  remove(): void;
  attributionControl?: { options: { prefix?: string | false }; setPrefix(prefix: string | false): void };
}
interface LeafletLayer {
  addTo(map: LeafletMap): LeafletLayer;
  remove(): void;
  setLatLng(p: [number, number]): LeafletLayer;
}
interface Leaflet {
  map(element: HTMLElement, options?: object): LeafletMap;
  tileLayer(template: string, options?: object): LeafletLayer;
  marker(p: [number, number], options?: object): LeafletLayer;
  control: { zoom(options?: object): { addTo(map: LeafletMap): unknown } };
}

declare global {
  interface Window {
    L?: Leaflet;
  }
}

export interface StepMap {
  // `center`: bring the point into the middle (a found address, the device position).
  show_marker(point: GeoPoint | undefined, center: boolean): void;
  remove(): void;
}

// A chosen point is shown at street level, the visitor's own place (found from the address of
// the page's request) at city level; without either the whole world.
export const POINT_ZOOM = 13;
export const PLACE_ZOOM = 10;
export const WORLD_VIEW = { center: [20, 0] as [number, number], zoom: 2 };

interface PageData {
  tiles?: unknown;
  resources?: { client_place?: GeoPoint | null };
}
let data: PageData | undefined;
// The values the server put into the page.
function page_data(): PageData {
  if (!data) {
    try {
      data = JSON.parse(document.getElementById("meetwisp-data")?.textContent || "{}") || {};
    } catch {
      data = {};
    }
  }
  return data!;
}

// The tile template; empty: no tile layer.
export const tile_url_template = () => String(page_data().tiles ?? "");

export function initial_view(point: GeoPoint | undefined, place = page_data().resources?.client_place) {
  if (point) return { center: [point.lat, point.lng] as [number, number], zoom: POINT_ZOOM };
  if (place) return { center: [place.lat, place.lng] as [number, number], zoom: PLACE_ZOOM };
  return WORLD_VIEW;
}

// The map's own words, in the page's language.
export interface MapTexts {
  zoom_in: string;
  zoom_out: string;
  marker: string;
  library: string;
}

const attribute_text = (text: string) =>
  text.replace(/[&"<>]/g, (c) => ({ "&": "&amp;", '"': "&quot;", "<": "&lt;", ">": "&gt;" })[c]!);

// The library's link in the attribution as the library writes it, with its title in the page's
// language.
export function translated_prefix(prefix: string, title: string): string {
  return prefix.replace(/title="[^"]*"/, `title="${attribute_text(title)}"`);
}

export function createLeafletMap(
  element: HTMLElement,
  point: GeoPoint | undefined,
  on_click: (lat: number, lng: number) => void,
  texts: MapTexts,
): StepMap | undefined {
  const L = window.L;
  if (!L) return undefined;
  const view = initial_view(point);
  const map = L.map(element, { worldCopyJump: true, zoomControl: false }).setView(view.center, view.zoom);
  L.control.zoom({ zoomInTitle: texts.zoom_in, zoomOutTitle: texts.zoom_out }).addTo(map);
  const prefix = map.attributionControl?.options.prefix;
  if (typeof prefix === "string") map.attributionControl!.setPrefix(translated_prefix(prefix, texts.library));
  const template = tile_url_template();
  if (template) L.tileLayer(template, { maxZoom: 19, attribution: "\u00a9 OpenStreetMap contributors" }).addTo(map);
  let marker: LeafletLayer | undefined;
  const show_marker = (p: GeoPoint | undefined, center: boolean) => {
    if (!p) {
      marker?.remove();
      marker = undefined;
      return;
    }
    const at: [number, number] = [p.lat, p.lng];
    if (marker) marker.setLatLng(at);
    else marker = L.marker(at, { alt: texts.marker }).addTo(map);
    if (center || !map.getBounds().contains(at)) map.setView(at, Math.max(map.getZoom(), POINT_ZOOM));
  };
  show_marker(point, false);
  map.on("click", (e) => {
    if (!press_counts(e.originalEvent)) return;
    const p = e.latlng.wrap();
    on_click(p.lat, p.lng);
  });
  return { show_marker, remove: () => map.remove() };
}
