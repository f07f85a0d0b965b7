// Every message of the fifteen resources, with a table of arguments, formatted by our
// implementation and by @fluent/bundle: the texts must be identical, isolation marks included.
#include <gtest/gtest.h>

#include "localization/resources.hpp"
#include "tests/fluent/peer.hpp"
#include "tests/localization/message_lines.hpp"

namespace {

using fluent::Args;
using fluent::Number;

// Rows are applied to messages without regard to the variables they use, so missing, surplus and
// wrongly typed arguments are compared too. There are 7 fixed rows, 12 counts and a last one: 20
// per message.
std::vector<Args> argument_table() {
  auto n = [](double v, int min_fraction = -1) { return Number{v, {min_fraction, -1}}; };
  std::vector<Args> table = {
      {},
      {{"min", n(3)}, {"current", n(1)}, {"total", n(4)}, {"count", n(1)}},
      {{"min", n(5)}, {"current", n(2)}, {"total", n(4)}, {"count", n(2)}},
      {{"min", n(10)}, {"current", n(4)}, {"total", n(4)}, {"count", n(5)}},
      {{"count", std::string("abc")}, {"min", std::string("x")}},
      {{"count", n(2.5, 2)}, {"min", n(1.5)}},
      {{"count", n(1234567)}, {"current", n(-3)}, {"total", n(0)}},
  };
  // The counts probe the edges of the Slavic plural rules: in Russian 21 and 101 take the form of
  // 1, 22 that of 2, while 11, 12, 14 and 111 take that of 5.
  for (double c : {0.0, 3.0, 4.0, 11.0, 12.0, 14.0, 21.0, 22.0, 25.0, 101.0, 111.0, 1000.0}) {
    table.push_back({{"count", n(c)}});
  }
  // The value is 1 but it is shown with a fraction digit, and English plural rules put 1.0 under
  // "other" instead of "one".
  table.push_back({{"count", n(1, 1)}});
  return table;
}

TEST(LocalizationPeer, EveryMessageFormatsLikeThePeer) {
  const auto& parsed = server::localization::embedded_parsed_locales();
  const auto texts = server::localization::embedded_locales();
  const auto table = argument_table();
  std::vector<fluent_peer::Bundle> peer_bundles;
  std::vector<fluent_peer::Case> cases;
  std::vector<std::string> ours;
  std::vector<fluent::Bundle> bundles;
  for (std::size_t l = 0; l < parsed.size(); ++l) {
    const auto& locale = parsed[l];
    auto bundle = server::localization::build_bundle(locale.locale, {locale.pages, locale.interface, locale.home});
    ASSERT_TRUE(bundle) << bundle.error();
    bundles.push_back(std::move(*bundle));
    // One peer bundle is added per locale, in the order of parsed, so the index l stored in a case
    // picks the same locale on both sides.
    peer_bundles.push_back({locale.locale,
                            {std::string(texts[l].pages.text), std::string(texts[l].interface.text),
                             std::string(texts[l].home.text)},
                            true});
    for (const auto* resource : {locale.pages.get(), locale.interface.get(), locale.home.get()}) {
      for (const auto& message : resource->messages) {
        for (const auto& args : table) {
          // A case and our text are pushed together, so index k joins them later. The case points
          // into table, which must stay alive and unchanged until the peer has run.
          cases.push_back({l, message.id, "", &args});
          ours.push_back(bundles.back().format_pattern(message.value, &args));
        }
      }
    }
  }
  // The parser dropped no message: as many as the resources' texts define.
  std::size_t defined = 0;
  for (const auto& t : texts) {
    for (auto text : {t.pages.text, t.interface.text, t.home.text}) defined += localization_test::messages_defined(text);
  }
  // Without this check, zero messages on both sides would satisfy the next comparison.
  ASSERT_GT(defined, 0u);
  ASSERT_EQ(cases.size(), defined * table.size());
  std::string error;
  auto peer = fluent_peer::run(peer_bundles, cases, error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(peer.size(), cases.size());
  std::size_t differences = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    if (peer[k].value_or("<none>") != ours[k] && ++differences <= 20) {
      ADD_FAILURE() << parsed[cases[k].bundle].locale << " " << cases[k].id << ": ours \"" << ours[k]
                    << "\" peer \"" << peer[k].value_or("<none>") << "\"";
    }
  }
  EXPECT_EQ(differences, 0u);
}

}  // namespace
