// FittedModel: the record a training run produces and every later use of a
// model reads (inference, top words, log-likelihood, the Python TopicModel).
// Built whole by train() and never changed afterwards.
//
// Covered by tests/cpp/train_test.cpp.
#ifndef KORRIN_ENGINE_FITTED_MODEL_H_
#define KORRIN_ENGINE_FITTED_MODEL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "model/topic_model.h"

namespace korrin {

// What training produces.  The sampler state after the last sweep (with the
// last re-estimated hyperparameters), copies of the corpus's vocabulary,
// names and labels, and the two averaged probability matrices, both flat and
// row-major: word_topic[w * K + k] (V rows of K) and doc_topic[d * K + k]
// (D rows of K), K = state.num_topics.
//
// A model loaded from a compact model file (engine/model_file.h) has no
// training state: the sampler's packed counts, word offsets, assignments and
// document offsets are empty, while a trained or fully loaded one always has
// V + 1 word offsets and D + 1 document offsets.
struct FittedModel {
  model::TopicModel state;
  std::vector<std::string> vocabulary;
  std::vector<std::string> doc_names;
  std::vector<std::string> doc_labels;
  std::vector<double> word_topic;
  std::vector<double> doc_topic;

  // The number of rows of doc_topic.
  size_t num_docs() const {
    return state.num_topics == 0 ? 0 : doc_topic.size() / state.num_topics;
  }

  // True when the training state is absent (loaded from a compact file).
  bool compact() const { return state.word_offsets.empty() || state.doc_offsets.empty(); }
};

}  // namespace korrin

#endif  // KORRIN_ENGINE_FITTED_MODEL_H_
