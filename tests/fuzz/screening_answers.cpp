// The answers of the hosted screening services: the first byte picks the reader (language
// detection, prompt-injection screening, moderation, chat completion), the rest is the body. An
// answer read comes from a body that is one JSON document, and what it carries is UTF-8.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "add_offer/screening/chat_completion.hpp"
#include "add_offer/screening/lakera_detection.hpp"
#include "add_offer/screening/language_detection.hpp"
#include "add_offer/screening/prohibited_content.hpp"
#include "lib/utf8/utf8.hpp"
#include "tests/fuzz/driver.hpp"

namespace {

// Hands one body to one of four answer readers and holds an accepted answer to a second,
// independent JSON parse. The switch picks the reader, require_read compares its verdict with
// one_document, and the branches then pass the answer on to the code that judges, names or
// serializes it. A refused body ends the run without a finding.
bool one_document(std::string_view body) {
  boost::system::error_code ec;
  (void)boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
  return !ec;
}

// The check runs one way only: a reader may refuse a valid JSON document, but may not accept
// anything else.
void require_read(bool read, std::string_view body) {
  if (read) fuzz::require(one_document(body), "an answer read from a body that is no JSON document");
}

}  // namespace

void fuzz_one(std::string_view input) {
  if (input.empty()) return;
  // The cast keeps bytes from 0x80 up positive: 0xFF is 255, and 255 % 4 is 3, the chat reader.
  const auto pick = static_cast<unsigned char>(input[0]) % 4;
  input.remove_prefix(1);
  switch (pick) {
    case 0: {
      auto r = server::read_languagelayer_response(input);
      require_read(r.has_value(), input);
      if (!r) return;
      (void)server::debug_text(*r);
      auto judged = server::judge_languagelayer_response(*r);
      if (judged) fuzz::require(utf8::valid(*judged), "a detected language is not UTF-8");
      return;
    }
    case 1: {
      auto r = server::read_lakera_response(input);
      require_read(r.has_value(), input);
      if (!r) return;
      for (const auto& item : *r) {
        fuzz::require(utf8::valid(item.detector_type), "a detector name is not UTF-8");
        (void)server::lakera_level_name(item.result);
      }
      (void)server::lakera_flagged(*r, {{"prompt_attack", server::LakeraConfidenceLevel::l2_very_likely},
                                        {"pii*", server::LakeraConfidenceLevel::l1_confident}});
      return;
    }
    case 2: {
      auto r = server::read_moderation_answer(input);
      require_read(r.has_value(), input);
      // The pointer stays null both for a failed read and for another kind of answer.
      if (auto* rejected = r ? std::get_if<server::ModerationRejected>(&*r) : nullptr)
        fuzz::require(utf8::valid(rejected->reason), "a moderation reason is not UTF-8");
      return;
    }
    default: {
      auto r = server::read_chat_completion_answer(input);
      require_read(r.has_value(), input);
      if (r) fuzz::require(one_document(boost::json::serialize(*r)), "a chat answer does not write back as JSON");
      return;
    }
  }
}
