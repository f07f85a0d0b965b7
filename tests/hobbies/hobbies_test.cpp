// New hobbies in the offer pipeline: the validation, duplicate detection and translation tasks
// against the stand-in and PostgreSQL, their wire forms, and an offer with a hobby of its own
// taken through the worker.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "add_offer/flow/flow.hpp"
#include "add_offer/hobbies/add_hobby_task.hpp"
#include "add_offer/hobbies/duplicate_detection.hpp"
#include "add_offer/hobbies/hobby_translation.hpp"
#include "add_offer/hobbies/hobby_validation.hpp"
#include "add_offer/hobbies/new_hobby_tasks.hpp"
#include "add_offer/tasks/add_offer_task.hpp"
#include "common/json.hpp"
#include "repositories/uuid_text.hpp"
#include "tests/nats/support.hpp"
#include "tests/pg/scratch_database.hpp"
#include "tests/support/graph_tasks.hpp"
#include "tests/support/standin.hpp"

namespace json = boost::json;
using namespace server;
using namespace std::chrono_literals;

namespace {

using pgtest::Rows;

// ---- wire forms and pure pieces ----

TEST(HobbyValidationTexts, MessagesAndRequestBody) {
  // The length pins the long prompt without repeating it here: 1572 bytes of fixed text plus the 2
  // of "en". Any edit to the prompt, even a space, has to change this number.
  const std::string system = hobby_validation_system_message("en");
  EXPECT_EQ(system.size(), 1572u + 2u);
  EXPECT_TRUE(system.ends_with("distinct activities\n\nLanguage: en")) << system;

  // One combination of similar names and offer texts, with the whole user message it must produce.
  struct Case {
    std::vector<std::string> similar;
    std::optional<std::string> title, description;
    std::string_view message;
  };
  // The four cases cover each mix of title and description. With both, the message has an "Offer
  // context:" block of two lines; with one, a single "Offer title:" or "Offer description:" line;
  // with neither, the block and its blank line are gone. An empty list of similar names is written
  // as "(none found)", so the model is told that the search found nothing.
  const Case cases[] = {
      {{"Running", "Trail running"}, "T", "D",
       "New hobby: Jog\n\nSimilar hobbies from DB (trigram matched):\nRunning, Trail running\n\nOffer context:\nTitle: "
       "T\nDescription: D\n\nPlease validate and compare."},
      {{}, "T", std::nullopt,
       "New hobby: Jog\n\nSimilar hobbies from DB (trigram matched):\n(none found)\n\nOffer title: T\n\nPlease validate and "
       "compare."},
      {{}, std::nullopt, "D",
       "New hobby: Jog\n\nSimilar hobbies from DB (trigram matched):\n(none found)\n\nOffer description: D\n\nPlease "
       "validate and compare."},
      {{"A"}, std::nullopt, std::nullopt,
       "New hobby: Jog\n\nSimilar hobbies from DB (trigram matched):\nA\n\nPlease validate and compare."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hobby_validation_user_message("Jog", c.similar, c.title, c.description), c.message);

  // Compared as text, so the order of the members counts as well as their values: the answer
  // schema comes first and the temperature closes the body.
  const auto body = chat_completion_request_body(hobby_validation_request("m", "Jog", {}, "T", "D", "en"));
  EXPECT_TRUE(body.ends_with(
      R"("response_format":{"type":"json_schema","json_schema":{"name":"hobby_validation_response","strict":true,)"
      R"("schema":{"type":"object","properties":{"is_valid":{"type":"boolean"},"is_duplicate":{"type":"boolean"},)"
      R"("duplicate_name":{"type":"string","anyOf":[{"type":"string"},{"type":"null"}]},"confidence":{"type":"number"},)"
      R"("reason":{"type":"string"}},"required":["is_valid","is_duplicate","duplicate_name","confidence","reason"],)"
      R"("additionalProperties":false}}},"temperature":0.1})"))
      << body;
}

TEST(HobbyValidationAnswer, OutcomeByRules) {
  // One answer of the model, taken through both steps: reading it into a response, then deciding
  // the outcome from that response.
  struct Case {
    std::string_view content;
    std::string_view outcome;  // display form, or empty when the content must be refused
  };
  // The forms accepted are an object, whose unknown members are ignored, or an array with the five
  // values in schema order. A missing reason reads as empty text, but a null one is refused, as
  // are a missing confidence, a value of the wrong type and a bare string.
  const Case cases[] = {
      {R"({"is_valid":true,"is_duplicate":false,"duplicate_name":null,"confidence":0.9,"reason":"ok"})",
       "ValidNew { confidence: 0.9 }"},
      // A duplicate verdict wins over an invalid one; one without a name is no duplicate.
      {R"({"is_valid":false,"is_duplicate":true,"duplicate_name":"Running","confidence":0.01,"reason":""})",
       R"(Duplicate { duplicate_name: "Running", confidence: 0.01 })"},
      {R"({"is_valid":true,"is_duplicate":true,"duplicate_name":null,"confidence":1,"reason":"x"})",
       "ValidNew { confidence: 1 }"},
      {R"({"is_valid":false,"is_duplicate":false,"confidence":0.5})", R"(Invalid { reason: "", confidence: 0.5 })"},
      {R"({"is_valid":false,"is_duplicate":false,"confidence":0.5,"reason":"a \"shop\"","extra":[1]})",
       R"(Invalid { reason: "a \"shop\"", confidence: 0.5 })"},
      {R"([false,true,"Chess",0.7,"same"])", R"(Duplicate { duplicate_name: "Chess", confidence: 0.7 })"},
      {R"({"is_valid":false,"is_duplicate":false,"confidence":0.5,"reason":null})", ""},
      {R"({"is_valid":true,"is_duplicate":false,"reason":"no confidence"})", ""},
      {R"({"is_valid":"yes","is_duplicate":false,"confidence":0.5})", ""},
      {R"({"is_valid":true,"is_duplicate":true,"duplicate_name":7,"confidence":0.5})", ""},
      {R"("valid")", ""},
  };
  for (const auto& c : cases) {
    // A refusal has to come from the reading step; the outcome is worked out just for answers that
    // were read, so a malformed answer cannot turn into a verdict.
    auto read = read_validation_response(json::parse(c.content));
    if (c.outcome.empty()) {
      EXPECT_FALSE(read) << c.content;
      continue;
    }
    ASSERT_TRUE(read) << c.content << ": " << read.error();
    EXPECT_EQ(display(hobby_validation_outcome(*read)), c.outcome) << c.content;
  }
  // No answer in the table leads to the Error outcome, so its display form is checked on a value
  // built by hand.
  EXPECT_EQ(display({HobbyValidationOutcome::Error{"boom"}}), R"(Error { message: "boom" })");
}

