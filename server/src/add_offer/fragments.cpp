#include "add_offer/fragments.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "add_offer/route_helpers.hpp"
#include "add_offer/wizard_steps.hpp"
#include "common/number_format.hpp"
#include "lib/sanitize/sanitize.hpp"
#include "routes/route_helpers.hpp"

namespace server::add_offer {
namespace {

constexpr std::string_view error_area =
    R"html(<div id="validation-errors"><span id="errors-container" class="text-red-500 text-sm"></span></div>)html";
constexpr std::string_view content_open = R"html(<div id="add-offer-step-content" hx-swap-oob="true">)html";
constexpr std::string_view scripts_open = R"html(<div id="add-offer-step-scripts" hx-swap-oob="true">)html";

void text(std::string& out, std::string_view value) { escape_html_into(out, value); }

void step_form_open(std::string& out, std::string_view post_url, std::string_view extra = {}) {
  out += R"html(<form hx-post=")html";
  text(out, post_url);
  out += R"html(" hx-target="#add-offer-step-content" hx-target-422="#errors-container" hx-encoding="multipart/form-data" hx-swap="outerHTML" hx-indicator=".htmx-indicator")html";
  out += extra;
  out += ">";
}

fluent::Args count_args(unsigned count) {
  fluent::Args args;
  args.set("count", fluent::Number{static_cast<double>(count), {}});
  return args;
}

std::string min_symbols(const localization::FluentTranslator& t, unsigned count) {
  std::string out;
  t.translate_into(out, "min-symbols", count_args(count));
  return out;
}

void min_symbols_into(std::string& out, const localization::FluentTranslator& t, unsigned count) {
  t.translate_into(out, "min-symbols", count_args(count), escape_html_into);
}

// Registers an Alpine component now, or once Alpine starts when it has not yet.
std::string register_component(std::string_view name, std::string_view factory) {
  return fmt::format(
      "(function () {{ function register() {{ Alpine.data('{}', {}); }} if (window.Alpine) register(); "
      "else document.addEventListener('alpine:init', register); }})();",
      name, factory);
}

constexpr std::string_view title_desc_component = R"js(function () {
  return {
    title: window.initialTitle || '',
    description: window.initialDescription || '',
    titleIsTouched: false,
    titleShakeInput: false,
    descriptionIsTouched: false,
    descriptionShakeInput: false,
    isTitleValid() { return this.title.trim().length >= window.minTitleLength; },
    isDescriptionValid() { return this.description.trim().length >= window.minDescriptionLength; },
    isValid() { return this.isTitleValid() && this.isDescriptionValid(); },
  };
})js";

constexpr std::string_view map_component = R"js(function () {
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
    searchResultDisplay: false,
    toggledSearchResultDisplay: false,
    emptySearchReturned: false,
    clickedId: null,
    init() {
      this.$nextTick(() => {
        this.createMap();
        if (this.coordinatesExist) this.updateMap(this.latitude, this.longitude);
        else this.locate();
      });
      window.addEventListener('update-coordinates', (event) => {
        const d = event.detail || {};
        if (d.latitude === undefined || d.latitude === null || d.longitude === undefined || d.longitude === null) return;
        this.updateCoordinates(d.latitude, d.longitude);
        this.updateMap(d.latitude, d.longitude);
        this.searchResultDisplay = false;
      });
    },
    number(text) { const n = parseFloat(text); return Number.isFinite(n) ? n : 0; },
    createMap() {
      try {
        const el = this.$refs.mapContainer || document.getElementById('map');
        this.map = L.map(el).setView([this.number(this.latitude), this.number(this.longitude)], this.coordinatesExist ? 13 : 2);
        if (window.mapTileUrl) {
          L.tileLayer(window.mapTileUrl, { maxZoom: 19, attribution: '\u00a9 OpenStreetMap contributors' }).addTo(this.map);
        }
        this.markerLayer = L.layerGroup().addTo(this.map);
        this.map.on('click', (e) => {
          this.updateCoordinates(String(e.latlng.lat), String(e.latlng.lng));
          this.updateMap(String(e.latlng.lat), String(e.latlng.lng));
          this.searchResultDisplay = false;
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
      L.marker([lat, lng]).addTo(this.markerLayer);
      this.map.setView([lat, lng], 13);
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
        this.updateCoordinates(String(position.coords.latitude), String(position.coords.longitude));
        this.updateMap(String(position.coords.latitude), String(position.coords.longitude));
      }, () => { console.log('[mapComponent] no geolocation'); fallback(); });
    },
    get currentCoordinates() { return this.coordinatesExist ? this.latitude + ',' + this.longitude : ''; },
    hasCoordinates() { return this.coordinatesExist && this.latitude !== '0.0' && this.longitude !== '0.0'; },
    resetSearchStateOnInput() {
      this.searchResultDisplay = false;
      this.toggledSearchResultDisplay = false;
      this.emptySearchReturned = false;
      this.clickedId = null;
    },
    toggleSearchResultDisplay() { this.toggledSearchResultDisplay = !this.toggledSearchResultDisplay; },
    isValid() { return this.hasCoordinates(); },
  };
})js";

