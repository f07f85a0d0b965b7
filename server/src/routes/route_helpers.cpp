/*
 * Writes text and markup straight into one caller-owned string, so a page is assembled without
 * intermediate strings for its escaped parts. Percent-encoding and HTML escaping share one
 * scanner, next_stop, which finds the next byte that can't pass unchanged; the runs between such
 * bytes are copied whole. Links stay data in PageUrl until append_page_url turns them into text,
 * and that text is still raw: it is HTML-escaped only when the header writes it into an attribute.
 * The shell and header read shared assets, which must be configured before pages are rendered from
 * several threads.
 */
#include "routes/route_helpers.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <iterator>
#include <ctime>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/log/log.hpp"

namespace server {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// The byte is unsigned so that the shift gives 0 to 15; a negative char would index in front of
// the table. 0xE9 comes out as %E9.
void percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(hex_digits[c >> 4]);
  out.push_back(hex_digits[c & 15]);
}

// Byte tables: which bytes pass unchanged. Pages write long query values (a located visitor's
// place) several times over, so the unchanged runs are found sixteen bytes at a time where the
// processor can, and appended whole.
using ByteSet = std::array<bool, 256>;

// Printable ASCII less the bytes listed. Control bytes, 0x7F and all bytes from 0x80 up stay
// false, so a two-byte UTF-8 letter such as C3 A9 becomes %C3%A9. '/' is dropped too, which keeps
// a value within its one segment.
constexpr ByteSet segment_bytes = [] {
  ByteSet keep{};
  for (int c = 0x20; c < 0x7F; ++c) keep[c] = true;
  for (unsigned char c : std::string_view(" \"#%/<>?`{}")) keep[c] = false;
  return keep;
}();

// Stricter than the segment set: '&', '=' and '+' are encoded as well, so a value can't end its
// own pair or be read as a space. A space becomes %20.
constexpr ByteSet query_value_bytes = [] {
  ByteSet keep{};
  for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
  for (int c = '0'; c <= '9'; ++c) keep[c] = true;
  for (unsigned char c : std::string_view("-._~")) keep[c] = true;
  return keep;
}();

constexpr ByteSet html_special_bytes = [] {
  ByteSet s{};
  for (unsigned char c : std::string_view("\"&<>")) s[c] = true;
  return s;
}();

constexpr ByteSet complement(const ByteSet& s) {
  ByteSet c{};
  for (std::size_t i = 0; i < s.size(); ++i) c[i] = !s[i];
  return c;
}