TEST(Embeddings, AnswerIsOrderedByIndexAndReadStrictly) {
  // The indexes arrive as 2, 0, 1 and the vectors must come out as 0, 1, 2. Callers match vectors
  // to names by position, so keeping the order of arrival would give names the wrong vectors.
  auto got = read_embedding_response(
      R"({"object":"list","data":[{"index":2,"embedding":[3]},{"index":0,"embedding":[1,0.5]},{"index":1,"embedding":[2]}]})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<Embedding>{{1.0f, 0.5f}, {2.0f}, {3.0f}}));
  // Refused in turn: no index, a negative index, a number too large for a float (1e39 against a
  // maximum of about 3.4e38), a number sent as text, null data, the key "data" given twice, and an
  // array at the top level.
  for (std::string_view body : {R"({"data":[{"embedding":[1]}]})", R"({"data":[{"index":-1,"embedding":[1]}]})",
                                R"({"data":[{"index":0,"embedding":[1e39]}]})", R"({"data":[{"index":0,"embedding":["1"]}]})",
                                R"({"data":null})", R"({"data":[],"data":[]})", "[]"})
    EXPECT_FALSE(read_embedding_response(body)) << body;
  EXPECT_EQ(embedding_request_body("m", {"a", "b\""}), R"({"model":"m","input":["a","b\""]})");
}

TEST(Embeddings, CosineSimilarityOrAReasonWhyNot) {
  // b is a doubled, so the two point the same way and give 1. For a and c the dot product is 1*-3
  // + 2*0 + 3*1 = 0. d has two elements and serves for the length mismatch below.
  const std::vector<float> a{1, 2, 3}, b{2, 4, 6}, c{-3, 0, 1}, d{1, 0};
  EXPECT_FLOAT_EQ(cosine_similarity(a, b).value(), 1.0f);
  EXPECT_FLOAT_EQ(cosine_similarity(a, c).value(), 0.0f);
  EXPECT_FLOAT_EQ(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 1}).value(), 1.0f / std::sqrt(2.0f));
  struct Case {
    std::vector<float> x, y;
    std::string_view why;
  };
  // Each of these would otherwise end in a division by zero, a read past the shorter vector or a
  // meaningless number. In the last, the square of 3e38 is about 9e76, far beyond what a float
  // holds. Two empty vectors have equal lengths, so they get a reason of their own.
  const Case refused[] = {
      {a, d, "vectors of different lengths (3 and 2)"},
      {{}, {}, "empty vector"},
      {{0, 0, 0}, a, "zero vector"},
      {a, {0, 0, 0}, "zero vector"},
      {{3e38f, 3e38f, 0}, {3e38f, 3e38f, 0}, "similarity is not a finite number"},
  };
  for (const auto& r : refused) {
    auto got = cosine_similarity(r.x, r.y);
    ASSERT_FALSE(got) << r.why;
    EXPECT_EQ(got.error(), r.why);
  }
}

TEST(DuplicateCandidates, ThresholdLanguageAndTies) {
  // The nearest float under the threshold, so that "c" misses it by the smallest possible step
  // while "d" sits exactly on it.
  const float below = std::nextafter(duplicate_similarity_threshold, 0.0f);
  auto c = [](std::string name, std::string lang, float s) { return DuplicateCandidate{name, lang, {}, s}; };
  // The language of the new name outranks similarity: "a" at 0.99 in es comes after "d" at the
  // bare threshold in en. Within each group the higher similarity goes first, and "b" and "e",
  // tied at 0.86, keep the order they came in. The threshold itself is accepted, one step below is
  // dropped, and so is a similarity that is not a number.
  auto kept = order_duplicate_candidates({c("a", "es", 0.99f), c("b", "en", 0.86f), c("c", "en", below),
                                          c("d", "en", duplicate_similarity_threshold), c("e", "en", 0.86f),
                                          c("f", "pt", std::nanf("")), c("g", "pt", 0.9f)},
                                         "en");
  std::vector<std::string> names;
  for (const auto& k : kept) names.push_back(k.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "e", "d", "a", "g"}));
}

