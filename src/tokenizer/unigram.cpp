/*
 * Unigram segmentation over a scored vocabulary, where the row index is the id. create sorts the
 * ids by piece into by_piece_, used by token_to_id for exact lookup, and builds a byte trie from
 * the same sorted order for prefix search. tokenize runs a best-path search over byte offsets:
 * from each character start, for_each_prefix offers every vocabulary piece that begins there. A
 * character that no single piece covers gets an unknown node scored below every piece. A backward
 * walk then joins runs of unknown-id nodes and resolves each run by lookup, by byte fallback or to
 * the unknown id.
 */
#include "tokenizer/unigram.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "tokenizer/unicode.h"

namespace velamor::tokenizer {

namespace {

// Lowest score minus this is the score of an unknown character.
constexpr double UNKNOWN_PENALTY = 10.0;

}  // namespace

Result<Unigram> Unigram::create(std::vector<std::pair<std::string, double>> vocab,
                                std::optional<std::size_t> unk_id, bool byte_fallback) {
  if (unk_id) {
    if (vocab.empty()) return Err{"Unigram vocabulary is empty"};
    if (*unk_id >= vocab.size()) {
      return Err{"Unigram unk_id " + std::to_string(*unk_id) + " is outside the vocabulary of " +
                 std::to_string(vocab.size()) + " pieces"};
    }
  }
  // Ids are stored as uint32_t in the trie and in the output, so every row index must fit in that
  // type.
  if (vocab.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Err{"Unigram vocabulary is too large"};
  }
  Unigram m;
  m.unk_id_ = unk_id;
  m.byte_fallback_ = byte_fallback;
  m.min_score_ = std::numeric_limits<double>::infinity();
  for (const auto& row : vocab) {
    if (row.second < m.min_score_) m.min_score_ = row.second;
  }
  m.vocab_ = std::move(vocab);
  const auto& rows = m.vocab_;

  // Sort ids by piece; for a duplicated piece keep the last row, as the reference's map does.
  std::vector<std::uint32_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  // Ties between equal pieces are broken by id, so duplicates end up next to each other in
  // ascending id order. The skip below then keeps the last one: if "a" is at ids 3 and 7, only 7
  // is indexed.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = rows[a].first.compare(rows[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  m.by_piece_.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && rows[order[i]].first == rows[order[i + 1]].first) continue;
    m.by_piece_.push_back(order[i]);
  }

  // The trie, built breadth-first from the sorted pieces: the children of a node are the groups
  // of pieces that share its prefix and the next byte.
  struct Pending {
    std::uint32_t node;
    std::size_t lo, hi, depth;
  };
  const auto& keys = m.by_piece_;
  std::vector<Pending> queue;
  std::size_t lo = 0;
  while (lo < keys.size() && rows[keys[lo]].first.empty()) ++lo;  // never matched
  m.nodes_.emplace_back();
  queue.push_back({0, lo, keys.size(), 0});
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const Pending p = queue[q];
    std::size_t i = p.lo;
    // The keys in [lo, hi) share their first `depth` bytes. Because of the sort and the removal of
    // duplicates, at most one of them has exactly that length, and it comes first.
    if (i < p.hi && rows[keys[i]].first.size() == p.depth) {
      m.nodes_[p.node].id = keys[i];
      ++i;
    }
    m.nodes_[p.node].first_edge = static_cast<std::uint32_t>(m.edge_labels_.size());
    while (i < p.hi) {
      // Every remaining key is longer than `depth`, so indexing at `depth` stays in bounds.
      // std::string orders bytes as unsigned char, so the labels come out ascending, which the
      // lower_bound in for_each_prefix relies on.
      const auto label = static_cast<unsigned char>(rows[keys[i]].first[p.depth]);
      std::size_t j = i + 1;
      while (j < p.hi && static_cast<unsigned char>(rows[keys[j]].first[p.depth]) == label) ++j;
      // All the edges of one node are appended in this inner loop before the queue moves on, so
      // they fill one contiguous run starting at first_edge.
      const auto child = static_cast<std::uint32_t>(m.nodes_.size());
      m.nodes_.emplace_back();
      m.edge_labels_.push_back(label);
      m.edge_targets_.push_back(child);
      queue.push_back({child, i, j, p.depth + 1});
      i = j;
    }
    m.nodes_[p.node].edge_count =
        static_cast<std::uint32_t>(m.edge_labels_.size()) - m.nodes_[p.node].first_edge;
  }
  return m;
}

template <class Fn>
void Unigram::for_each_prefix(std::string_view text, std::size_t start, Fn&& fn) const {
  std::uint32_t node = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const TrieNode& tn = nodes_[node];
    const auto* begin = edge_labels_.data() + tn.first_edge;
    const auto* end = begin + tn.edge_count;
    const auto b = static_cast<unsigned char>(text[i]);
    const auto* it = std::lower_bound(begin, end, b);
    if (it == end || *it != b) return;
    node = edge_targets_[tn.first_edge + static_cast<std::uint32_t>(it - begin)];
    if (nodes_[node].id >= 0) fn(i + 1, static_cast<std::uint32_t>(nodes_[node].id));
  }
}