constexpr std::string_view update_coordinates_event = R"js(
window.updateCoordinatesEvent = function (latitude, longitude) {
  window.dispatchEvent(new CustomEvent('update-coordinates', { detail: { latitude: String(latitude), longitude: String(longitude) } }));
};)js";

// With checkOrientation off the cropper leaves the file's orientation to the browser, which
// shows it turned as its EXIF data says; the crop box is then in the orientation that the server
// applies before cropping.
constexpr std::string_view image_upload_component = R"js(function () {
  return {
    cropper: null,
    imagePreviewEl: null,
    hasImageSelected: false,
    aspectRatio() { return window.offerImageAspectRatio !== undefined ? window.offerImageAspectRatio : 16 / 9; },
    init() {
      this.imagePreviewEl = document.getElementById('image-preview-for-crop');
      if (!this.imagePreviewEl) console.error('[imageUploadHandler] no preview element');
    },
    clearPreview() {
      if (this.cropper) { this.cropper.destroy(); this.cropper = null; }
      this.imagePreviewEl.src = '';
      this.imagePreviewEl.classList.add('hidden');
    },
    handleFileSelect(event) {
      const file = event.target.files && event.target.files[0];
      if (!this.imagePreviewEl) { this.hasImageSelected = false; return; }
      if (!file || !file.type.startsWith('image/')) { this.clearPreview(); this.hasImageSelected = false; return; }
      this.hasImageSelected = true;
      const reader = new FileReader();
      reader.onload = (e) => {
        this.imagePreviewEl.src = e.target.result;
        this.imagePreviewEl.classList.remove('hidden');
        if (this.cropper) { this.cropper.destroy(); this.cropper = null; }
        if (typeof Cropper === 'undefined') { console.error('Cropper.js is not loaded'); return; }
        this.cropper = new Cropper(this.imagePreviewEl, {
          aspectRatio: this.aspectRatio(),
          viewMode: 1,
          dragMode: 'move',
          autoCropArea: 0.9,
          responsive: true,
          checkOrientation: false,
          crop: () => this.updateCropData(),
        });
      };
      reader.readAsDataURL(file);
    },
    updateCropData() {
      if (!this.cropper) return;
      const data = this.cropper.getData(true);
      this.$refs.cropX.value = data.x;
      this.$refs.cropY.value = data.y;
      this.$refs.cropWidth.value = data.width;
      this.$refs.cropHeight.value = data.height;
    },
    prepareSubmit() { this.updateCropData(); },
    isValid() { return true; },
  };
})js";

constexpr std::string_view hobby_search_component = R"js(function () {
  return {
    selectedHobbyId: window.selected_hobby_id,
    ownHobby: window.selected_custom_hobby_name,
    searchTerm: '',
    isEnteringCustomHobby: (window.selected_custom_hobby_name || '').trim() !== '',
    isValidSearchTerm() { return this.searchTerm.trim().length >= 2; },
    isOwnHobbyValid() { return (this.ownHobby || '').trim().length >= window.min_hobby_length; },
    cancelOwnHobby() {
      this.isEnteringCustomHobby = false;
      this.ownHobby = '';
      this.searchTerm = '';
      this.selectedHobbyId = null;
      const errors = document.getElementById('errors-container');
      if (errors) errors.innerHTML = '';
    },
  };
})js";

}  // namespace

std::string to_upper(std::string_view value) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