#if defined(__SSE2__)
// Lanes whose byte lies in [lo, lo + n).
inline __m128i in_range(__m128i v, char lo, int n) {
  // SSE2 compares bytes only as signed. Subtracting lo wraps bytes below it to high values, and
  // flipping the top bit maps 0..255 onto -128..127 in the same order. For 'A' and 26: 'Z' gives
  // 25, then -103, which is below the limit -102; '[' gives 26, then -102, and fails; '@' wraps to
  // 255, then 127, and fails.
  const __m128i shifted = _mm_xor_si128(_mm_sub_epi8(v, _mm_set1_epi8(lo)), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(n - 128)));
}
inline __m128i equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
// Bit k of the result belongs to byte k of the block, set where a comparison gave 0xFF.
inline unsigned lanes(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
#endif

// Each scan names the bytes it stops at, as a table and, where the processor has it, as a
// sixteen-byte test that gives the mask of those bytes.
struct QueryValueScan {
  // The table and mask() must name the same bytes. The table handles the tail of under sixteen
  // bytes, so a difference would make a byte's encoding depend on where it stands in the text.
  static constexpr ByteSet stops = complement(query_value_bytes);
#if defined(__SSE2__)
  static unsigned mask(__m128i v) {
    const __m128i keep = _mm_or_si128(
        _mm_or_si128(in_range(v, 'A', 26), in_range(v, 'a', 26)),
        _mm_or_si128(_mm_or_si128(in_range(v, '0', 10), equal(v, '-')),
                     _mm_or_si128(_mm_or_si128(equal(v, '.'), equal(v, '_')), equal(v, '~'))));
    // Inverting also sets the sixteen bits above the lanes. Left in, a block with nothing to
    // encode would give a nonzero mask and a false stop at offset 16.
    return ~lanes(keep) & 0xFFFFu;
  }
#endif
};

struct SegmentScan {
  static constexpr ByteSet stops = complement(segment_bytes);
#if defined(__SSE2__)
  static unsigned mask(__m128i v) {
    __m128i drop = _mm_or_si128(_mm_or_si128(equal(v, ' '), equal(v, '"')), _mm_or_si128(equal(v, '#'), equal(v, '%')));
    drop = _mm_or_si128(drop, _mm_or_si128(_mm_or_si128(equal(v, '/'), equal(v, '<')), _mm_or_si128(equal(v, '>'), equal(v, '?'))));
    drop = _mm_or_si128(drop, _mm_or_si128(_mm_or_si128(equal(v, '`'), equal(v, '{')), equal(v, '}')));
    // 0x20 plus 0x5F ends just before 0x7F, the same range as the loop in segment_bytes; bytes
    // outside it and the dropped ones both stop the scan.
    return (~lanes(in_range(v, 0x20, 0x5F)) | lanes(drop)) & 0xFFFFu;
  }
#endif
};

struct HtmlSpecialScan {
  static constexpr ByteSet stops = html_special_bytes;
#if defined(__SSE2__)
  static unsigned mask(__m128i v) {
    return lanes(_mm_or_si128(_mm_or_si128(equal(v, '"'), equal(v, '&')), _mm_or_si128(equal(v, '<'), equal(v, '>'))));
  }
#endif
};

// The position of the first byte at or after `from` that the scan stops at, or the text's size.
template <class Scan>
std::size_t next_stop(std::string_view text, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  // A block is loaded only when all sixteen bytes lie inside the text. With 35 bytes, blocks start
  // at 0 and 16, and the last three bytes go through the table.
  for (; i + 16 <= text.size(); i += 16) {
    const unsigned mask = Scan::mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)));
    // The lowest set bit is the earliest byte in the text. The test for zero must come first,
    // since __builtin_ctz has no defined result for 0.
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < text.size(); ++i)
    if (Scan::stops[static_cast<unsigned char>(text[i])]) return i;
  return text.size();
}

// `run` marks the start of the bytes not yet copied. "a b/c" as a segment appends "a", "%20", "b",
// "%2F" and then "c". `value` must not point into `out`, whose buffer may move while it grows.
template <class Scan>
void append_encoded(std::string& out, std::string_view value) {
  std::size_t run = 0;
  for (std::size_t i = next_stop<Scan>(value, 0); i < value.size(); i = next_stop<Scan>(value, i + 1)) {
    out.append(value.data() + run, i - run);
    percent(out, static_cast<unsigned char>(value[i]));
    run = i + 1;
  }
  // What follows the last stop, or the whole value when there was none.
  out.append(value.data() + run, value.size() - run);
}

void encode_segment(std::string& out, std::string_view value) { append_encoded<SegmentScan>(out, value); }