TEST(OutsideRequests, BorderlineBodyAndEndpoints) {
  // Without a configured temperature the body must leave the member out altogether, which is why
  // it ends with the schema here.
  auto body = chat_completion_request_body(borderline_request("gpt-4o", std::nullopt, "Jog", "Run", "T", "D", "en"));
  EXPECT_TRUE(body.starts_with(R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are an expert)")) << body;
  EXPECT_TRUE(body.ends_with(R"("required":["is_duplicate","reason","confidence"],"additionalProperties":false}}}})"))
      << body;
  // The quotes and line breaks are escaped in the expected text because the message is a string
  // inside the JSON body.
  EXPECT_NE(body.find(R"(New hobby name: \"Jog\"\nExisting hobby name: \"Run\"\n\nContext from the user's offer:\nTitle: )"
                      R"(\"T\"\nDescription: \"D\"\n\nLanguage: en")"),
            std::string::npos)
      << body;
  // A temperature of zero is a setting like any other and has to be sent; it must not be taken for
  // "not set".
  EXPECT_TRUE(chat_completion_request_body(borderline_request("m", 0.0f, "a", "b", "", "", "en")).ends_with(R"(,"temperature":0})"));

  // A null client is enough here, since the services are asked for their endpoints and no request
  // is sent.
  auto http = std::shared_ptr<const httpclient::Client>();
  // A base address may end in no slash, one or several; all three must give the same endpoint,
  // without a doubled slash.
  for (std::string base : {"http://h/x", "http://h/x/", "http://h/x//"}) {
    EXPECT_EQ(EmbeddingService(http, {"k", base, "m", {}}).endpoint(), "http://h/x/embeddings");
    EXPECT_EQ(TranslationService(http, {"k", base, "nllb", {}}).endpoint(), "http://h/x/v1/nllb/translation");
  }
  EXPECT_EQ(translation_request_body("Kite", "eng_Latn", "spa_Latn"), R"({"text":"Kite","source":"eng_Latn","target":"spa_Latn"})");
  // The hobby id depends on the job id alone, so a job that is run again arrives at the same
  // hobby. It must differ from the offer id made from the same job.
  EXPECT_EQ(new_hobby_id_for_job("j-1"), new_hobby_id_for_job("j-1"));
  EXPECT_NE(new_hobby_id_for_job("j-1"), offer_id_for_job("j-1"));
}

// ---- tasks against the stand-in and PostgreSQL ----

const std::string chess = "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001";
// The two hobbies that SetUp adds to the seeded ones: this one has the English name "Running", the
// next starts without a name and serves as the rival holder of names.
const std::string running = "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0006";
const std::string other = "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0007";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a complete job in which just the id and the hobby vary, so a difference between two
// results comes from those. The hobby step holds either the id of a stored hobby or a name the
// user typed with its language.
common::FinalAddOfferMsg job(std::string id, common::HobbyStep hobby) {
  common::FinalAddOfferMsg m;
  m.job_id = std::move(id);
  m.image_file_name = "offer.webp";
  m.image_content_type = "image/webp";
  m.step_session.step1_data = std::move(hobby);
  m.step_session.step2_data = {"Sunday mornings", "Looking for a partner in the park"};
  m.step_session.step3_data = {{{40.4168}, {-3.7038}}, "ES", "Madrid", "Madrid"};
  m.user_id = "user_1";
  return m;
}

class Hobbies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = new pgtest::ScratchDatabase("hobbies"); }
  static void TearDownTestSuite() { delete db; }

  void SetUp() override {
    // Emptied before the seed is loaded, so that rows left by an earlier test neither clash with
    // it nor change the counts that the tests expect.
    db->exec("TRUNCATE hobby_translation, hobby, translation_provider_language_code, language, noncommercial_listing, "
             "moderation_failed_offers, graph_flow_sessions CASCADE");
    // The path is relative, so the tests have to be started from the directory that contains db.
    db->exec(read_file("db/seed.sql"));
    // The hobbies go in before the name that refers to one of them. "Running" starts with a usage
    // count of 3, which the tests use to see a further use being counted.
    db->exec("INSERT INTO hobby (id) VALUES ('" + running + "'), ('" + other + "');"
             "INSERT INTO hobby_translation VALUES ('" + running + "', 'en', 'Running', 3)");
    // Made anew for each test, with no connection open yet; the translation test relies on that to
    // show that skipped work takes none.
    pool = pg::Pool::create(rt.io().get_executor(), db->options());
    http = std::make_shared<httpclient::Client>(rt.io().get_executor());
  }
  void TearDown() override { pool->close(); }

  std::string base(std::string_view service) const { return standin.base(service); }
  // The assertion sits in a helper, so a refused rule marks the test as failed but returns from
  // this function alone; the calling test goes on.
  void program(const std::string& rule) { ASSERT_TRUE(standin.program(rule)) << rule; }
  // The requests of this case so far, oldest first; the case starts again.
  json::array requests() {
    // The log is read before the reset, which would otherwise empty it. Each call therefore
    // returns what was asked since the previous one.
    json::array seen = json::parse(standin.requests()).as_array();
    standin.reset();
    return seen;
  }
  // A chat answer whose content is `content`.
  static std::string chat_answer(const std::string& content) {
    // The content is itself JSON in most uses, and serializing puts it in as an escaped string,
    // just as a chat service returns it. It has to be parsed a second time to be read.
    return json::serialize(json::value{{"choices", json::array{json::object{{"message", {{"content", content}}}}}}});
  }

  // Time-outs far beyond any answer's: a test that expects one must not depend on how soon it comes.
  AppConfig config() const {
    AppConfig c;
    c.hobby_validation_config = {"chat-key", "gpt-4o-mini", base("openai"), 30};
    // The slash at the end is deliberate: requests must still arrive at /together/v1/embeddings,
    // which the detection test checks in the log.
    c.together_ai_config = {"together-key", base("together/v1") + "/", "m2-bert", 30};
    c.borderline_duplicate_config = {"chat-key", base("openai"), "gpt-4o", std::nullopt, 30};
    c.nlpcloud_config = {"nlp-key", base("nlpcloud"), "nllb-200", 30};
    c.available_languages_config = {"en", "es", "pt", "ru", "uk"};
    return c;
  }
  AddOfferGraphTasks tasks(const AppConfig& c) {
    // Starts from the set that with_failing_tasks gives and puts the new hobby tasks into it.
    // Tests pass a temporary config and keep one task of the result, so whatever a task needs from
    // the config has to outlive this call.
    AddOfferGraphTasks t = tests::with_failing_tasks();
    add_new_hobby_tasks(t, c, pool, http);
    return t;
  }

  // Runs one task alone on a fresh context made from the given data. Nothing carries over from one
  // run to the next except through the database.
  TaskOutcome run(const taskgraph::TaskPtr& task, json::object data) {
    auto context = std::make_shared<taskgraph::Context>(taskgraph::ContextSnapshot{std::move(data), {}});
    auto r = rt.run(task->run(context));
    // Taken after the run and on failure too, so tests can see which keys a failed task had
    // already written. The inputs are still among them.
    last = context->snapshot().data;
    return r;
  }
  // Queries with the database's own options and not through the pool, so looking at the tables
  // does not disturb the connection counts that tests check. Values come back as text, hence "4"
  // and not 4.
  Rows sql(const std::string& text) { return pgtest::query_rows(db->options(), text); }

  static inline pgtest::ScratchDatabase* db = nullptr;
  // Declared before the pool and the client, which use its executor: members are destroyed in
  // reverse order, so the runtime outlives both.
  nats_test::Runtime rt{4};
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<httpclient::Client> http;
  test_support::StandInCase standin{"hobbies"};
  json::object last;
};

// Compares the whole path, so a request to a longer or shorter address is not counted.
std::size_t requests_count(const json::array& log, std::string_view path) {
  return std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.at("path").as_string() == path; });
}