http::Response render_describe_step(const localization::FluentTranslator& t, std::string_view page_url,
                                    const std::optional<common::DescribeStep>& prefill) {
  const std::string previous_url = add_offer_step_url(page_url, AddOfferStep::Step1);
  const std::string post_url = add_offer_step_url(page_url, AddOfferStep::Step2);
  std::string out;
  out.reserve(4096);
  out += content_open;
  out += R"html(<div class="offer-details px-10" x-data="titleDesc()">)html";
  out += error_area;
  out += R"html(<h4 class="capitalize font-bold">)html";
  t.translate_into(out, "describe-your-offer", escape_html_into);
  out += "</h4>";
  step_form_open(out, post_url);
  out += R"html(<div class="flex flex-col my-2"><label for="title" class="first-letter:uppercase">)html";
  t.translate_into(out, "offer-title", escape_html_into);
  out += R"html(</label><input class="border-2 p-2 h-10 rounded-lg placeholder:text-slate-400 focus:outline-hidden" type="text" id="title" name="title" required placeholder=")html";
  min_symbols_into(out, t, 5);
  out += R"html(" x-model="title" :class="{ 'outline outline-2 outline-red-500': !isTitleValid() &amp;&amp; titleIsTouched, 'shake': titleShakeInput }" @blur="titleIsTouched = true"></div><div class="flex flex-col my-2"><label for="offer" class="first-letter:uppercase">)html";
  t.translate_into(out, "offer-text", escape_html_into);
  out += R"html(</label><textarea class="border-2 p-2 h-40 rounded-lg placeholder:text-slate-400 focus:outline-hidden" id="offer" name="offer" required placeholder=")html";
  min_symbols_into(out, t, 10);
  out += R"html(" x-model="description" :class="{ 'outline outline-2 outline-red-500': !isDescriptionValid() &amp;&amp; descriptionIsTouched, 'shake': descriptionShakeInput }" @blur="descriptionIsTouched = true"></textarea></div>)html";
  render_step_navigation(out, step_navigation_new(t, previous_url));
  out += "</form></div></div>";

  out += scripts_open;
  constexpr std::string_view indent = "\n                  ";
  out += "<script>";
  out += indent, out += "window.initialTitle = ";
  write_js_string(out, prefill ? sanitize::shown_text(prefill->title) : "");
  out += ";", out += indent, out += "window.initialDescription = ";
  write_js_string(out, prefill ? sanitize::shown_text(prefill->offer) : "");
  out += ";", out += indent, out += "window.minTitleLength = 5;";
  out += indent, out += "window.minDescriptionLength = 10;";
  out += "\n                </script><script>";
  out += register_component("titleDesc", title_desc_component);
  out += "</script></div>";
  return html_response(std::move(out));
}

