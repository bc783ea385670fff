// The sweep benchmarks' synthetic corpus, drawn from the LDA generative
// process, or a corpus file in its place (bench_corpus below).  Header-only;
// used by sampler_bench, parallel_bench and blocked_scaling_bench so that
// they measure the same documents.
//
// V = 30000 word types ranked by a discrete Zipf law (exponent 1.07), 50
// generating topics, each a random permutation of the ranks; 8000 documents
// of 50 to 500 tokens, each with topic proportions drawn from Dirichlet(0.1).
// A token takes a topic from its document's proportions and a rank from the
// Zipf law; with probability 0.7 the word is that rank under the topic's
// permutation, else the rank itself (words shared by every topic).  About
// 2.2 M tokens; one fixed random source, so the corpus is the same on every
// run and machine.
#ifndef KORRIN_BENCH_LDA_CORPUS_H_
#define KORRIN_BENCH_LDA_CORPUS_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "corpus/corpus.h"
#include "corpus/corpus_file.h"
#include "model/random.h"
#include "zipf.h"

namespace korrin::bench {

inline double standard_normal(RandomSource& random) {
  double u1;
  do u1 = random.uniform_unit(); while (u1 == 0.0);
  const double u2 = random.uniform_unit();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

// Marsaglia and Tsang's gamma sampler, boosted for shape < 1.
inline double gamma_variate(RandomSource& random, double shape) {
  if (shape < 1.0) {
    double u;
    do u = random.uniform_unit(); while (u == 0.0);
    return gamma_variate(random, shape + 1.0) * std::pow(u, 1.0 / shape);
  }
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x, v;
    do {
      x = standard_normal(random);
      v = 1.0 + c * x;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = random.uniform_unit();
    if (u > 0.0 && std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return d * v;
  }
}

// An index drawn from the weights whose running sums are cdf.
inline uint64_t draw_from(const std::vector<double>& cdf, RandomSource& random) {
  const double u = random.uniform_unit() * cdf.back();
  return std::min<uint64_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin(),
                            cdf.size() - 1);
}

inline Corpus make_lda_corpus() {
  constexpr uint64_t kVocabulary = 30000;
  constexpr uint64_t kDocuments = 8000;
  constexpr uint64_t kGeneratingTopics = 50;
  constexpr double kZipfExponent = 1.07;
  RandomSource random(20240601);
  const ZipfRanks zipf = ZipfRanks::discrete(kVocabulary, kZipfExponent);
  std::vector<std::vector<WordId>> permutation(kGeneratingTopics);
  for (auto& perm : permutation) {
    perm.resize(kVocabulary);
    std::iota(perm.begin(), perm.end(), 0);
    for (uint64_t i = kVocabulary - 1; i > 0; --i) {
      std::swap(perm[i], perm[random.uniform_below(i + 1)]);
    }
  }
  Corpus corpus;
  corpus.documents.resize(kDocuments);
  std::vector<double> theta(kGeneratingTopics);
  for (auto& doc : corpus.documents) {
    double total = 0.0;
    for (double& t : theta) total += (t = gamma_variate(random, 0.1));
    std::vector<double> cdf(kGeneratingTopics);
    double acc = 0.0;
    for (uint64_t k = 0; k < kGeneratingTopics; ++k) cdf[k] = (acc += theta[k] / total);
    const uint64_t length = 50 + random.uniform_below(451);
    for (uint64_t i = 0; i < length; ++i) {
      const uint64_t topic = draw_from(cdf, random);
      const uint64_t rank = zipf(random.uniform_unit());
      doc.push_back(random.uniform_unit() < 0.3 ? static_cast<WordId>(rank)
                                                : permutation[topic][rank]);
    }
  }
  for (uint64_t w = 0; w < kVocabulary; ++w) corpus.vocabulary.push_back("w" + std::to_string(w));
  return corpus;
}

// The corpus of a sweep benchmark: the binary corpus file named by the
// environment variable KORRIN_BENCH_CORPUS (Corpus.save's format), else the
// synthetic one above.  Exits with status 2 if the file cannot be read.
inline Corpus bench_corpus() {
  const char* path = std::getenv("KORRIN_BENCH_CORPUS");
  if (path == nullptr || *path == '\0') return make_lda_corpus();
  Result<Corpus> loaded = load_corpus(path);
  if (!loaded.ok()) {
    std::fprintf(stderr, "KORRIN_BENCH_CORPUS=%s: %s\n", path, loaded.error().message.c_str());
    std::exit(2);
  }
  return std::move(loaded).value();
}

}  // namespace korrin::bench

#endif  // KORRIN_BENCH_LDA_CORPUS_H_