// The existing name of each borderline check in the log, in order.
std::vector<std::string> borderline_names(const json::array& log) {
  std::vector<std::string> names;
  for (const auto& r : log) {
    // The validation task posts to this same path with a message of another form, so this helper
    // suits logs in which the chat requests are all borderline checks.
    if (r.at("path") != "/openai/v1/chat/completions") continue;
    // The logged body is text and needs a parse of its own. Message 0 is the system prompt and
    // message 1 holds the two names.
    const std::string user(json::parse(r.at("body").as_string()).at("messages").at(1).at("content").as_string());
    const std::string marker = "Existing hobby name: \"";
    // The name runs from after the marker to the next quote: from a line with Existing hobby name:
    // "jog" this takes jog.
    const auto at = user.find(marker) + marker.size();
    names.push_back(user.substr(at, user.find('"', at) - at));
  }
  return names;
}

// The two keys a hobby task expects from the steps before it: the job message and the language
// found for the offer.
json::object hobby_context(const common::FinalAddOfferMsg& m, std::string_view language = "en") {
  return {{"final_add_offer_msg", job_message_json(m)}, {"detected_language", language}};
}

TEST_F(Hobbies, AddHobbyEndsEachWayAsDecided) {
  auto add_hobby = tasks(config()).add_hobby;
  struct Case {
    std::string label;
    common::HobbyStep hobby;
    std::string rule;  // programmed before the run
    std::string response;
    json::object written;  // context keys written besides the inputs
    Rows rejections;       // reason of each moderation_failed_offers row
  };
  // "times":1 limits a rule to one request, so it cannot reach into the next case.
  const std::string chat = R"({"path":"/openai","times":1,"json":)";
  // The order matters, because the cases share the database. The synonym case stores "running" as
  // a name of the running hobby; were it placed before "duplicate of no candidate", that case
  // would find an exact match and not ask the model.
  const Case cases[] = {
      {"catalogue hobby", common::HobbyId{chess}, "", "Hobby already resolved", {{"hobby_id", chess}, {"hobby_result", "duplicate"}}, {}},
      {"exact name", common::OwnHobby{"Running", "en"}, "", "Exact duplicate detected: 'Running' -> " + running,
       {{"source_hobby_language", "en"}, {"hobby_id", running}, {"hobby_result", "duplicate"}}, {}},
      // Names are matched byte for byte: another letter case is no candidate.
      {"duplicate of no candidate", common::OwnHobby{"running", "en"},
       chat + chat_answer(R"({"is_valid":true,"is_duplicate":true,"duplicate_name":"RUNNING","confidence":0.99,"reason":"same"})") + "}",
       "Duplicate of: RUNNING", {{"source_hobby_language", "en"}}, {{"Duplicate of: RUNNING"}}},
      {"synonym of a similar name", common::OwnHobby{"running", "en"}, "", "Duplicate detected: 'running' -> " + running,
       {{"source_hobby_language", "en"}, {"hobby_id", running}, {"hobby_result", "duplicate"}}, {}},
      {"new hobby", common::OwnHobby{"Bouldering", "en"}, "", "New valid hobby: 'Bouldering'",
       {{"source_hobby_language", "en"}, {"hobby_result", "new"}, {"source_hobby_name", "Bouldering"}}, {}},
      {"no hobby", common::OwnHobby{"Pizza delivery", "en"}, "", "'Pizza delivery' is a commercial service, not a hobby",
       {{"source_hobby_language", "en"}, {"hobby_result", "invalid"}}, {{"'Pizza delivery' is a commercial service, not a hobby"}}},
      {"invalid without a reason", common::OwnHobby{"Taxes", "en"},
       chat + chat_answer(R"({"is_valid":false,"is_duplicate":false,"confidence":0.8})") + "}",
       "", {{"source_hobby_language", "en"}, {"hobby_result", "invalid"}}, {{""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared for each case, so the rows read below are the rejections of this case alone.
    db->exec("TRUNCATE moderation_failed_offers");
    if (!c.rule.empty()) program(c.rule);
    const auto m = job("aaaaaaaa-0000-4000-8000-000000000001", c.hobby);
    auto r = run(add_hobby, hobby_context(m));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->response, c.response);
    json::object written = last;
    // The inputs are taken out so that the comparison shows exactly what the task wrote; an
    // unexpected extra key fails the case as well.
    written.erase("final_add_offer_msg");
    written.erase("detected_language");
    EXPECT_EQ(written, c.written);
    // A rejection without a reason must still leave a row: {{""}} is one row with empty text,
    // while {} is no row.
    EXPECT_EQ(sql("SELECT reason FROM moderation_failed_offers"), c.rejections);
    // A rejected hobby ends the flow, and every other outcome goes on to the next step.
    if (!c.rejections.empty()) EXPECT_EQ(r->next_action, taskgraph::NextAction::end());
    else EXPECT_EQ(r->next_action, taskgraph::NextAction::continue_on());
    // Every connection the pool has opened is idle again, so none was kept on any of the paths,
    // the rejections included.
    EXPECT_EQ(pool->status().idle, pool->status().size);
  }
  // The exact match counted one more use; the synonym became a name of that hobby; nothing else was stored.
  EXPECT_EQ(sql("SELECT hobby_id, name, usage_count FROM hobby_translation WHERE hobby_id = '" + running + "' ORDER BY name"),
            (Rows{{running, "Running", "4"}, {running, "running", "1"}}));
  // Bouldering was only marked as new in the context. Creating its row is left to the duplicate
  // detection that follows, so the number of hobbies stays as SetUp left it.
  EXPECT_EQ(sql("SELECT count(*) FROM hobby"), (Rows{{"7"}}));
  // The model saw the similar names, and none for a name with no neighbours.
  const auto log = requests();
  // Request bodies are strings within the log, so serializing the log escapes them once more: a
  // line break in the message appears as two backslashes and an n, as in the texts searched for
  // below.
  const auto seen = json::serialize(log);
  EXPECT_NE(seen.find(R"(Similar hobbies from DB (trigram matched):\\nRunning\\n\\nOffer context:)"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"(New hobby: Bouldering\\n\\nSimilar hobbies from DB (trigram matched):\\n(none found))"), std::string::npos);
  // Asked for every own hobby but the exact name.
  EXPECT_EQ(requests_count(log, "/openai/v1/chat/completions"), 5u);
}

TEST_F(Hobbies, AddHobbyFailuresStoreNothing) {
  auto add_hobby = tasks(config()).add_hobby;
  // Only the stall is answered by the time-out; it runs out long before the stand-in wakes.
  auto short_wait = config();
  // Only the validation time-out is shortened, to 1 second against a stall of 10. The other cases
  // keep the long one, so a slow machine cannot turn them into time-outs.
  short_wait.hobby_validation_config.timeout_secs = 1;
  auto impatient = tasks(short_wait).add_hobby;
  struct Case {
    std::string rule;
    std::string error;
  };
  // An error status is passed on with its body. A time-out, an unreadable body and an answer
  // without choices all end in the same general text, which does not tell them apart.
  const Case cases[] = {
      {R"({"status":500,"body":"boom"})", "Hobby validation error: OpenAI API error: status=500 Internal Server Error body=boom"},
      {R"({"delay_ms":10000})", "Hobby validation service error: Unexpected error"},
      {R"({"body":"not json"})", "Hobby validation service error: Unexpected error"},
      {R"({"json":{"choices":[]}})", "Hobby validation service error: Unexpected error"},
  };
  for (const auto& c : cases) {
    // The opening brace of the case's rule is cut off and the rest joined on, so
    // {"status":500,"body":"boom"} becomes a rule for /openai that also holds for one request.
    program(R"({"path":"/openai","times":1,)" + c.rule.substr(1));
    // "runnin" is no stored name, so the task cannot finish on an exact match and has to ask the
    // model.
    const auto m = job("aaaaaaaa-0000-4000-8000-000000000002", common::OwnHobby{"runnin", "es"});
    auto r = run(c.rule.find("delay_ms") != std::string::npos ? impatient : add_hobby, hobby_context(m));
    ASSERT_FALSE(r) << c.rule;
    EXPECT_EQ(r.error().text, c.error);
    // The language is written before the model is asked and stays after the failure; the result is
    // not written, so no later step can take the hobby for decided.
    EXPECT_EQ(last.at("source_hobby_language"), "es");
    EXPECT_FALSE(last.contains("hobby_result"));
  }
  // Without the job message there is nothing to check, and the task reports the missing key.
  auto r = run(add_hobby, {{"detected_language", "en"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Missing final_add_offer_msg");
  // The 25 seeded names and "Running", as after SetUp. A failed service is also no verdict on the
  // offer, so no rejection may be recorded either.
  EXPECT_EQ(sql("SELECT count(*) FROM hobby_translation"), (Rows{{"26"}}));
  EXPECT_EQ(sql("SELECT count(*) FROM moderation_failed_offers"), (Rows{{"0"}}));
}

TEST_F(Hobbies, AddHobbyNameTakenMeanwhileIsAMappingConflict) {
  auto add_hobby = tasks(config()).add_hobby;
  // While the model thinks, another hobby gets the typed name: the name is taken once the question
  // has reached the stand-in, which answers it 3 seconds later.
  program(R"({"path":"/openai","times":1,"delay_ms":3000})");
  const auto m = job("aaaaaaaa-0000-4000-8000-000000000003", common::OwnHobby{"running", "en"});
  // Started by hand and not through run(), which would wait for the end; the test has to act while
  // the task is still waiting for its answer.
  auto context = std::make_shared<taskgraph::Context>(taskgraph::ContextSnapshot{hobby_context(m), {}});
  auto pending = boost::asio::co_spawn(rt.io(), add_hobby->run(context), boost::asio::use_future);
  bool asked = false;
  // Looks every 10 ms, up to 600 times, and leaves as soon as the question is seen. Inserting the
  // name earlier could let the task find it as an exact match, which is a different path.
  for (int i = 0; i < 600 && !asked; ++i) {
    // Reads the log directly, because the fixture's requests() would also start the case again
    // while its delayed answer is pending.
    asked = standin.requests().find(R"("path":"/openai/v1/chat/completions")") != std::string::npos;
    if (!asked) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(asked) << "the question never reached the stand-in";
  // Shows that the task is still unfinished, so the insert below really comes between its search
  // for the name and its attempt to store it.
  ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout) << "answered before the name was taken";
  db->exec("INSERT INTO hobby_translation VALUES ('" + other + "', 'en', 'running', 0)");
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().display();
  // The rule delays the usual answer without replacing it, so the task still means to map the name
  // to the running hobby. The reason names that one and the one that took the name.
  const std::string reason = "HOBBY_NAME_MAPPING_CONFLICT name=running language_code=en intended_hobby_id=" + running +
                             " existing_hobby_id=" + other;
  EXPECT_EQ(r->response, reason);
  EXPECT_EQ(r->next_action, taskgraph::NextAction::end());
  EXPECT_EQ(sql("SELECT reason FROM moderation_failed_offers"), (Rows{{reason}}));
  // The offer must not be tied to a hobby whose name could not be stored, and the row that came
  // first keeps the name.
  EXPECT_FALSE(context->contains("hobby_id"));
  EXPECT_EQ(sql("SELECT hobby_id FROM hobby_translation WHERE name = 'running'"), (Rows{{other}}));
}

TEST_F(Hobbies, DuplicateDetectionCreatesOrMapsOrRejects) {
  auto detection = tasks(config()).advanced_duplicate_detection;
  const std::string no = R"({"path":"/openai","times":1,"json":)" +
                         chat_answer(R"({"is_duplicate":false,"reason":"no","confidence":0.6})") + "}";

  // Resolved before: nothing asked.
  auto r = run(detection, {{"final_add_offer_msg", job_message_json(job("bbbbbbbb-0000-4000-8000-000000000001",
                                                                          common::OwnHobby{"Kite", "en"}))},
                           {"hobby_id", chess}});
  // The job carries a typed name, but a hobby_id already in the context wins over it.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, "Hobby already resolved; skipping advanced duplicate detection");
  EXPECT_EQ(last.at("do_hobby_translation"), false);
  // Here the id comes with the job itself, so the task has to copy it into the context for the
  // steps after it.
  r = run(detection, hobby_context(job("bbbbbbbb-0000-4000-8000-000000000001", common::HobbyId{chess})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, "Received HobbyId; skipping advanced duplicate detection");
  EXPECT_EQ(last.at("hobby_id").as_string(), chess);
  EXPECT_TRUE(requests().empty());

  // A synonym in the same language: mapped to the stored hobby.
  r = run(detection, hobby_context(job("bbbbbbbb-0000-4000-8000-000000000002", common::OwnHobby{"Jogging", "en"})));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->response, "Semantic duplicate detected: 'Jogging' -> " + running);
  EXPECT_EQ(last.at("hobby_id").as_string(), running);
  // The hobby already existed, so there is no new one to name in the other languages and the
  // translation step is told to skip.
  EXPECT_EQ(last.at("do_hobby_translation"), false);
  EXPECT_EQ(last.at("source_hobby_name"), "Jogging");
  EXPECT_EQ(sql("SELECT usage_count FROM hobby_translation WHERE name = 'Jogging' AND hobby_id = '" + running + "'"),
            (Rows{{"1"}}));
  // The query, the names in en, those in the other languages, then one borderline check.
  auto seen = requests();
  // Just four requests: the usual answer to the borderline check confirms the first candidate, and
  // the search stops there.
  ASSERT_EQ(seen.size(), 4u);
  // The new name is sent with an instruction in front of it, while the stored names go in separate
  // requests.
  EXPECT_NE(json::serialize(seen[0]).find(R"(Instruct: Determine if this hobby name is interchangeable with another hobby name in all contexts\\nQuery: Jogging)"),
            std::string::npos);
  EXPECT_EQ(seen[1].at("path"), "/together/v1/embeddings");
  // Six names in en are the five seeded ones and "Running". "Jogging" is not among them, as it is
  // stored after the comparison.
  EXPECT_EQ(json::parse(seen[1].at("body").as_string()).at("input").as_array().size(), 6u);   // en
  EXPECT_EQ(json::parse(seen[2].at("body").as_string()).at("input").as_array().size(), 20u);  // the others
  EXPECT_EQ(seen[3].at("path"), "/openai/v1/chat/completions");
  EXPECT_EQ(seen[1].at("headers").at("authorization"), "Bearer together-key");

  // Close names that the check calls different, in both sets: each checked, same language first,
  // then a new hobby with an id from the job. A second run finds that hobby again.
  db->exec("INSERT INTO hobby_translation VALUES ('" + other + "', 'pt', 'jog', 0)");
  // By now "Running" and "Jogging" are stored in en and "jog" in pt, which gives "Run" three close
  // candidates.
  const auto run_job = job("bbbbbbbb-0000-4000-8000-000000000003", common::OwnHobby{"Run", "en"});
  const std::string created = boost::uuids::to_string(new_hobby_id_for_job(run_job.job_id));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // One refusal for each of the three candidates. With fewer, a later check would get the usual
    // answer and could end in a mapping instead of a new hobby.
    for (int i = 0; i < 3; ++i) program(no);
    r = run(detection, hobby_context(run_job));
    ASSERT_TRUE(r) << r.error().display();
    // Both attempts must report the same thing, so a job delivered again after a crash ends like
    // the first time.
    EXPECT_EQ(r->response, "Created new hobby 'Run' with id " + created);
    EXPECT_EQ(last.at("hobby_id").as_string(), created);
    EXPECT_EQ(last.at("do_hobby_translation"), true);
    // The name the first attempt stored for its own hobby is no candidate of the second.
    EXPECT_EQ(borderline_names(requests()), (std::vector<std::string>{"Running", "Jogging", "jog"}));
  }
  // Two attempts, yet one hobby, and its name has a usage count of 1: the repeated run adds
  // neither a row nor a use.
  EXPECT_EQ(sql("SELECT count(*) FROM hobby WHERE id = '" + created + "'"), (Rows{{"1"}}));
  EXPECT_EQ(sql("SELECT language_code, name, usage_count FROM hobby_translation WHERE hobby_id = '" + created + "'"),
            (Rows{{"en", "Run", "1"}}));
}

TEST_F(Hobbies, DuplicateDetectionConflictAndFailures) {
  auto detection = tasks(config()).advanced_duplicate_detection;
  // Only the stall is answered by the time-out; it runs out long before the stand-in wakes.
  auto short_wait = config();
  // Only the embedding time-out is shortened here, as the stalled request is one for vectors.
  short_wait.together_ai_config.timeout_secs = 1;
  auto impatient = tasks(short_wait).advanced_duplicate_detection;
  const std::string no = R"({"path":"/openai","times":1,"json":)" +
                         chat_answer(R"({"is_duplicate":false,"reason":"no","confidence":0.6})") + "}";
  // The name is stored for another hobby, and the check calls that one different: no new hobby
  // without its name, but a conflict that names both.
  program(no);
  const auto m = job("cccccccc-0000-4000-8000-000000000001", common::OwnHobby{"Running", "en"});
  // An exact name does not settle the matter in this task: "Running" is checked like any close
  // name, and the single programmed answer calls it different.
  auto r = run(detection, hobby_context(m));
  ASSERT_TRUE(r) << r.error().display();
  const std::string own = boost::uuids::to_string(new_hobby_id_for_job(m.job_id));
  const std::string reason = "HOBBY_NAME_MAPPING_CONFLICT name=Running language_code=en intended_hobby_id=" + own +
                             " existing_hobby_id=" + running;
  EXPECT_EQ(r->response, reason);
  EXPECT_EQ(r->next_action, taskgraph::NextAction::end());
  EXPECT_EQ(sql("SELECT reason FROM moderation_failed_offers"), (Rows{{reason}}));
  // The hobby row and its name belong together, so the conflict over the name must not leave a
  // nameless hobby behind.
  EXPECT_EQ(sql("SELECT count(*) FROM hobby WHERE id = '" + own + "'"), (Rows{{"0"}}));
  (void)requests();

  // Vectors that cannot be compared, and failing services, fail the step.
  auto vectors = [](const std::string& data) { return R"({"path":"/together","times":1,)" + data + "}"; };
  // A case may need several rules, since the vectors of the new name and those of the stored names
  // come from separate requests.
  struct Case {
    std::vector<std::string> rules;
    std::string error;
  };
  // A rule without "skip" meets the request for the new name, and "skip":1 lets that pass and
  // meets the names in en. The answers do not fit in length, are empty or zero, or are wrong in
  // number, such as seven vectors for six names. The last two cases fail the borderline check
  // instead: an answer without a confidence, and an error status.
  const Case cases[] = {
      {{vectors(R"("json":{"data":[{"index":0,"embedding":[1,0,0]}]})")}, "Duplicate candidate search failed: Unexpected error"},
      {{vectors(R"("skip":1,"json":{"data":[{"index":0,"embedding":[]}]})")}, "Duplicate candidate search failed: Unexpected error"},
      {{vectors(R"("json":{"data":[{"index":0,"embedding":[0,0,0]}]})"),
        vectors(R"("skip":1,"json":{"data":[{"index":0,"embedding":[0,0,0]}]})")},
       "Duplicate candidate search failed: Unexpected error"},
      {{vectors(R"("skip":1,"json":{"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[1]},{"index":2,"embedding":[1]},{"index":3,"embedding":[1]},{"index":4,"embedding":[1]},{"index":5,"embedding":[1]},{"index":6,"embedding":[1]}]})")},
       "Duplicate candidate search failed: Unexpected error"},
      {{vectors(R"("status":503,"body":"busy")")}, "Duplicate candidate search failed: Unexpected error"},
      {{vectors(R"("delay_ms":10000)")}, "Duplicate candidate search failed: Unexpected error"},
      {{R"({"path":"/openai","times":1,"json":)" +
        chat_answer(R"({"is_duplicate":true,"reason":"same"})") + "}"},
       "Borderline validation failed: Unexpected error"},
      {{R"({"path":"/openai","times":1,"status":500,"body":"boom"})"}, "Borderline validation failed: Unexpected error"},
  };
  for (const auto& c : cases) {
    for (const auto& rule : c.rules) program(rule);
    const auto jog = job("cccccccc-0000-4000-8000-000000000002", common::OwnHobby{"Jogging", "en"});
    // The stalled case needs the task with the short time-out; the rest run with the patient one.
    r = run(c.rules.front().find("delay_ms") != std::string::npos ? impatient : detection, hobby_context(jog));
    ASSERT_FALSE(r) << c.rules.front();
    EXPECT_EQ(r.error().text, c.error) << c.rules.front();
    (void)requests();
  }
  // None of the failures may leave the name behind, or a later run would find it as already
  // stored.
  EXPECT_EQ(sql("SELECT count(*) FROM hobby_translation WHERE name = 'Jogging'"), (Rows{{"0"}}));
}

TEST_F(Hobbies, EmbeddingsGoInChunksOfAHundred) {
  auto detection = tasks(config()).advanced_duplicate_detection;
  std::string insert = "INSERT INTO hobby_translation VALUES ";
  // The names share the made-up language "xx" with the offer, so they form the group that is
  // compared first. A comma precedes each row but the first.
  for (int i = 0; i < 250; ++i) insert += fmt::format("{}('{}', 'xx', 'Hobby number {}', 0)", i ? "," : "", other, i);
  db->exec(insert);
  auto r = run(detection, hobby_context(job("dddddddd-0000-4000-8000-000000000001", common::OwnHobby{"Kite flying", "xx"})));
  ASSERT_TRUE(r) << r.error().display();
  // Sizes in the order sent: the new name alone, then 250 names as 100, 100 and 50, then the 26
  // names of the other languages. The chunk of 50 is not filled up with those, because each
  // language group is sent on its own.
  std::vector<std::size_t> sizes;
  for (const auto& s : requests())
    if (s.at("path") == "/together/v1/embeddings")
      sizes.push_back(json::parse(s.at("body").as_string()).at("input").as_array().size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 100, 100, 50, 26}));
}