http::Response render_location_step(const localization::FluentTranslator& t, std::string_view page_url,
                                    const std::optional<common::LocationStep>& prefill) {
  const std::string search_url = fmt::format("/{}/{}", t.language_code(), "search-geo.html");
  const std::string previous_url = add_offer_step_url(page_url, AddOfferStep::Step2);
  const std::string post_url = add_offer_step_url(page_url, AddOfferStep::Step3);
  std::string out;
  out.reserve(8192);
  out += content_open;
  out += R"html(<div class="offer-geo px-10" x-data="mapComponent()">)html";
  out += error_area;
  out += R"html(<h4 class="capitalize font-bold">)html";
  t.translate_into(out, "specify-offer-location", escape_html_into);
  out += "</h4>";
  step_form_open(out, post_url);
  out += R"html(<div class="flex flex-col my-2"><p class="my-2 first-letter:uppercase">)html";
  t.translate_into(out, "offer-add-location-desc", escape_html_into);
  out += R"html(</p><div class="flex flex-col my-2 w-full h-80"><div id="map" class="w-full h-full border border-gray-300" x-ref="mapContainer"></div><p class="my-2 first-letter:uppercase text-sm text-gray-600">)html";
  t.translate_into(out, "offer-add-location-help", escape_html_into);
  out += R"html(</p></div><div class="flex flex-col items-center"><div class="flex flex-row items-center w-full"><input id="geo_input" type="search" name="geosearch" class="border-2 w-full p-2 h-12 rounded-lg placeholder:text-slate-400 focus:outline-hidden" :class="{ 'outline outline-2 outline-red-500': isLocationEmpty &amp;&amp; isLocationTouched &amp;&amp; !hasCoordinates(), 'shake': shakeLocationInput }" placeholder=")html";
  t.translate_into(out, "enter-address", escape_html_into);
  out += R"html(" x-model="searchQuery" @input="isLocationEmpty = $event.target.value.trim() === ''; resetSearchStateOnInput()" @blur="isLocationTouched = true" hx-post=")html";
  text(out, search_url);
  out += R"html(" hx-target="#coordinatesList" hx-indicator="#geo_input ~ .htmx-indicator" hx-trigger="geo-search-submitted" hx-encoding="application/x-www-form-urlencoded" hx-swap="innerHTML" autocomplete="off" x-ref="geoInput"><div class="htmx-indicator p-1 max-w-fit"><img class="size-6" src="/static/loading.svg"></div><input id="selected_location" name="selected_location" type="hidden" :value="currentCoordinates"><div class="mx-2"><button class="p-2 rounded-lg bg-blue-900 text-white cursor-pointer hover:bg-blue-700" type="button" @click="if (searchQuery.trim() === '') { shakeLocationInput = true; setTimeout(() =&gt; { shakeLocationInput = false; }, 600); } else { $refs.geoInput.dispatchEvent(new Event('geo-search-submitted')); }">OK</button></div></div><div class="relative w-full mx-auto overflow-hidden text-sm font-normal bg-white border border-gray-200 divide-y divide-gray-200 rounded-md mt-2" x-show="searchResultDisplay" @htmx:after-swap.camel="searchResultDisplay = true; emptySearchReturned = $event.target.querySelectorAll('[x-data]').length === 0; clickedId = null; toggledSearchResultDisplay = !emptySearchReturned"><h5 class="capitalize p-2 text-center text-gray-500" x-show="emptySearchReturned &amp;&amp; searchResultDisplay">)html";
  t.translate_into(out, "nothing-found", escape_html_into);
  out += R"html(</h5><div class="cursor-pointer group" x-show="!emptySearchReturned &amp;&amp; searchResultDisplay"><button type="button" @click="toggleSearchResultDisplay()" class="flex items-center justify-between w-full p-4 text-left select-none group-hover:underline"><span class="capitalize p-2">)html";
  t.translate_into(out, "select-address", escape_html_into);
  out += R"html(</span><svg xmlns="http://www.w3.org/2000/svg" class="w-4 h-4 duration-200 ease-out" :class="{ 'rotate-180': !toggledSearchResultDisplay }" viewBox="0 0 24 24" fill="none" stroke="currentColor"></svg></button><div x-show="toggledSearchResultDisplay" x-collapse id="coordinatesList"></div></div></div></div></div>)html";
  render_step_navigation(out, step_navigation_new(t, previous_url));
  out += "</form></div></div>";

  out += scripts_open;
  out += "<script>";
  if (prefill) {
    constexpr std::string_view indent = "\n                    ";
    out += indent;
    out += fmt::format("window.initialLatitude = '{}';", common::display_number(prefill->coordinates.latitude.value));
    out += indent;
    out += fmt::format("window.initialLongitude = '{}';", common::display_number(prefill->coordinates.longitude.value));
    out += indent;
    out += "window.initialCoordinatesExist = true;";
    out += "\n                ";
  }
  out += "</script><script>";
  out += register_component("mapComponent", map_component);
  out += update_coordinates_event;
  out += "</script></div>";
  return html_response(std::move(out));
}