void encode_query_value(std::string& out, std::string_view value) {
  append_encoded<QueryValueScan>(out, value);
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Text that is already escaped is escaped again: "&amp;" becomes "&amp;amp;". Pass raw text, once.
void escape_html_into(std::string& out, std::string_view text) {
  // Runs without a special character are appended whole: most texts have none.
  std::size_t run = 0;
  for (std::size_t i = next_stop<HtmlSpecialScan>(text, 0); i < text.size();
       i = next_stop<HtmlSpecialScan>(text, i + 1)) {
    std::string_view entity;
    switch (text[i]) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      // Only '>' is left, since the scan stops at four bytes. A byte added to html_special_bytes
      // needs its own case here or it would be written as "&gt;".
      default: entity = "&gt;"; break;
    }
    out.append(text.data() + run, i - run);
    out.append(entity);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

http::Response html_response(std::string body) {
  return http::text_response(http::Status::ok, std::move(body), "text/html; charset=utf-8");
}

void PageUrl::set_page(std::string page) {
  // The generic lambda needs a `page` member in every form, so a new form without one fails to
  // compile. Only the active form is visited, so the string is moved once.
  std::visit([&](auto& f) { f.page = std::move(page); }, form);
}

namespace {

// An estimate for reserve, not a limit. The fixed part stands for everything but the query; each
// pair adds its '=' and '&' and a quarter of the value for encoding. A 4-byte name with an 8-byte
// value adds 4 + 2 + 8 + 2 = 16. Encoding can triple a value, and the string then simply grows.
std::size_t url_room(const PageUrl& url) {
  std::size_t room = 48;
  for (const auto& [name, value] : url.query) room += name.size() + 2 + value.size() + value.size() / 4;
  return room;
}

// The link text with the form's page replaced by `page` when one is given.
void append_page_url(std::string& out, const PageUrl& url, const std::string_view* page) {
  // A two-letter first segment of a plain path is a language and gets replaced. In the location
  // forms that segment is the country code, which must stay: the language goes in front.
  const bool plain = std::holds_alternative<PageUrl::Plain>(url.form);
  std::string plain_path;
  // A plain path with a language is built aside, because its first segment decides what is
  // written. In the other cases the segments go straight to the output.
  std::string& path = url.language && plain ? plain_path : out;
  if (url.language && !plain) {
    path.push_back('/');
    path += *url.language;
  }
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        auto seg = [&](std::string_view v) {
          path.push_back('/');
          encode_segment(path, v);
        };
        // The override is tested by pointer, so an empty replacement page still replaces the
        // form's own.
        const std::string_view last = page ? *page : std::string_view(f.page);
        if constexpr (std::is_same_v<F, PageUrl::FullLocation>) {
          // The comma operator runs left to right, which fixes the order of the segments. With
          // language "de", country "us", region "CA", city "San Jose" and page "map" the path is
          // "/de/us/CA/San%20Jose/map".
          seg(f.country), seg(f.region), seg(f.city), seg(last);
        } else if constexpr (std::is_same_v<F, PageUrl::RegionLocation>) {
          // The fixed word tells a region from a city, as both forms carry three values:
          // "/us/region/CA/map" against "/us/city/Reno/map".
          seg(f.country), path += "/region", seg(f.region), seg(last);
        } else if constexpr (std::is_same_v<F, PageUrl::CityLocation>) {
          seg(f.country), path += "/city", seg(f.city), seg(last);
        } else {
          seg(last);
        }
      },
      url.form);
  if (url.language && plain) {
    std::string_view rest = plain_path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const auto slash = rest.find('/');
    const std::string_view first = rest.substr(0, slash);
    out.push_back('/');
    out += *url.language;
    // With language "de", the page "en" gives "/de" and "about" gives "/de/about". The test sees
    // any two ASCII letters as a language, so a real page with a two-letter name would be replaced
    // too. An empty page gives "/de/".
    if (first.size() == 2 && ascii_alpha(first[0]) && ascii_alpha(first[1])) {
      if (slash != std::string_view::npos) {
        out.push_back('/');
        out += rest.substr(slash + 1);
      }
    } else {
      out.push_back('/');
      out += rest;
    }
  }
  if (url.query.empty()) return;
  out.push_back('?');
  bool first = true;
  for (const auto& [name, value] : url.query) {
    if (!first) out.push_back('&');
    first = false;
    // Names are written as they are, unlike values, so they must already be fit for a URL.
    out += name;
    out.push_back('=');
    encode_query_value(out, value);
  }
}

}  // namespace

std::string build_page_url(const PageUrl& url) {
  std::string out;
  out.reserve(url_room(url));
  append_page_url(out, url, nullptr);
  return out;
}