TEST_F(Hobbies, TranslationNamesTheNewHobbyInTheOtherLanguages) {
  auto c = config();
  c.available_languages_config = {"en", "es", "pt", "ru", "uk"};
  auto translation = tasks(c).hobby_translation;
  const std::string missing = "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0099";
  // The id is made from the text "kite", which gives a fixed, valid id that the seed does not use.
  const std::string kite = boost::uuids::to_string(new_hobby_id_for_job("kite"));
  db->exec("INSERT INTO hobby (id) VALUES ('" + kite + "'); INSERT INTO hobby_translation VALUES ('" + kite +
           "', 'es', 'Cometa', 1)");
  // There is no do_hobby_translation key here, and the translation must still run: a missing key
  // does not mean skip.
  const json::object context{{"hobby_id", kite}, {"source_hobby_language", "es"}, {"source_hobby_name", "Cometa"}};

  // Skipped, or nothing to translate: no connection taken.
  auto r = run(translation, {{"do_hobby_translation", false}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, "Skipping hobby translation");
  // The text "kite" is no valid id. The task ends normally without translating, so the offer is
  // not lost over it.
  r = run(translation, {{"hobby_id", "kite"}, {"source_hobby_language", "es"}, {"source_hobby_name", "Cometa"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, "Invalid hobby_id; skipping translation");
  // No connection has been opened up to here, so both answers were reached without the database.
  // The next run has to look the hobby up and does need one.
  EXPECT_EQ(pool->status().size, 0u);
  r = run(translation, {{"hobby_id", missing}, {"source_hobby_language", "es"}, {"source_hobby_name", "Cometa"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, "Hobby not found; skipping translation");
  // The flag is the text "true" and not a boolean; this does not skip the step either, so the task
  // goes on to find that the name is missing.
  r = run(translation, {{"do_hobby_translation", "true"}, {"hobby_id", kite}, {"source_hobby_language", "es"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Missing source_hobby_name");

  // The third of four languages fails: nothing of the run stays.
  program(R"({"path":"/nlpcloud","skip":2,"times":1,"status":500,"body":"boom"})");
  // Two requests are let through, so en and pt are translated before ru fails.
  r = run(translation, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Translation failed: External API 'NLP Cloud' error: API returned error status 500 Internal Server Error: boom");
  program(R"({"path":"/nlpcloud","times":1,"json":{"translation_text":""}})");
  r = run(translation, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Empty translation received");
  // Only the original "Cometa" is left. The two translations already received were not stored, so
  // a retry starts from a clean state.
  EXPECT_EQ(sql("SELECT count(*) FROM hobby_translation WHERE hobby_id = '" + kite + "'"), (Rows{{"1"}}));
  (void)requests();

  // A translated name that another hobby holds in that language is counted but not stored.
  db->exec("INSERT INTO hobby_translation VALUES ('" + running + "', 'ru', 'Cometa (rus_Cyrl)', 0)");
  r = run(translation, context);
  ASSERT_TRUE(r) << r.error().display();
  // Four translations are counted although three rows are added: the ru name belongs to the
  // running hobby and is left with it.
  EXPECT_EQ(r->response, "Hobby translation inserted 4 translation(s)");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  std::vector<std::string> targets;
  for (const auto& s : seen) targets.push_back(std::string(json::parse(s.at("body").as_string()).at("target").as_string()));
  // The targets follow the order of the configured languages, with the source language es left
  // out.
  EXPECT_EQ(targets, (std::vector<std::string>{"eng_Latn", "por_Latn", "rus_Cyrl", "ukr_Cyrl"}));
  EXPECT_EQ(seen[0].at("path"), "/nlpcloud/v1/nllb-200/translation");
  EXPECT_EQ(seen[0].at("headers").at("authorization"), "Token nlp-key");
  EXPECT_EQ(json::serialize(json::parse(seen[0].at("body").as_string())),
            R"({"text":"Cometa","source":"spa_Latn","target":"eng_Latn"})");
  // There is no ru row. Translated names start with a usage count of 0, since nobody has chosen
  // them yet, while the original keeps its 1.
  EXPECT_EQ(sql("SELECT language_code, name, usage_count FROM hobby_translation WHERE hobby_id = '" + kite +
                "' ORDER BY language_code"),
            (Rows{{"en", "Cometa (eng_Latn)", "0"}, {"es", "Cometa", "1"}, {"pt", "Cometa (por_Latn)", "0"},
                  {"uk", "Cometa (ukr_Cyrl)", "0"}}));

  // Run again: every language with a name is skipped; ru is tried again.
  r = run(translation, context);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, "Hobby translation inserted 1 translation(s)");
  // Only ru still lacks a name, so it is the one language asked for. The count in the response
  // again includes it, though the name is still taken.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Hobbies, TranslationWithoutAProviderCodeLeavesOnlyThatLanguageOut) {
  auto c = config();
  // "de" stands in the middle, so the test also shows that the languages after it are still
  // translated.
  c.available_languages_config = {"en", "de", "es"};
  auto translation = tasks(c).hobby_translation;
  const std::string kite = boost::uuids::to_string(new_hobby_id_for_job("kite"));
  db->exec("INSERT INTO hobby (id) VALUES ('" + kite + "'); INSERT INTO hobby_translation VALUES ('" + kite +
           "', 'en', 'Kite', 1)");
  auto r = run(translation, {{"hobby_id", kite}, {"source_hobby_language", "en"}, {"source_hobby_name", "Kite"}});
  ASSERT_TRUE(r) << r.error().display();
  // The language that was left out is named in the response, and the step still succeeds with the
  // others.
  EXPECT_EQ(r->response, "Hobby translation inserted 1 translation(s); no provider language code for de");
  EXPECT_EQ(sql("SELECT language_code, name FROM hobby_translation WHERE hobby_id = '" + kite + "' ORDER BY language_code"),
            (Rows{{"en", "Kite"}, {"es", "Kite (spa_Latn)"}}));
  // No code for the source language: nothing can be translated, and the run still ends normally.
  r = run(translation, {{"hobby_id", kite}, {"source_hobby_language", "de"}, {"source_hobby_name", "Drachen"}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->response, "No provider language code for de; skipping translation");
}

// ---- through the worker ----

TEST_F(Hobbies, OfferWithAHobbyOfItsOwnRunsEndToEnd) {
  // Declared before the connection, so it is destroyed after everything in this test that talks to
  // it.
  nats_test::PrivateServer server;
  auto conn = nats_test::connect(server.url());
  // For the whole run: a fetch abandoned at the worker's stop may still hold the pool when the test ends.
  static auto* blocking = new std::shared_ptr<nats::BlockingPool>(std::make_shared<nats::BlockingPool>(4));
  auto js = nats::JetStream::make(conn, *blocking, 2s).value();
  // The stream has to exist before the worker reads from it and before the jobs are published to
  // it.
  ASSERT_TRUE(rt.run(ensure_jobs_stream(*js)));
  auto c = config();
  c.available_languages_config = {"en", "es", "de"};  // de has no provider code
  runtime::BroadcastSender shutdown{1};
  // The language list goes to the flow and, through the config, to the translation task as well;
  // both come from the same c, so they agree.
  auto worker = add_offer_flow_spawn_worker(rt.io().get_executor(), js, "jobs", {10, 30, 1, 5}, shutdown.subscribe(),
                                            make_add_offer_flow_context(pool, true, c.available_languages_config, tasks(c)), {2ms});

  // One job that ends as a stored offer and one that ends as a rejection, so both ends of the flow
  // run through the same worker.
  const auto fresh = job("eeeeeeee-0000-4000-8000-000000000001", common::OwnHobby{"Bouldering", "en"});
  const auto invalid = job("eeeeeeee-0000-4000-8000-000000000002", common::OwnHobby{"Pizza delivery", "en"});
  for (const auto* m : {&fresh, &invalid})
    ASSERT_TRUE(rt.run(js->publish(std::string(add_offer_job_subject()), common::to_json(*m).value(), m->job_id)));
  // Waits up to 400 times 50 ms, about 20 seconds. Listings and rejections are added up, as the
  // jobs may finish in either order. The session table must be empty too, because a result can be
  // stored before the flow has removed its session.
  bool done = false;
  for (int i = 0; i < 400 && !done; ++i) {
    done = sql("SELECT (SELECT count(*) FROM noncommercial_listing) + (SELECT count(*) FROM moderation_failed_offers)") ==
               Rows{{"2"}} &&
           sql("SELECT count(*) FROM graph_flow_sessions") == Rows{{"0"}};
    if (!done) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(done);
  // Both ids can be worked out from the job id, so the test knows the exact rows to expect without
  // reading them first.
  const std::string created = boost::uuids::to_string(new_hobby_id_for_job(fresh.job_id));
  EXPECT_EQ(sql("SELECT id, hobby_id FROM noncommercial_listing"),
            (Rows{{boost::uuids::to_string(offer_id_for_job(fresh.job_id)), created}}));
  // The typed name counts one use and the translated one none. There is no row for de, and its
  // absence did not stop the offer.
  EXPECT_EQ(sql("SELECT language_code, name, usage_count FROM hobby_translation WHERE hobby_id = '" + created +
                "' ORDER BY language_code"),
            (Rows{{"en", "Bouldering", "1"}, {"es", "Bouldering (spa_Latn)", "0"}}));
  EXPECT_EQ(sql("SELECT job_id, reason FROM moderation_failed_offers"),
            (Rows{{invalid.job_id, "'Pizza delivery' is a commercial service, not a hobby"}}));
  (void)shutdown.send();
  // The worker has been told to shut down and must finish within 5 seconds, while the server and
  // the pool it uses are still alive.
  EXPECT_TRUE(rt.run(worker->stop_within(5s)));
}

}  // namespace
