(function () { function register() { Alpine.data('mapComponent', function () {
  return {
    map: null,
    markerLayer: null,
    latitude: String(window.initialLatitude ?? '0'),
    longitude: String(window.initialLongitude ?? '0'),
    coordinatesExist: window.initialCoordinatesExist === true || window.initialCoordinatesExist === 'true',
    searchQuery: '',
    isLocationEmpty: true,
    isLocationTouched: false,
    shakeLocationInput: false,
    // OK or Enter with a single letter: the page asks for two, as the server searches no less.
    addressTooShort: false,
    // The geocoder names no place at the marker (at sea, mostly): the sentence at the map says
    // what to do, until the marker moves.
    noPlaceHere: false,
    searchResultDisplay: false,
    toggledSearchResultDisplay: false,
    emptySearchReturned: false,
    clickedId: null,
    markerText: '',
    placePick: 0,
    reverseUrl: '',
    init() {
      this.reverseUrl = this.$el.dataset.reverseUrl || '';
      this.$nextTick(() => {
        this.createMap();
        if (this.coordinatesExist) this.updateMap(this.latitude, this.longitude);
        else this.locate();
      });
      window.addEventListener('update-coordinates', (event) => {
        const d = event.detail || {};
        if (d.latitude === undefined || d.latitude === null || d.longitude === undefined || d.longitude === null) return;
        // A chosen search result outranks an address still on its way for an earlier map pick.
        this.placePick++;
        this.noPlaceHere = false;
        this.updateCoordinates(d.latitude, d.longitude);
        this.updateMap(d.latitude, d.longitude);
        this.searchResultDisplay = false;
      });
    },
    number(text) { const n = parseFloat(text); return Number.isFinite(n) ? n : 0; },
    createMap() {
      try {
        const el = this.$refs.mapContainer || document.getElementById('map');
        // The map's own words come in the page's language from the container.
        const texts = el.dataset;
        this.markerText = texts.marker || '';
        this.map = L.map(el, { zoomControl: false }).setView([this.number(this.latitude), this.number(this.longitude)], this.coordinatesExist ? 13 : 2);
        L.control.zoom({ zoomInTitle: texts.zoomIn || 'Zoom in', zoomOutTitle: texts.zoomOut || 'Zoom out' }).addTo(this.map);
        const prefix = this.map.attributionControl && this.map.attributionControl.options.prefix;
        if (typeof prefix === 'string' && texts.library) {
          const title = texts.library.replace(/[&"<>]/g, (c) => ({ '&': '&amp;', '"': '&quot;', '<': '&lt;', '>': '&gt;' })[c]);
          this.map.attributionControl.setPrefix(prefix.replace(/title="[^"]*"/, 'title="' + title + '"'));
        }
        if (window.mapTileUrl) {
          L.tileLayer(window.mapTileUrl, { maxZoom: 19, attribution: '\u00a9 OpenStreetMap contributors' }).addTo(this.map);
        }
        this.markerLayer = L.layerGroup().addTo(this.map);
        this.map.on('click', (e) => {
          this.updateCoordinates(String(e.latlng.lat), String(e.latlng.lng));
          this.updateMap(String(e.latlng.lat), String(e.latlng.lng));
          this.searchResultDisplay = false;
          this.nameMarkerPlace(String(e.latlng.lat), String(e.latlng.lng));
        });
      } catch (error) {
        console.error('[mapComponent] map creation failed', error);
        this.map = null;
        this.markerLayer = null;
      }
    },
    updateMap(latitude, longitude) {
      if (!this.map || !this.markerLayer) return;
      const lat = parseFloat(latitude), lng = parseFloat(longitude);
      if (!Number.isFinite(lat) || !Number.isFinite(lng)) return;
      this.markerLayer.clearLayers();
      L.marker([lat, lng], { alt: this.markerText }).addTo(this.markerLayer);
      this.map.setView([lat, lng], 13);
    },
    // The field names the marker's place: none while its address is on the way, then that one,
    // unless a later pick came first.
    nameMarkerPlace(latitude, longitude) {
      const pick = ++this.placePick;
      this.searchQuery = '';
      this.addressTooShort = false;
      this.noPlaceHere = false;
      if (!this.reverseUrl) return;
      fetch(this.reverseUrl, { method: 'POST', body: new URLSearchParams({ selected_location: latitude + ',' + longitude }) })
        .then((r) => {
          // A geocoder that gives no answer says so; the point stays chosen.
          if (r.status === 503) return r.text().then((text) => { if (pick === this.placePick) this.showError(text); return ''; });
          if (r.status === 422 && pick === this.placePick) this.noPlaceHere = true;
          return r.ok ? r.text() : '';
        })
        .then((address) => { if (pick === this.placePick) this.searchQuery = address; })
        .catch((error) => console.error('[mapComponent] no address for the point', error));
    },
    showError(text) {
      const area = document.getElementById('errors-container');
      if (area) area.textContent = text;
    },
    updateCoordinates(latitude, longitude) {
      this.latitude = String(latitude);
      this.longitude = String(longitude);
      this.coordinatesExist = true;
    },
    locate() {
      const fallback = () => { if (this.map) this.map.setView([0, 0], 2); };
      if (!navigator.geolocation) { fallback(); return; }
      navigator.geolocation.getCurrentPosition((position) => {
        this.noPlaceHere = false;
        this.updateCoordinates(String(position.coords.latitude), String(position.coords.longitude));
        this.updateMap(String(position.coords.latitude), String(position.coords.longitude));
      }, () => { console.log('[mapComponent] no geolocation'); fallback(); });
    },
    get currentCoordinates() { return this.coordinatesExist ? this.latitude + ',' + this.longitude : ''; },
    hasCoordinates() { return this.coordinatesExist && this.latitude !== '0.0' && this.longitude !== '0.0'; },
    // Searches the typed address (OK, or Enter in the field, which never sends the step).
    searchAddress(event) {
      if (event) {
        if (event.isComposing) return;
        event.preventDefault();
      }
      const query = this.searchQuery.trim();
      this.addressTooShort = query !== '' && Array.from(query).length < window.min_search_chars;
      if (query === '') {
        this.shakeLocationInput = true;
        setTimeout(() => { this.shakeLocationInput = false; }, 600);
      } else if (!this.addressTooShort) {
        this.$refs.geoInput.dispatchEvent(new Event('geo-search-submitted'));
      }
    },
    // A result chosen from the keyboard goes with the list: the focus goes back to the field.
    chooseByKey(row) {
      row.click();
      this.$refs.geoInput.focus();
    },
    resetSearchStateOnInput() {
      // What the visitor types is not overwritten by an address still on its way.
      this.placePick++;
      this.addressTooShort = false;
      this.searchResultDisplay = false;
      this.toggledSearchResultDisplay = false;
      this.emptySearchReturned = false;
      this.clickedId = null;
    },
    toggleSearchResultDisplay() { this.toggledSearchResultDisplay = !this.toggledSearchResultDisplay; },
    isValid() { return this.hasCoordinates(); },
  };
}); } if (window.Alpine) register(); else document.addEventListener('alpine:init', register); })();
window.updateCoordinatesEvent = function (latitude, longitude) {
  window.dispatchEvent(new CustomEvent('update-coordinates', { detail: { latitude: String(latitude), longitude: String(longitude) } }));
};
