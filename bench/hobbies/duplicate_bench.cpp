// Duplicate detection of a new hobby over 10,000 stored names, embeddings from the stand-in:
//  1. the time per new hobby (the query, every stored name in chunks of 100, scoring, ordering),
//     and how it splits into the database loads, our own code (request bodies, reading the
//     answers, the cosine scan, ordering) and the rest (HTTP and the stand-in computing vectors);
//  2. the cosine scan over the same 10,000 vectors: Eigen (what the task uses) against a plain
//     loop that sums in index order, side by side.
//
//   eval "$(scripts/services env)"; build/release/bench/hobbies/duplicate_bench [new hobbies]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "add_offer/hobbies/duplicate_detection.hpp"
#include "add_offer/hobbies/embedding.hpp"
#include "lib/log/log.hpp"
#include "tests/nats/support.hpp"
#include "tests/pg/scratch_database.hpp"

using namespace server;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int stored_names = 10'000;
// Each hobby gets one name in each of the 5 languages, so 2,000 hobbies make 10,000 names. The 5
// here, the length of languages and the inner loop of the fill must agree.
constexpr int hobbies = stored_names / 5;
const char* const languages[] = {"en", "es", "pt", "ru", "uk"};
const char* const words[] = {"painting", "archery", "rowing", "pottery", "fencing", "origami", "sailing", "knitting",
                             "juggling", "karting", "baking", "birding", "diving", "curling", "climbing", "dancing"};

// A reading that must succeed here; the answer's error ends the run.
std::vector<Embedding> vectors_of(const std::string& body) {
  auto v = read_embedding_response(body);
  if (!v) {
    std::fprintf(stderr, "unreadable answer (%zu bytes): %s\n", body.size(), v.error().c_str());
    std::exit(1);
  }
  return std::move(*v);
}