// Each href is built inside its item, so no finished string is copied. The reference stays valid
// because it is used only before the next emplace_back. url_room doesn't count the page, hence the
// extra room.
std::vector<MenuItem> language_menu_links(const std::vector<LanguageLink>& links, std::string_view page) {
  std::vector<MenuItem> items;
  items.reserve(links.size());
  for (const auto& link : links) {
    MenuItem& item = items.emplace_back(MenuItem{link.code, {}});
    item.href.reserve(url_room(link.url) + page.size());
    append_page_url(item.href, link.url, &page);
  }
  return items;
}

PageHeader page_header_new(std::string title, std::string language_code, std::vector<MenuItem> menu,
                           std::string auth_status_url) {
  return {std::move(title), std::move(language_code), std::move(menu), std::move(auth_status_url)};
}

// Literals go out unchanged and each value passes through escape_html_into. The sign-in area
// starts with `loading` true and shows the image until htmx has settled the fragment fetched on
// "update-auth".
void render_page_header(std::string& out, const PageHeader& h) {
  out += R"html(<header class="flex flex-row bg-red-100 w-screen"><div class="min-w-[200px] items-start justify-start flex flex-col bg-sky-600"><div class="w-100px"><img src=")html";
  escape_html_into(out, shell_assets().logo);
  out += R"html(" alt="Logo"></div><div class="px-2 w-full"><h2 class="first-letter:uppercase">)html";
  escape_html_into(out, h.title);
  out += R"html(</h2></div></div><div class="flex flex-col min-w-fit ml-auto" x-data="{ isOpen: false }"><div class="language-selector ml-auto flex flex-col relative space-y-2 p-2"><div class="language-label cursor-pointer px-2 py-1 bg-white border border-gray-300 shadow-lg flex items-center justify-between" @click="isOpen = !isOpen">)html";
  escape_html_into(out, h.language_code);
  out += R"html(<svg class="w-4 h-4 ml-2 transition-transform duration-200 transform" :class="{ 'rotate-180': isOpen }" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20" fill="currentColor"><path fill-rule="evenodd" d="M5.293 7.293a1 1 0 011.414 0L10 10.586l3.293-3.293a1 1 0 111.414 1.414l-4 4a1 1 0 01-1.414 0l-4-4a1 1 0 010-1.414z" clip-rule="evenodd"></path></svg></div><div class="language-options bg-white shadow-lg absolute top-full mt-1 left-0 right-0" x-show="isOpen" @click.away="isOpen = false">)html";
  for (const auto& item : h.menu) {
    out += R"html(<a href=")html";
    // Escaping here turns the '&' between query pairs into "&amp;", which the browser reads back
    // as '&'.
    escape_html_into(out, item.href);
    out += R"html(" class="block px-4 py-2 text-black no-underline hover:bg-gray-100">)html";
    escape_html_into(out, item.label);
    out += "</a>";
  }
  out += R"html(</div><div x-data="{loading: true}"><div id="login-logout-button" x-on:htmx:after-settle="loading = false" x-show="!loading" x-data="auth()" @sign-in.window="signIn($root)" @update-auth="$store.auth.isSignedIn = $event.detail.isSignedIn" hx-get=")html";
  escape_html_into(out, h.auth_status_url);
  out += R"html(" hx-trigger="update-auth" hx-swap="innerHTML"></div><img x-show="loading" src="/static/loading.svg" class="loading-indicator h-6"></div></div></div></header>)html";
}

namespace {
// The first call constructs the object with its defaults, and that is thread-safe. Later writes
// through the reference are not guarded, so they must come before concurrent readers.
ShellAssets& configured_assets() {
  static ShellAssets assets;
  return assets;
}
}  // namespace

const ShellAssets& shell_assets() { return configured_assets(); }

void configure_shell_assets(const AppConfig& config) {
  // Only this address comes from the configuration; the logo keeps its default.
  configured_assets().sign_in_widget = config.clerk_config.browser_script_url;
}