http::Response render_image_step(const localization::FluentTranslator& t, std::string_view page_url,
                                 double aspect_ratio) {
  const std::string previous_url = add_offer_step_url(page_url, AddOfferStep::Step3);
  const std::string post_url = add_offer_step_url(page_url, AddOfferStep::Step4);
  std::string out;
  out.reserve(6144);
  out += content_open;
  out += R"html(<div class="offer-image-upload px-10" x-data="imageUploadHandler()">)html";
  out += error_area;
  out += R"html(<h4 class="capitalize font-bold mb-4">)html";
  t.translate_into(out, "add-image-to-offer", escape_html_into);
  out += "</h4>";
  step_form_open(
      out, post_url,
      R"html( x-data="{ waitingForAuth: false }" x-init="$watch('$store.auth.isSignedIn', value =&gt; { if (value &amp;&amp; waitingForAuth) { prepareSubmit(); htmx.trigger($el, 'confirmed'); waitingForAuth = false; } })" hx-trigger="confirmed" @submit.prevent="if (!$store.auth.isSignedIn) { waitingForAuth = true; $dispatch('sign-in'); } else { prepareSubmit(); htmx.trigger($el, 'confirmed'); }")html");
  out += R"html(<div class="mb-4"><label for="image-upload-input" class="block text-sm font-medium text-gray-700 first-letter:uppercase">)html";
  t.translate_into(out, "select-image", escape_html_into);
  // The chooser offers what the server decodes; GIF is not among them.
  out += R"html(</label><input class="mt-1 block w-full text-sm text-gray-900 border border-gray-300 rounded-lg cursor-pointer bg-gray-50 focus:outline-none p-2" type="file" id="image-upload-input" name="image_file" accept="image/png, image/jpeg, image/webp, image/tiff, image/bmp" @change="handleFileSelect($event)"></div><div class="mb-4 w-full max-w-md mx-auto flex justify-center"><div class="max-w-full"><img id="image-preview-for-crop" src="" alt=")html";
  t.translate_into(out, "image-preview", escape_html_into);
  out += R"html(" class="hidden object-contain max-h-[400px] block"></div></div><input type="hidden" name="crop_x" x-ref="cropX"><input type="hidden" name="crop_y" x-ref="cropY"><input type="hidden" name="crop_width" x-ref="cropWidth"><input type="hidden" name="crop_height" x-ref="cropHeight"><div class="mt-8 flex justify-between"><button class="p-2 rounded-lg bg-blue-900 text-white cursor-pointer" hx-get=")html";
  text(out, previous_url);
  out += R"html(" hx-target="#add-offer-step-content" hx-swap="outerHTML" hx-indicator=".htmx-indicator" type="button">)html";
  t.translate_into(out, "previous", escape_html_into);
  out += R"html(</button><button type="submit" class="p-2 rounded-lg text-white bg-blue-900 cursor-pointer"><span x-show="$store.auth.isSignedIn">)html";
  t.translate_into(out, "publish", escape_html_into);
  out += R"html(</span><span x-show="!$store.auth.isSignedIn" x-cloak>)html";
  t.translate_into(out, "login-and-publish", escape_html_into);
  out += R"html(</span></button><img class="htmx-indicator size-6" src="/static/loading.svg"></div></form></div></div>)html";

  out += scripts_open;
  out += "<script>";
  out += register_component("imageUploadHandler", image_upload_component);
  out += "</script><script>";
  out += fmt::format("window.offerImageAspectRatio = {};", common::display_number(aspect_ratio));
  out += "</script></div>";
  return html_response(std::move(out));
}

http::Response render_offer_submitted(const localization::FluentTranslator& t) {
  std::string out;
  out.reserve(512);
  out += content_open;
  out += R"html(<div class="offer-processing-complete px-10"><h4 class="capitalize font-bold">)html";
  t.translate_into(out, "offer-processing-completed", escape_html_into);
  out += R"html(</h4><p class="text-gray-500">)html";
  t.translate_into(out, "offer-details-submitted-successfully", escape_html_into);
  out += R"html(</p><p class="text-blue-500 hover:underline"><a href=")html";
  text(out, fmt::format("/{}/{}", t.language_code(), "index.html"));
  out += R"html(">)html";
  t.translate_into(out, "back-to-home", escape_html_into);
  out += "</a></p></div></div>";
  return html_response(std::move(out));
}