Result<> Unigram::tokenize(std::string_view text, std::vector<std::uint32_t>& out) const {
  if (text.empty()) return success();
  struct Node {
    std::size_t id = 0;
    double score = 0;
    std::size_t starts_at = 0;
    bool set = false;
    bool unknown = false;  // an unknown character rather than a piece
  };
  const std::size_t size = text.size();
  // For example, a lowest piece score of -12.5 gives an unknown score of -22.5, so an unknown node
  // wins only where no path of pieces reaches that offset.
  const double unk_score = min_score_ - UNKNOWN_PENALTY;
  // best[i] is the best path found so far that ends at byte i. Its start is best[0] with score 0.
  // Each character end gets an entry, either from a one-character piece or from an unknown node,
  // so every start visited below has a score.
  std::vector<Node> best(size + 1);
  for (std::size_t start = 0; start < size;) {
    const double here = best[start].score;
    std::size_t after = start;
    next_utf8_char(text, after);
    const std::size_t char_len = after - start;
    bool has_single_node = false;
    for_each_prefix(text, start, [&](std::size_t end, std::uint32_t id) {
      Node& target = best[end];
      const double candidate = vocab_[id].second + here;
      // Only a strictly better path replaces the one found first.
      if (!target.set || candidate > target.score) target = {id, candidate, start, true, false};
      if (end - start == char_len) has_single_node = true;
    });
    if (!has_single_node) {
      Node& target = best[after];
      const double candidate = unk_score + here;
      if (!target.set || candidate > target.score) {
        // Without an unknown id the reference fails exactly when it would record this node.
        if (!unk_id_) return Err{"Encountered an unknown token but `unk_id` is missing"};
        target = {*unk_id_, candidate, start, true, true};
      }
    }
    // Paths start only at character boundaries, because `start` advances one UTF-8 character at a
    // time.
    start = after;
  }

  // Walk back, fusing consecutive nodes that carry the unknown id into one piece; a fused piece is
  // looked up again by its text.
  struct Piece {
    std::size_t start, end;
    bool lookup;
  };
  std::vector<Piece> pieces;
  std::size_t fused_start = 0, fused_end = 0;
  bool fusing = false;
  for (std::size_t end = size; end > 0;) {
    const Node& node = best[end];
    // Every node carrying the unknown id joins the run, whether it is an unknown character or a
    // vocabulary match of the unknown piece itself.
    if (unk_id_ && node.id == *unk_id_) {
      if (!fusing) fused_end = end;
      fused_start = node.starts_at;
      fusing = true;
    } else {
      if (fusing) pieces.push_back({fused_start, fused_end, true});
      fusing = false;
      pieces.push_back({node.starts_at, end, node.unknown});
    }
    end = node.starts_at;
  }
  if (fusing) pieces.push_back({fused_start, fused_end, true});

  // The pieces were collected from the end of the text, so they are read in reverse to restore
  // text order.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!it->lookup) {
      out.push_back(static_cast<std::uint32_t>(best[it->end].id));
      continue;
    }
    const std::string_view piece = text.substr(it->start, it->end - it->start);
    if (auto id = token_to_id(piece)) {
      out.push_back(*id);
      continue;
    }
    // All or nothing: each byte of the run must have a "<0xHH>" piece, for example 0xD0 needs
    // "<0xD0>". If any byte lacks one, the whole run becomes the unknown id.
    if (byte_fallback_) {
      std::vector<std::uint32_t> bytes;
      bool all = true;
      for (unsigned char b : piece) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        auto id = token_to_id(name);
        if (!id) {
          all = false;
          break;
        }
        bytes.push_back(*id);
      }
      if (all) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    if (!unk_id_) return Err{"Encountered an unknown token but `unk_id` is missing"};
    out.push_back(static_cast<std::uint32_t>(*unk_id_));
  }
  return success();
}

std::optional<std::uint32_t> Unigram::token_to_id(std::string_view piece) const {
  // Binary search over ids ordered by piece. A duplicated piece resolves to the id that create
  // kept, which is the last row.
  auto it =
      std::lower_bound(by_piece_.begin(), by_piece_.end(), piece,
                       [&](std::uint32_t id, std::string_view p) { return vocab_[id].first < p; });
  if (it == by_piece_.end() || vocab_[*it].first != piece) return std::nullopt;
  return *it;
}

const std::string* Unigram::id_to_token(std::uint32_t id) const {
  if (id >= vocab_.size()) return nullptr;
  // Returns a pointer into the vocabulary that stays valid while this Unigram lives. The id of a
  // dropped duplicate still returns its text, although token_to_id of that text gives another id.
  return &vocab_[id].first;
}

}  // namespace velamor::tokenizer