// The double representation keeps fractions of a millisecond, so no duration_cast is needed.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The plain form of the similarity: every sum in index order.
float cosine_in_index_order(const std::vector<float>& a, const std::vector<float>& b) {
  // Unless the build relaxes floating-point rules, the compiler must keep this order of additions
  // and cannot spread the sums over vector lanes. b must be at least as long as a, and a vector of
  // zeros gives 0/0, which is NaN.
  float dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const char* standin = std::getenv("MEETWISP_STANDIN_URL");
  if (!standin || !*standin) {
    std::fprintf(stderr, "MEETWISP_STANDIN_URL is not set: start scripts/services and eval its env\n");
    return 2;
  }
  pgtest::ScratchDatabase db("hobbies_bench");
  {
    // The id is computed from the hobby's number, so the translation rows below can name it
    // without reading anything back. generate_series includes both ends, hence the - 1.
    std::string sql = "INSERT INTO hobby (id) SELECT md5('h' || i)::uuid FROM generate_series(0, " +
                      std::to_string(hobbies - 1) + ") i;";
    sql += "INSERT INTO hobby_translation (hobby_id, language_code, name, usage_count) VALUES ";
    // A comma goes before each row but the first, where h and l are both 0. The word pairs repeat
    // after 256 hobbies, but the number h * 5 + l keeps every name different: h = 17, l = 2 gives
    // "archery archery 87" in pt.
    for (int h = 0; h < hobbies; ++h)
      for (int l = 0; l < 5; ++l)
        sql += fmt::format("{}(md5('h{}')::uuid, '{}', '{} {} {}', 0)", h || l ? "," : "", h, languages[l],
                           words[h % 16], words[(h / 16) % 16], h * 5 + l);
    db.exec(sql);
  }
  nats_test::Runtime rt{4};
  auto pool = pg::Pool::create(rt.io().get_executor(), db.options());
  auto http = std::make_shared<httpclient::Client>(rt.io().get_executor());
  TogetherAIConfig together{"bench-key", std::string(standin) + "/together/v1", "m2-bert-80M-8k-retrieval", 60};
  auto embeddings = std::make_shared<const EmbeddingService>(http, together);
  BorderlineDuplicateConfig borderline{"bench-key", std::string(standin) + "/openai", "gpt-4o", std::nullopt, 60};
  AdvancedDuplicateDetectionTask task(pool, embeddings,
                                      std::make_shared<const BorderlineDuplicateValidationService>(http, borderline));
  HobbyTranslationRepository names(pool);
  // Starts the coroutine on the runtime's context and blocks until it ends; an exception from it
  // is thrown again by get(). Other threads must be running the context, or the wait would never
  // end.
  auto run = [&](auto awaitable) { return boost::asio::co_spawn(rt.io(), std::move(awaitable), boost::asio::use_future).get(); };

  // 1. Whole detections.
  (void)run(task.score_stored_names("Warm-up", "en"));
  // Set up after the warm-up call, whose time is thus left out of the average.
  Clock::duration total{};
  std::size_t scored = 0;
  for (int i = 0; i < runs; ++i) {
    // The number in the name gives each run a query text of its own. The clock runs until the
    // candidates are ordered, so total covers both steps.
    const auto start = Clock::now();
    auto candidates = run(task.score_stored_names(fmt::format("Kite flying {}", i), "en"));
    if (!candidates) {
      std::fprintf(stderr, "detection failed: %s\n", candidates.error().display().c_str());
      return 1;
    }
    // Taken before the next line moves the candidates away.
    scored = candidates->size();
    (void)order_duplicate_candidates(std::move(*candidates), "en");
    total += Clock::now() - start;
  }

  // The same work in pieces: the two loads, then the answers fetched once and our share timed on them.
  auto start = Clock::now();
  // Both loads run one after the other and are timed once, while the other figures are averages
  // over the runs.
  auto same = run(names.hobby_translation_list_by_language("en")).value();
  auto rest = run(names.hobby_translation_list_other_languages("en")).value();
  const auto loads = Clock::now() - start;
  // The query is chunk 0 and the stored names start at chunk 1; bodies keeps the same order, and
  // the code below relies on it.
  std::vector<std::vector<std::string>> chunks{{duplicate_query_text("Kite flying")}};
  // The two sets are never mixed in a chunk. With chunks of 100, 2,000 names in English and 8,000
  // in other languages give 20 + 80 chunks, or 101 requests with the query.
  for (const auto* set : {&same, &rest})
    for (std::size_t s = 0; s < set->size(); s += embedding_chunk_size) {
      auto& chunk = chunks.emplace_back();
      for (std::size_t i = s; i < std::min(set->size(), s + embedding_chunk_size); ++i) chunk.push_back((*set)[i].name);
    }
  std::vector<std::string> bodies;
  for (const auto& chunk : chunks) {
    httpclient::Request r;
    r.method = "POST";
    r.url = embeddings->endpoint();
    r.headers = {{"Authorization", "Bearer bench-key"}, {"Content-Type", "application/json"}};
    r.body = embedding_request_body(together.model, chunk);
    // Sent one at a time and outside our timing; only the bodies are kept, to be read again in
    // every run below.
    bodies.push_back(run(http->send(std::move(r))).value().body);
  }
  std::size_t answer_bytes = 0;
  for (const auto& b : bodies) answer_bytes += b.size();
  Clock::duration ours{};
  std::vector<Embedding> all;
  for (int i = 0; i < runs; ++i) {
    start = Clock::now();
    // The bodies are built again and dropped, only so that their cost counts in our share.
    for (const auto& chunk : chunks) (void)embedding_request_body(together.model, chunk);
    std::vector<Embedding> query = vectors_of(bodies[0]);
    std::vector<DuplicateCandidate> candidates;
    // Clearing keeps the capacity, so later runs do not grow the vector again. The last run's
    // vectors stay for the scan in part 2.
    all.clear();
    for (std::size_t b = 1; b < bodies.size(); ++b)
      for (auto& v : vectors_of(bodies[b])) all.push_back(std::move(v));
    for (std::size_t i = 0; i < all.size(); ++i) {
      // all follows the order of the chunks, first same and then rest: with 2,000 rows in same, i
      // = 2003 is rest[3]. This needs one vector per name, in the order the names were sent.
      const auto& row = i < same.size() ? same[i] : rest[i - same.size()];
      candidates.push_back({row.name, row.language_code, row.hobby_id, cosine_similarity(query[0], all[i]).value()});
    }
    (void)order_duplicate_candidates(std::move(candidates), "en");
    ours += Clock::now() - start;
  }
  const double per_hobby = ms(total) / runs;
  const double ours_ms = ms(ours) / runs;
  std::printf("duplicate detection over %zu stored names (%zu requests, %.1f MB of answers, vectors of %zu)\n", scored,
              chunks.size(), answer_bytes / 1e6, all.empty() ? 0 : all[0].size());
  // The last share is not measured but is what remains: of 100 ms with 10 for loads and 20 for our
  // code, 70 are left. As the parts come from separate runs, noise shifts this remainder.
  std::printf("  per new hobby %.1f ms: database loads %.1f ms (%.0f%%), our code %.1f ms (%.0f%%), "
              "HTTP and stand-in %.1f ms (%.0f%%)\n",
              per_hobby, ms(loads), 100 * ms(loads) / per_hobby, ours_ms, 100 * ours_ms / per_hobby,
              per_hobby - ms(loads) - ours_ms, 100 * (per_hobby - ms(loads) - ours_ms) / per_hobby);

  // 2. The cosine scan alone.
  const auto query = vectors_of(bodies[0])[0];
  constexpr int scans = 50;
  // Both scans add to this sum and it is printed at the end, so the compiler cannot drop the loops
  // as unused work.
  float sink = 0;
  start = Clock::now();
  for (int s = 0; s < scans; ++s)
    for (const auto& v : all) sink += cosine_similarity(query, v).value();
  // Divided by the number of comparisons: 50 scans of 10,000 vectors are 500,000, so 25 ms in all
  // would be 50 ns per vector.
  const double eigen_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (scans * all.size());
  start = Clock::now();
  for (int s = 0; s < scans; ++s)
    for (const auto& v : all) sink += cosine_in_index_order(query, v);
  const double plain_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (scans * all.size());
  // Found in a pass of its own, outside both timings. Float sums round differently when added in
  // another order, so a small difference is to be expected.
  float most = 0;
  for (const auto& v : all)
    most = std::max(most, std::abs(cosine_similarity(query, v).value() - cosine_in_index_order(query, v)));
  std::printf("cosine scan of %zu vectors: Eigen %.0f ns/vector, index-order loop %.0f ns/vector (%.2fx of Eigen), "
              "largest difference %.2g (checksum %.3f)\n",
              all.size(), eigen_ns, plain_ns, plain_ns / eigen_ns, most, sink);
  // Closed while the runtime still exists. The locals then go in reverse order of declaration, so
  // the runtime ends before the scratch database.
  pool->close();
  return 0;
}