void render_hobby_step(std::string& out, const localization::FluentTranslator& t, std::string_view page_url,
                       const HobbyPrefill& prefill, bool full_page) {
  const auto* selected = std::get_if<HobbyPrefill::Selected>(&prefill.value);
  out += R"html(<div id="add-offer-step-content" class="hobby-container px-10">)html";
  out += error_area;
  out += R"html(<div x-data="hobbySearch()" @enter-own="isEnteringCustomHobby = true; selectedHobbyId = null" @hobby-selected="selectedHobbyId = $event.detail.id"><h4 class="capitalize font-bold">)html";
  t.translate_into(out, "associate-hobby", escape_html_into);
  out += R"html(</h4><form hx-post=")html";
  text(out, fmt::format("{}?{}={}", page_url, "step", "step1"));
  out += R"html(" hx-target="#add-offer-step-content" hx-target-422="#errors-container" hx-swap="outerHTML" hx-encoding="multipart/form-data"><div class="flex flex-row my-2 items-center" x-show="!isEnteringCustomHobby"><div class="max-w-fit" id="hobby_input"><input class="border-2 p-2 h-10 rounded-lg placeholder:text-slate-400 focus:outline-hidden" type="search" name="search" hx-post=")html";
  text(out, fmt::format("/{}/{}", t.language_code(), "search-hobby.html"));
  out += R"html(" placeholder=")html";
  text(out, to_upper(t.translate("min-symbols-to-start-search")));
  out += R"html(" hx-encoding="application/x-www-form-urlencoded" hx-trigger="send-request" hx-target="[data-result-container]" hx-swap="innerHTML" x-model="searchTerm" @keyup=")html";
  text(out, "if (isValidSearchTerm()) { selectedHobbyId = null; $dispatch('send-request'); }");
  out += R"html(" autocomplete="off"></div><div class="htmx-indicator p-1 max-w-fit"><img class="size-6" src="/static/loading.svg"></div></div><input type="hidden" name="hobby_id" :value="selectedHobbyId"><div data-result-container="" class="flex flex-col p-1 border border-gray-300 rounded-md bg-gray-100 w-full" x-show="selectedHobbyId || isValidSearchTerm() &amp;&amp; !isEnteringCustomHobby">)html";
  if (selected) {
    out += R"html(<span data-result-row="" class="w-full p-1 my-1 border border-gray-200 rounded-sm bg-white" x-data=")html";
    text(out, fmt::format("{{ id: '{}' }}", selected->hobby_id));
    out += R"html(">)html";
    text(out, selected->name);
    out += "</span>";
  }
  out += R"html(</div><div class="flex flex-col md:flex-row my-2 gap-2 items-center" x-show="isEnteringCustomHobby"><div class="relative"><input class="border-2 p-2 h-10 rounded-lg placeholder:text-slate-400 focus:outline-hidden" name="own_hobby" placeholder=")html";
  text(out, fmt::format("{}, {}", to_upper(t.translate("hobby-to-add")), to_upper(min_symbols(t, 2))));
  out += R"html(" autocomplete="off" x-model="ownHobby"></div><button type="button" @click="cancelOwnHobby()" class=")html";
  out += full_page ? "capitalize p-2 rounded-lg text-white bg-blue-900 cursor-pointer" : "capitalize p-2 rounded-lg bg-gray-300 text-gray-200 text-sm";
  out += R"html(">)html";
  t.translate_into(out, "cancel", escape_html_into);
  out += R"html(</button></div><div class="mt-8 flex justify-between"><button type="submit" class="capitalize p-2 rounded-lg text-white" :disabled="!selectedHobbyId &amp;&amp; !isOwnHobbyValid()" :class="{ 'bg-blue-900 cursor-pointer': selectedHobbyId || isOwnHobbyValid(), 'bg-gray-400 cursor-not-allowed': !selectedHobbyId &amp;&amp; !isOwnHobbyValid() }">)html";
  t.translate_into(out, "next", escape_html_into);
  out += R"html(</button><img class="htmx-indicator size-6" src="/static/loading.svg"></div></form></div></div>)html";
}

void render_hobby_step_scripts(std::string& out, const HobbyPrefill& prefill, std::string_view page_values) {
  out += scripts_open;
  out += "<script>\n";
  out += "window.selected_hobby_id = ";
  if (const auto* selected = std::get_if<HobbyPrefill::Selected>(&prefill.value))
    write_js_string(out, selected->hobby_id);
  else
    out += "null";
  out += ";\nwindow.selected_custom_hobby_name = ";
  const auto* own = std::get_if<HobbyPrefill::Own>(&prefill.value);
  write_js_string(out, own ? own->name : "");
  out += ";\n";
  out += page_values;
  out += "</script></div>";
}

std::string hobby_search_script() { return register_component("hobbySearch", hobby_search_component); }

}  // namespace server::add_offer
