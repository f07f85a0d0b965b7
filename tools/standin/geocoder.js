'use strict';
// The geocoder: forward search answered as GeocodeJSON, reverse lookup as Nominatim JSON, from a
// small fixed gazetteer so that every answer is the same on every run. It names every place the
// dev run's IP-location data gives (tools/ip2location/dev-ranges.csv), so that a located dev
// visitor's preselected point has an address.

const places = [
  { name: 'Berlin', type: 'city', country: 'Germany', code: 'de', county: null, state: 'Berlin', lon: 13.405, lat: 52.52, osm_id: 62422 },
  { name: 'München', type: 'city', country: 'Germany', code: 'de', county: null, state: 'Bayern', lon: 11.5755, lat: 48.1374, osm_id: 62428 },
  { name: 'Köln', type: 'city', country: 'Germany', code: 'de', county: 'Köln', state: 'Nordrhein-Westfalen', lon: 6.9583, lat: 50.9413, osm_id: 62578 },
  { name: 'Madrid', type: 'city', country: 'España', code: 'es', county: 'Área metropolitana de Madrid y Corredor del Henares', state: 'Comunidad de Madrid', lon: -3.7038, lat: 40.4168, osm_id: 5326784 },
  { name: 'Lisboa', type: 'city', country: 'Portugal', code: 'pt', county: 'Lisboa', state: 'Lisboa', lon: -9.1393, lat: 38.7223, osm_id: 5400890 },
  { name: 'Porto', type: 'city', country: 'Portugal', code: 'pt', county: 'Porto', state: 'Porto', lon: -8.6291, lat: 41.1579, osm_id: 1000002 },
  { name: 'Sintra', type: 'town', country: 'Portugal', code: 'pt', county: 'Sintra', state: 'Lisboa', lon: -9.3817, lat: 38.8029, osm_id: 5400891 },
  { name: 'Київ', type: 'city', country: 'Україна', code: 'ua', county: null, state: 'Київ', lon: 30.5234, lat: 50.4501, osm_id: 421866 },
  { name: 'Hallstatt', type: 'village', country: 'Österreich', code: 'at', county: 'Bezirk Gmunden', state: 'Oberösterreich', lon: 13.6493, lat: 47.5622, osm_id: 1000001 },
];

const attribution = 'Data © OpenStreetMap contributors, ODbL 1.0. https://osm.org/copyright';

function label(p) {
  return [p.name, p.county, p.state, p.country].filter((x) => x && x !== p.name).reduce((a, b) => `${a}, ${b}`, p.name);
}

function feature(p, i) {
  const geocoding = {
    place_id: 100000 + i,
    osm_type: 'relation',
    osm_id: p.osm_id,
    osm_key: 'place',
    osm_value: p.type,
    type: p.type,
    label: label(p),
    name: p.name,
    country: p.country,
    country_code: p.code,
    admin: { level4: p.state },
  };
  if (p.county) geocoding.county = p.county;
  return { type: 'Feature', properties: { geocoding }, geometry: { type: 'Point', coordinates: [p.lon, p.lat] } };
}

function search(query) {
  const q = (query.get('q') || '').trim().toLowerCase();
  const hits = q ? places.filter((p) => label(p).toLowerCase().includes(q)) : [];
  return {
    type: 'FeatureCollection',
    geocoding: { version: '0.1.0', attribution, licence: 'ODbL', query: query.get('q') || '' },
    features: hits.map((p) => feature(p, places.indexOf(p))),
  };
}

function distanceKm(lat1, lon1, lat2, lon2) {
  const r = (d) => (d * Math.PI) / 180;
  const a = Math.sin(r(lat2 - lat1) / 2) ** 2 + Math.cos(r(lat1)) * Math.cos(r(lat2)) * Math.sin(r(lon2 - lon1) / 2) ** 2;
  return 6371 * 2 * Math.asin(Math.sqrt(a));
}

function reverse(query) {
  const lat = Number(query.get('lat'));
  const lon = Number(query.get('lon'));
  if (!Number.isFinite(lat) || !Number.isFinite(lon)) return { status: 400, body: { error: { code: 400, message: 'Floating-point number expected for parameter' } } };
  let best = null;
  for (const p of places) {
    const d = distanceKm(lat, lon, p.lat, p.lon);
    if (d < 30 && (!best || d < best.d)) best = { p, d };
  }
  if (!best) return { status: 200, body: { error: 'Unable to geocode' } };
  const p = best.p;
  const address = { state: p.state, country: p.country, country_code: p.code };
  if (p.type === 'city' || p.type === 'town') address[p.type] = p.name;
  else address[p.type] = p.name;
  if (p.county) address.county = p.county;
  return {
    status: 200,
    body: {
      place_id: 100000 + places.indexOf(p),
      licence: attribution,
      osm_type: 'relation',
      osm_id: p.osm_id,
      lat: String(p.lat),
      lon: String(p.lon),
      display_name: label(p),
      address,
      boundingbox: [String(p.lat - 0.1), String(p.lat + 0.1), String(p.lon - 0.1), String(p.lon + 0.1)],
    },
  };
}

exports.handler = ({ requireKey }) => (req) => {
  if (req.method !== 'GET') return { status: 405, body: { error: 'method not allowed' } };
  if (requireKey && !req.query.get('api_key')) return { status: 401, body: { error: 'Missing API Key' } };
  if (req.path === '/search') return { status: 200, body: search(req.query) };
  if (req.path === '/reverse') return reverse(req.query);
  return { status: 404, body: { error: 'no such endpoint' } };
};
