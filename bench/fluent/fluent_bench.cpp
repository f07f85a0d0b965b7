// Lookup plus formatting of messages, ours against @fluent/bundle on node, in one run.
// Usage: fluent_bench (node on PATH, tools/node_modules installed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "localization/fluent_translator.hpp"
#include "next/i18n.hpp"
#include "routes/page_shell.hpp"

namespace {

struct Case {
  std::string name;
  std::string locale;
  fluent::Id id;  // hashed while compiling, as the literal keys of pages are
  std::vector<std::pair<std::string, double>> args;
  std::string argument_text;  // the same arguments for FluentTranslator::translate_with_args
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"no args, short (en page-not-found)", "en", "page-not-found", {}, ""},
      {"no args, long (es add-offer-help)", "es", "add-offer-help", {}, ""},
      {"args, two numbers (en post-creation-step-counter)", "en", "post-creation-step-counter",
       {{"current", 2}, {"total", 4}}, "current:2,total:4"},
      {"args, plural select (ru min-symbols)", "ru", "min-symbols", {{"count", 5}}, "count:5"},
  };
  return all;
}

const server::next::UiLanguage& ui_language(const std::string& code) {
  for (const auto& l : server::next::SUPPORTED_LANGUAGES) {
    if (l.code == code) return l;
  }
  return server::next::SUPPORTED_LANGUAGES[0];
}

fluent::Args args_of(const Case& c) {
  fluent::Args args;
  for (const auto& [name, value] : c.args) args.set(name, fluent::Number{value, {}});
  return args;
}

// The bundle API as the peer is called: message lookup, then formatting (a plain text comes
// back as it stands, as the peer returns its string).
void BM_Bundle(benchmark::State& state, const Case* c) {
  const auto& locales = server::localization::Locales::instance();
  const fluent::Bundle* bundle = locales.bundle(*fluent::parse_language_identifier(c->locale));
  fluent::Args args = args_of(*c);
  const fluent::Args* a = c->args.empty() ? nullptr : &args;
  std::string out;
  for (auto _ : state) {
    const fluent::Message* message = bundle->get_message(c->id.text());
    std::string_view text = bundle->format_view(message->value, a, out);
    benchmark::DoNotOptimize(text.data());
  }
}

// The UI lookup (language chain, English fallback, a new text per call).
void BM_LocaleContext(benchmark::State& state, const Case* c) {
  server::next::LocaleContext context(ui_language(c->locale));
  fluent::Args args = args_of(*c);
  for (auto _ : state) {
    std::string text = c->args.empty() ? context.translate(c->id.text()) : context.translate_with_args(c->id.text(), args);
    benchmark::DoNotOptimize(text.data());
  }
}

// What pages call: the translation appended to the page's buffer, as it stands or HTML-escaped.
// The texts go one after another into a buffer the size of a large page, as a page is written,
// so they land at every alignment. A fixed place measures one alignment's luck: one such place,
// where the text crossed a 4 KiB boundary, measured three times slower than another.
void BM_PageBuffer(benchmark::State& state, const Case* c, server::localization::TextWriter write) {
  auto translator = server::localization::FluentTranslator::create(c->locale);
  fluent::Args args = args_of(*c);
  constexpr std::size_t page_bytes = 16 * 1024;
  std::string page;
  page.reserve(page_bytes);
  for (auto _ : state) {
    if (page.size() > page_bytes - 1024) page.clear();
    if (c->args.empty())
      translator->translate_into(page, c->id, write);
    else
      translator->translate_into(page, c->id, args, write);
    benchmark::DoNotOptimize(page.data());
  }
}

// The server translator's string API, argument text parsing included.
void BM_Translator(benchmark::State& state, const Case* c) {
  auto translator = server::localization::FluentTranslator::create(c->locale);
  for (auto _ : state) {
    std::string text = c->args.empty() ? translator->translate(c->id.text())
                                       : translator->translate_with_args(c->id.text(), c->argument_text);
    benchmark::DoNotOptimize(text.data());
  }
}

// The best of the repetitions, as the peer's script keeps its best round.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      if (const auto at = name.rfind("/repeats:"); at != std::string::npos) name.erase(at);
      const double t = run.GetAdjustedRealTime();
      if (auto [it, added] = ns.emplace(name, t); !added) it->second = std::min(it->second, t);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

constexpr int rounds = 5;

}  // namespace

int main(int argc, char** argv) {
  for (const auto& c : cases()) {
    benchmark::RegisterBenchmark(("bundle/" + c.name).c_str(), BM_Bundle, &c)->Repetitions(rounds);
    benchmark::RegisterBenchmark(("locale_context/" + c.name).c_str(), BM_LocaleContext, &c)->Repetitions(rounds);
    benchmark::RegisterBenchmark(("translator/" + c.name).c_str(), BM_Translator, &c)->Repetitions(rounds);
    benchmark::RegisterBenchmark(("page_buffer/" + c.name).c_str(), BM_PageBuffer, &c,
                                 server::localization::append_text)
        ->Repetitions(rounds);
    benchmark::RegisterBenchmark(("page_buffer_escaped/" + c.name).c_str(), BM_PageBuffer, &c,
                                 server::escape_html_into)
        ->Repetitions(rounds);
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  boost::json::array peer_cases;
  for (const auto& c : cases()) {
    boost::json::object o{{"name", c.name}, {"locale", c.locale}, {"id", c.id.text()}};
    if (!c.args.empty()) {
      boost::json::object a;
      for (const auto& [name, value] : c.args) a[name] = value;
      o["args"] = a;
    }
    peer_cases.emplace_back(o);
  }
  std::string json = boost::json::serialize(peer_cases);
  std::string quoted = "'";
  for (char ch : json) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  quoted += "'";
  std::string command = "node ";
  command.append(MEETWISP_SOURCE_ROOT).append("bench/fluent/peer_bench.cjs ").append(quoted);
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    std::fprintf(stderr, "cannot run node\n");
    return 1;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "node failed: %s\n", output.c_str());
    return 1;
  }
  auto peer = boost::json::parse(output).as_object();
  std::printf("\n%-52s %9s %9s %9s %9s %9s %9s | %s\n", "ns per lookup + format", "bundle", "page buf", "escaped",
              "string", "context", "peer", "page buffer vs peer (escaped)");
  for (const auto& c : cases()) {
    const double theirs = peer.at(c.name).to_number<double>();
    const double page = collector.ns["page_buffer/" + c.name];
    const double escaped = collector.ns["page_buffer_escaped/" + c.name];
    std::printf("%-52s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f | %5.1fx (%.1fx)%s\n", c.name.c_str(),
                collector.ns["bundle/" + c.name], page, escaped, collector.ns["translator/" + c.name],
                collector.ns["locale_context/" + c.name], theirs, theirs / page, theirs / escaped,
                theirs / page >= 5 ? "" : "  below the 5x target");
  }
  return 0;
}
