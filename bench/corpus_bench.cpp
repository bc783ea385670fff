// Corpus-building throughput on real text: MB of input per second through
// the tokeniser alone, load_from_strings and load_text_file.
//
// Inputs: the top-level .py files of the Python standard library (one
// document per file, or one per line) and the files under
// /usr/share/common-licenses (one document per line).  They are read once,
// outside the timed loops; a benchmark whose input is missing is skipped.
//
//   cmake -S . -B build/bench -G Ninja -DKORRIN_BUILD_BENCH=ON -DKORRIN_BUILD_MODULE=OFF
//   cmake --build build/bench --target corpus_bench && build/bench/corpus_bench
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "corpus/corpus.h"
#include "corpus/pipeline.h"
#include "corpus/text_file.h"
#include "corpus/tokenizer.h"

namespace korrin {
namespace {

constexpr const char* kStdlibDir = "/root/.pyenv/versions/3.11.7/lib/python3.11";
constexpr const char* kLicenseDir = "/usr/share/common-licenses";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The regular files of dir whose names end in suffix, sorted by name.
std::vector<std::string> files_in(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> paths;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name[0] == '.' || name.size() < suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      if (entry->d_type == DT_REG) paths.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> split_lines(const std::vector<std::string>& texts) {
  std::vector<std::string> lines;
  for (const std::string& text : texts) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// Each input is built on first use and kept for the whole run.
const std::vector<std::string>& stdlib_files() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const std::string& path : files_in(kStdlibDir, ".py")) out.push_back(read_file(path));
    return out;
  }();
  return texts;
}

const std::vector<std::string>& stdlib_lines() {
  static const std::vector<std::string> lines = split_lines(stdlib_files());
  return lines;
}

const std::vector<std::string>& license_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> texts;
    for (const std::string& path : files_in(kLicenseDir, "")) texts.push_back(read_file(path));
    return split_lines(texts);
  }();
  return lines;
}

int64_t total_bytes(const std::vector<std::string>& texts) {
  int64_t bytes = 0;
  for (const std::string& text : texts) bytes += static_cast<int64_t>(text.size());
  return bytes;
}

void run_load_from_strings(benchmark::State& state, const std::vector<std::string>& texts) {
  if (texts.empty()) {
    state.SkipWithError("input text not found");
    return;
  }
  std::vector<std::string> names;
  std::vector<RawDocument> docs;
  for (size_t i = 0; i < texts.size(); ++i) names.push_back("doc_" + std::to_string(i));
  for (size_t i = 0; i < texts.size(); ++i) docs.push_back({names[i], "", texts[i]});
  const LoadOptions options;
  size_t tokens = 0;
  for (auto _ : state) {
    Result<Corpus> corpus = load_from_strings(docs, options);
    tokens = corpus->total_tokens();
    benchmark::DoNotOptimize(corpus);
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(texts));
  state.counters["docs"] = static_cast<double>(texts.size());
  state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_LoadFromStrings_StdlibFiles(benchmark::State& state) {
  run_load_from_strings(state, stdlib_files());
}
void BM_LoadFromStrings_StdlibLines(benchmark::State& state) {
  run_load_from_strings(state, stdlib_lines());
}
void BM_LoadFromStrings_LicenseLines(benchmark::State& state) {
  run_load_from_strings(state, license_lines());
}

// Tokenising only: RE2 matching plus lower-casing, no vocabulary.
void BM_Tokenize_StdlibFiles(benchmark::State& state) {
  const std::vector<std::string>& texts = stdlib_files();
  if (texts.empty()) {
    state.SkipWithError("input text not found");
    return;
  }
  Result<Tokenizer> tokenizer = Tokenizer::compile(kDefaultTokenRegex);
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const std::string& text : texts) {
      tokenizer->for_each_token(text, [&tokens](std::string_view) { ++tokens; });
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(texts));
}

// The text loader on the standard library written out as one file, one
// document per line; the file is written once, before timing.
void BM_LoadTextFile_StdlibLines(benchmark::State& state) {
  const std::vector<std::string>& lines = stdlib_lines();
  if (lines.empty()) {
    state.SkipWithError("input text not found");
    return;
  }
  char path[] = "/tmp/korrin_corpus_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("cannot create a temporary file");
    return;
  }
  close(fd);
  int64_t bytes = 0;
  {
    std::ofstream out(path, std::ios::binary);
    for (const std::string& line : lines) {
      out << line << '\n';
      bytes += static_cast<int64_t>(line.size()) + 1;
    }
  }
  const LoadOptions options;
  for (auto _ : state) {
    Result<Corpus> corpus = load_text_file(path, options);
    benchmark::DoNotOptimize(corpus);
  }
  unlink(path);
  state.SetBytesProcessed(state.iterations() * bytes);
}

BENCHMARK(BM_Tokenize_StdlibFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFromStrings_StdlibFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFromStrings_StdlibLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFromStrings_LicenseLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTextFile_StdlibLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korrin

BENCHMARK_MAIN();