// Base and path are joined with nothing between them, and the pinned paths start with '/', so the
// base should not end with one. The digest needs no escaping, as base64 has no HTML special
// characters. For a file from another origin the browser can check the digest only with the
// crossorigin attribute.
void pinned_script(std::string& out, std::string_view base, const PinnedLibrary& library, bool defer) {
  out += defer ? R"html(<script defer="true" src=")html" : R"html(<script src=")html";
  escape_html_into(out, base);
  escape_html_into(out, library.path);
  out += R"html(" integrity=")html";
  out += library.integrity;
  out += R"html(" crossorigin="anonymous"></script>)html";
}

void pinned_stylesheet(std::string& out, std::string_view base, const PinnedLibrary& library) {
  out += R"html(<link rel="stylesheet" href=")html";
  escape_html_into(out, base);
  escape_html_into(out, library.path);
  out += R"html(" integrity=")html";
  out += library.integrity;
  out += R"html(" crossorigin="anonymous">)html";
}

void render_page_shell(std::string& out, std::string_view language_code, std::string_view title,
                       std::string_view publishable_key, std::string_view library_base, std::string_view header,
                       std::string_view main, std::string_view end_of_body) {
  const ShellAssets& a = shell_assets();
  out += R"html(<!DOCTYPE html><html lang=")html";
  escape_html_into(out, language_code);
  out += R"html("><head><meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1.0">)html";
  // Deferred scripts run in document order, so this order matters: htmx before its extension, and
  // the collapse plugin before Alpine, which starts up when it runs.
  for (const PinnedLibrary* library : {&page_libraries::htmx, &page_libraries::htmx_response_targets,
                                       &page_libraries::alpine_collapse, &page_libraries::alpine})
    pinned_script(out, library_base, *library, true);
  out += "<title>";
  escape_html_into(out, title);
  out += R"html(</title><link rel="stylesheet" href="/static/style.css">)html";
  // English loads no localization script; "de" loads "/static/clerk_l10n_de.js". It is neither
  // async nor deferred, so it runs before the parser reaches the sign-in script.
  if (language_code != "en") {
    out += R"html(<script src="/static/clerk_l10n_)html";
    escape_html_into(out, language_code);
    out += R"html(.js"></script>)html";
  }
  out += R"html(<script async="true" crossorigin="anonymous" data-clerk-publishable-key=")html";
  escape_html_into(out, publishable_key);
  out += R"html(" src=")html";
  escape_html_into(out, a.sign_in_widget);
  out += R"html(" type="text/javascript"></script><script src="/static/auth.js"></script></head><body hx-ext="response-targets">)html";
  out += header;
  out += "<main>";
  out += main;
  out += "</main>";
  // Worked out in UTC on the first render and kept for the life of the process. tm_year counts
  // from 1900, so 125 means 2025. gmtime_r fills a local buffer, where gmtime would share one
  // between threads.
  static const int year = [] {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return tm.tm_year + 1900;
  }();
  fmt::format_to(std::back_inserter(out), R"html(<footer class="text-center text-sm p-4">&copy; {} Meetwisp</footer>)html", year);
  out += end_of_body;
  out += "</body></html>";
}

// The city comes before the region, and a missing part leaves no stray comma: a country and region
// alone give "France, Brittany".
std::string location_display(const add_offer::Location& location) {
  std::string out = location.country;
  if (location.city) out += ", " + *location.city;
  if (location.region) out += ", " + *location.region;
  return out;
}

// The value is written as is, so it must hold no ';' or other byte that would end it. Without an
// age the cookie lasts for the browser session; an age of 0 makes the browser drop it.
void set_add_offer_session_cookie(http::Response& response, std::string_view value,
                                  std::optional<long long> max_age_seconds) {
  std::string cookie = fmt::format("aos={}; HttpOnly; SameSite=Strict; Path=/", value);
  if (max_age_seconds) cookie += fmt::format("; Max-Age={}", *max_age_seconds);
  response.insert(http::Field::set_cookie, cookie);
}

}  // namespace server
