// Load, encode and decode times of a Marian-shaped tokenizer with a vocabulary of the size of the
// opus-mt exports (65,000 pieces), on sentences of the length the recogniser produces.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <unordered_set>

#include "tokenizer/tokenizer.h"

namespace {

using json = nlohmann::json;

// The three-byte marker the Metaspace steps use as replacement, also put in front of pieces that
// start a word.
const char* const META = "\xE2\x96\x81";

const std::vector<std::string>& sentences() {
  // Built once on first call and shared by the vocabulary builder and the encode and decode
  // benchmarks.
  static const std::vector<std::string> s = {
      "The quick brown fox jumps over the lazy dog, and then it runs back home again.",
      "Machine translation works offline on this computer without any network access.",
      "今天天气很好，我们下午去公园散步，然后在湖边的咖啡馆喝一杯茶。",
      "東京駅で友達に会って、一緒に新しいレストランで昼ご飯を食べました。",
      "안녕하세요, 오늘 회의는 오후 세 시에 시작합니다. 늦지 마세요.",
      "Le café est très chaud aujourd'hui, mais nous allons quand même au marché.",
      "Сегодня очень холодно на улице, поэтому мы остаёмся дома и читаем книги.",
      "الترجمة الآلية مفيدة جدا عندما نسافر إلى بلد جديد ولا نعرف لغته.",
  };
  return s;
}

// Pieces drawn from the characters of the sentences (and their words), up to 65,000 in all.
std::string marian_document() {
  // The seed is fixed, so the vocabulary, its scores and the timings are the same on every run.
  std::mt19937 rng(42);
  std::vector<std::string> chars;
  std::vector<std::string> words;
  for (const std::string& s : sentences()) {
    std::string word;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t n = 1;
      // Splits by UTF-8 lead byte: 0xF0 and up starts a 4-byte character, 0xE0 a 3-byte one, 0xC0
      // a 2-byte one, and anything else takes 1. For instance, "é" leads with 0xC3 and takes 2
      // bytes.
      const auto b = static_cast<unsigned char>(s[i]);
      if (b >= 0xF0)
        n = 4;
      else if (b >= 0xE0)
        n = 3;
      else if (b >= 0xC0)
        n = 2;
      const std::string c = s.substr(i, n);
      chars.push_back(c);
      // Words break only on the ASCII space, so a sentence written without spaces becomes one long
      // word, punctuation included.
      if (c == " ") {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
      i += n;
    }
    if (!word.empty()) words.push_back(word);
  }
  std::vector<std::string> pieces;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& p) {
    // seen drops duplicates and empty pieces are ignored, so the space, mapped to an empty string
    // below, never enters the vocabulary.
    if (!p.empty() && seen.insert(p).second) pieces.push_back(p);
  };
  add(META);
  for (const auto& c : chars) add(c == " " ? std::string() : c);
  for (const auto& w : words) add(META + w);
  // Every substring of up to six characters of the words, then random strings of their
  // characters (most of which never occur in the text, as in a real vocabulary).
  for (const auto& w : words) {
    std::vector<std::string> cs;
    for (std::size_t i = 0; i < w.size();) {
      const auto b = static_cast<unsigned char>(w[i]);
      const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      cs.push_back(w.substr(i, n));
      i += n;
    }
    // For the word "quick" this adds q, qu, up to quick, with their META forms, then u, ui and so
    // on without META, since only substrings from the word's start get the marker.
    for (std::size_t a = 0; a < cs.size(); ++a) {
      std::string p;
      for (std::size_t b = a; b < cs.size() && b < a + 6; ++b) {
        p += cs[b];
        add(p);
        if (a == 0) add(META + p);
      }
    }
  }
  std::vector<std::string> pool;
  for (const auto& c : chars) {
    // The pool keeps repeated characters, so common ones are drawn more often. It is never empty,
    // because the sentences are fixed and non-empty.
    if (c != " ") pool.push_back(c);
  }
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<int> len(2, 5);
  std::bernoulli_distribution prefix(0.4);
  // 64,997 pieces plus </s>, <unk> and <pad> make 65,000 entries. Random strings of 2 to 5
  // characters, 40 percent with the marker, are drawn until add has accepted enough distinct ones.
  while (pieces.size() < 64997) {
    std::string p = prefix(rng) ? META : "";
    const int n = len(rng);
    for (int k = 0; k < n; ++k) p += pool[pick(rng)];
    add(p);
  }
  std::uniform_real_distribution<double> score(-14.0, -1.0);
  // Ids follow vocabulary order: </s> is 0, <unk> is 1, the pieces start at 2, and <pad> comes
  // last at vocab.size() - 1, which the added-token entries below repeat.
  json vocab = json::array({json::array({"</s>", 0.0}), json::array({"<unk>", 0.0})});
  for (const auto& p : pieces) vocab.push_back(json::array({p, score(rng)}));
  vocab.push_back(json::array({"<pad>", 0.0}));
  const auto special = [](std::size_t id, const char* content) {
    return json{{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
                {"rstrip", false}, {"normalized", false}, {"special", true}};
  };
  // The same Metaspace object serves as the second pre-tokenizer step, after the whitespace split,
  // and as the decoder.
  const json metaspace = {{"type", "Metaspace"}, {"replacement", META}, {"add_prefix_space", true}};
  const json doc = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       json::array({special(0, "</s>"), special(1, "<unk>"), special(vocab.size() - 1, "<pad>")})},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers", json::array({{{"type", "WhitespaceSplit"}}, metaspace})}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", json::array({{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}})},
        {"pair", json::array()},
        {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {0}}, {"tokens", {"</s>"}}}}}}}},
      {"decoder", metaspace},
      {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}}},
  };
  return doc.dump();
}

const std::string& document() {
  // Serialized once on first use. BM_Load parses this same string on every iteration.
  static const std::string d = marian_document();
  return d;
}

const velamor::Tokenizer& tokenizer() {
  // The shared tokenizer is built once, outside any timed loop, so the encode and decode times
  // leave loading out.
  static const velamor::Tokenizer t = std::move(velamor::Tokenizer::from_json(document())).value();
  return t;
}

void BM_Load(benchmark::State& state) {
  for (auto _ : state) {
    auto t = velamor::Tokenizer::from_json(document());
    benchmark::DoNotOptimize(t);
  }
  state.counters["document_MB"] = static_cast<double>(document().size()) / 1e6;
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const auto& t = tokenizer();
  // Bytes and sentences are counted over all iterations. The rate counter divides the sentence
  // count by elapsed time, and the byte total gives throughput.
  std::size_t bytes = 0, sentences_done = 0;
  for (auto _ : state) {
    for (const auto& s : sentences()) {
      auto ids = t.encode(s, true);
      benchmark::DoNotOptimize(ids);
      bytes += s.size();
      ++sentences_done;
    }
  }
  state.counters["sentences/s"] =
      benchmark::Counter(static_cast<double>(sentences_done), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);

void BM_Decode(benchmark::State& state) {
  const auto& t = tokenizer();
  std::vector<std::vector<std::uint32_t>> encoded;
  // Every sentence is encoded once before the loop, so only decoding is timed.
  for (const auto& s : sentences()) encoded.push_back(t.encode(s, true).value());
  std::size_t done = 0;
  for (auto _ : state) {
    for (const auto& ids : encoded) {
      auto text = t.decode(ids, true);
      benchmark::DoNotOptimize(text);
      ++done;
    }
  }
  state.counters["sentences/s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
