// Writes the differential test cases: generated tokenizer.json documents (Marian-shaped ones and
// variants exercising other components), texts to encode and id lists to decode.
// Deterministic: the same file comes out on every run.
// Usage: node make_cases.js <out-dir>
'use strict';

const fs = require('fs');
const path = require('path');
const corpus = require('./corpus.js');

function rngFrom(seed) {
  // mulberry32
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const pick = (rng, list) => list[Math.floor(rng() * list.length)];
const chars = (s) => Array.from(s);
const allSentences = Object.values(corpus.sentences).flat();
const META = '\u2581';

function shuffle(rng, list) {
  for (let i = list.length - 1; i > 0; i--) {
    const j = Math.floor(rng() * (i + 1));
    [list[i], list[j]] = [list[j], list[i]];
  }
  return list;
}

// Distinct scores with few decimals, so every JSON reader gets the same doubles and ties never
// decide a segmentation.
function distinctScores(rng, n, lo = 100000, hi = 1400000) {
  const used = new Set();
  const out = [];
  while (out.length < n) {
    const k = lo + Math.floor(rng() * (hi - lo));
    if (used.has(k)) continue;
    used.add(k);
    out.push(-k / 100000);
  }
  return out;
}

function buildPieces(rng, {lower = false, meta = true, skipChars = 0.07} = {}) {
  const set = new Set();
  const corpusChars = new Set();
  const texts = lower ? allSentences.flatMap((s) => [s, s.toLowerCase()]) : allSentences;
  const prefix = (s) => (meta ? META + s : s);
  for (const s of texts) {
    for (const w of s.split(/\s+/).filter(Boolean)) {
      const cs = chars(w);
      cs.forEach((c) => corpusChars.add(c));
      if (cs.length <= 8 && rng() < 0.6) set.add(prefix(w));
      if (rng() < 0.4) set.add(w);
      for (let n = 0; n < Math.min(6, cs.length); n++) {
        const len = 1 + Math.floor(rng() * 4);
        const st = Math.floor(rng() * cs.length);
        const sub = cs.slice(st, st + len).join('');
        set.add(st === 0 && rng() < 0.5 ? prefix(sub) : sub);
      }
    }
  }
  const extra = [...'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789', ...corpus.punctuation];
  for (const c of [...corpusChars, ...extra]) {
    if (rng() >= skipChars) set.add(c);
    if (rng() < 0.3) set.add(prefix(c));
  }
  if (meta) set.add(META);
  for (const s of ['</s>', '<unk>', '<pad>', '<s>', '<mask>']) set.delete(s);
  return shuffle(rng, [...set].sort());
}

const addedToken = (id, content, extra = {}) => Object.assign(
    {id, content, single_word: false, lstrip: false, rstrip: false, normalized: false, special: true}, extra);

const metaspace = (extra = {}) => Object.assign({type: 'Metaspace', replacement: META}, extra);

function template(single, specials) {
  const piece = (p) => (p === '$A' ? {Sequence: {id: 'A', type_id: 0}} : {SpecialToken: {id: p, type_id: 0}});
  const special_tokens = {};
  for (const [name, id] of Object.entries(specials)) special_tokens[name] = {id: name, ids: [id], tokens: [name]};
  return {
    type: 'TemplateProcessing',
    single: single.map(piece),
    pair: [...single, ...single.filter((p) => p !== '$A'), '$A'].map((p, i) => (p === '$A' && i > single.length
        ? {Sequence: {id: 'B', type_id: 1}} : piece(p))),
    special_tokens,
  };
}

// The layout of an opus-mt export: </s> 0, <unk> 1, the pieces (unk_id 2 is whichever piece
// stands there), <pad> last.
function marianDocument(rng, pieces, over = {}) {
  const scores = distinctScores(rng, pieces.length);
  const vocab = [['</s>', 0], ['<unk>', 0], ...pieces.map((p, i) => [p, scores[i]]), ['<pad>', 0]];
  const pad = vocab.length - 1;
  return Object.assign({
    version: '1.0',
    truncation: null,
    padding: null,
    added_tokens: [addedToken(0, '</s>'), addedToken(1, '<unk>'), addedToken(pad, '<pad>')],
    normalizer: null,
    pre_tokenizer: {type: 'Sequence', pretokenizers: [{type: 'WhitespaceSplit'}, metaspace({add_prefix_space: true})]},
    post_processor: template(['$A', '</s>'], {'</s>': 0}),
    decoder: metaspace({add_prefix_space: true}),
    model: {type: 'Unigram', unk_id: 2, vocab},
  }, over);
}

// ---- texts ----

function handTexts() {
  const t = ['', ' ', '  ', '\t', '\n', ' \n\t ', '\u3000', '\u00a0'];
  t.push(...allSentences);
  t.push('  Hello world', 'Hello world   ', '   Bonjour   le   monde   ', 'a\tb\nc\r\nd', 'Hello    world',
         '  今天天气很好  ', '\n\n안녕하세요\n\n', 'tab\there', 'line\u2028sep', 'mixed\u2003space\u3000here');
  t.push('我爱Paris和Москва', '東京 Tokyo 도쿄', 'Hello世界안녕', 'مرحبا hello', 'Привет, 世界!', 'café・カフェ・кафе',
         'I ❤️ NY 😀', '👨‍👩‍👧 family 👍🏽👍🏽', '🇫🇷🇯🇵', '😀😀😀', 'emoji😀inside', '😀 ');
  t.push('Cafe\u0301 noir', 'e\u0301e\u0301e\u0301', '\u0301start', 'x\u0301\u0302\u0323y', '\u1112\u1161\u11ab\u1100\u1161\u11a8',
         'Tiếng Việt có dấu', 'ｱ\u3099 か\u3099');
  t.push('𠀋𪚥 rare', '∮⚡♫', 'ǅungla Ǆ', '½ ™ € ¥', 'x\u0345y');
  t.push('Hello </s> world', '</s>', '<pad><unk></s>', 'a</s>b', '<unk>', '< /s>', '</s ', '</s></s>', ' </s> ',
         '<s>start', '<mask>', 'a <mask> b', 'a<mask>b', '<0x41>');
  t.push('HELLO WORLD', 'İstanbul İİ', 'ΣΑΣ ΟΔΟΣ', 'ＡＢＣ１２３', 'ﬁne ﬂow', 'Ｈｅｌｌｏ ｶﾀｶﾅ', '㍻ ㌔ ①②', 'Straße GROSS');
  t.push('2024年10月1日', '3.14159', '1,000,000', '١٢٣ ৩ 五', '...!!!', '—', '¿¡', '«Bonjour»', '(a)[b]{c}', '--a--b--',
         'a-b_c', "l'été", 'don’t', 'x++y', 'a.b.c');
  t.push('a\u200bb', '\ufeffBOM', 'soft\u00adhyphen', '\u00a0nbsp\u00a0', '中文\u3000日本語', 'a\u0000b', '\u0007bell',
         '\u001b[0m', '\u0085next', '\u2581', '\u2581\u2581 \u2581', 'a\u2581b', ' \u2581x');
  t.push(allSentences.slice(0, 6).join(' '), 'The quick brown fox '.repeat(30), 'a'.repeat(300), '中'.repeat(120),
         'abc '.repeat(50) + '😀');
  return t;
}

function randomTexts(rng, n, extraFragments = []) {
  const words = allSentences.flatMap((s) => s.split(/\s+/).filter(Boolean));
  const corpusChars = chars(allSentences.join(''));
  const out = [];
  for (let i = 0; i < n; i++) {
    const k = 1 + Math.floor(rng() * 6);
    const parts = [];
    for (let j = 0; j < k; j++) {
      const r = rng();
      let f;
      if (r < 0.25) f = pick(rng, allSentences);
      else if (r < 0.5) f = pick(rng, words);
      else if (r < 0.58) f = pick(rng, corpus.rare);
      else if (r < 0.65) f = pick(rng, corpus.combining);
      else if (r < 0.7) f = pick(rng, corpus.wide);
      else if (r < 0.78) f = pick(rng, corpus.punctuation);
      else if (r < 0.84) f = pick(rng, corpus.numbers);
      else if (r < 0.88) f = pick(rng, ['</s>', '<pad>', '<unk>', ...extraFragments]);
      else {
        const len = 1 + Math.floor(rng() * 5);
        f = Array.from({length: len}, () => pick(rng, corpusChars)).join('');
      }
      parts.push(f);
    }
    let text = parts.map((p, j) => (j === 0 ? p : pick(rng, corpus.spaces) + p)).join('');
    if (rng() < 0.1) text = text.toUpperCase();
    if (rng() < 0.15) text = pick(rng, corpus.spaces) + text;
    if (rng() < 0.15) text = text + pick(rng, corpus.spaces);
    out.push(text);
  }
  return out;
}

function decodeLists(rng, total) {
  const lists = [[], [0], [1], [2], [total - 1], [0, 0, 0], [2, 2, 2], [1, 2, 1], [total + 50], [4294967295],
                 [3, 4294967295, 4, total, 5]];
  for (let i = 0; i < 25; i++) {
    const len = 1 + Math.floor(rng() * 12);
    lists.push(Array.from({length: len}, () => Math.floor(rng() * total)));
  }
  return lists;
}

// ---- the documents ----

function build() {
  const rng = rngFrom(20240611);
  const hand = handTexts();
  const many = hand.concat(randomTexts(rng, 260));
  const some = hand.concat(randomTexts(rng, 60, ['<mask>', '<s>', 'New York', 'hello', 'ＡＢ']));
  const cases = [];
  const add = (name, doc, texts = some) => {
    const total = doc.model.vocab.length + 6;
    cases.push({name, document: doc, texts, decode_ids: decodeLists(rng, total)});
  };

  // 1. The opus-mt export as it is loaded after the repair of its normalizer.
  const marianPieces = buildPieces(rng);
  add('marian', marianDocument(rng, marianPieces), many);

  // 2. Same shape, other vocabulary: the piece at unk_id is the meta symbol itself, so a matched
  //    "▁" fuses with neighbouring unknowns; a duplicated piece; the prefix flag of newer files.
  {
    const pieces = buildPieces(rng, {skipChars: 0.15}).filter((p) => p !== META);
    pieces.unshift(META);
    pieces.splice(40, 0, pieces[10]);
    add('marian_meta_unk', marianDocument(rng, pieces, {
      pre_tokenizer: {type: 'Sequence', pretokenizers: [{type: 'WhitespaceSplit'},
                      metaspace({prepend_scheme: 'always', split: true})]},
      decoder: metaspace({prepend_scheme: 'always', split: true}),
    }), many);
  }

  // 3. SentencePiece-with-byte-fallback layout: <unk> 0, <s> 1, </s> 2, 256 byte pieces; the
  //    normalizer adds the prefix and replaces spaces; no pre-tokenizer.
  {
    const pieces = buildPieces(rng);
    const bytes = Array.from({length: 256}, (_, b) => `<0x${b.toString(16).toUpperCase().padStart(2, '0')}>`);
    const scores = distinctScores(rng, pieces.length);
    const vocab = [['<unk>', 0], ['<s>', 0], ['</s>', 0], ...bytes.map((b) => [b, 0]),
                   ...pieces.map((p, i) => [p, scores[i]])];
    add('byte_fallback', {
      version: '1.0', truncation: null, padding: null,
      added_tokens: [addedToken(0, '<unk>'), addedToken(1, '<s>'), addedToken(2, '</s>')],
      normalizer: {type: 'Sequence', normalizers: [{type: 'Prepend', prepend: META},
                   {type: 'Replace', pattern: {String: ' '}, content: META}]},
      pre_tokenizer: null,
      post_processor: template(['<s>', '$A'], {'<s>': 1}),
      decoder: {type: 'Sequence', decoders: [{type: 'Replace', pattern: {String: META}, content: ' '},
                {type: 'ByteFallback'}, {type: 'Fuse'}, {type: 'Strip', content: ' ', start: 1, stop: 0}]},
      model: {type: 'Unigram', unk_id: 0, vocab, byte_fallback: true},
    });
  }

  // 4. Normalizers in a chain, the "first" prepend scheme (leading spaces and text after an added
  //    token get no prefix), added tokens with stripping and single-word rules.
  {
    const doc = marianDocument(rng, buildPieces(rng, {lower: true}));
    const n = doc.model.vocab.length;
    doc.normalizer = {type: 'Sequence', normalizers: [{type: 'NFKC'}, {type: 'Lowercase'},
                      {type: 'Strip', strip_left: true, strip_right: false}]};
    doc.pre_tokenizer = {type: 'Sequence', pretokenizers: [{type: 'WhitespaceSplit'}, metaspace({prepend_scheme: 'first'})]};
    doc.decoder = metaspace({prepend_scheme: 'first'});
    doc.added_tokens.push(addedToken(n, '<mask>', {lstrip: true, rstrip: true}),
                          addedToken(n + 1, 'New York', {special: false, normalized: false, single_word: true}),
                          addedToken(n + 2, 'HELLO', {special: false, normalized: true}),
                          addedToken(n + 3, 'ＡＢ', {special: true, normalized: true}));
    add('normalized_first', doc);
  }

  // 5. Decomposition, accents removed, white space collapsed by a regex, recomposition.
  {
    const doc = marianDocument(rng, buildPieces(rng, {lower: true}));
    doc.normalizer = {type: 'Sequence', normalizers: [{type: 'NFD'}, {type: 'StripAccents'}, {type: 'Lowercase'},
                      {type: 'Replace', pattern: {Regex: '\\s+'}, content: ' '},
                      {type: 'Replace', pattern: {String: 'ss'}, content: 'ß'}, {type: 'NFC'},
                      {type: 'Strip', strip_left: true, strip_right: true}]};
    doc.pre_tokenizer = metaspace({prepend_scheme: 'always', split: false});
    doc.decoder = {type: 'Sequence', decoders: [metaspace({prepend_scheme: 'always'}),
                   {type: 'Replace', pattern: {Regex: '\\s{2,}'}, content: ' '}]};
    add('nfd_strip_accents', doc);
  }

  // 6. Compatibility forms and Metaspace without a prefix.
  {
    const doc = marianDocument(rng, buildPieces(rng));
    doc.normalizer = {type: 'NFKD'};
    doc.pre_tokenizer = {type: 'Sequence', pretokenizers: [{type: 'Whitespace'}, metaspace({prepend_scheme: 'never'})]};
    doc.decoder = metaspace({prepend_scheme: 'never'});
    add('nfkd_whitespace_never', doc);
  }

  // 7-11. Split patterns with every behaviour, punctuation and digits.
  const splitDoc = (pretokenizers, decoder = metaspace({add_prefix_space: true})) => {
    const doc = marianDocument(rng, buildPieces(rng));
    doc.pre_tokenizer = {type: 'Sequence', pretokenizers};
    doc.decoder = decoder;
    return doc;
  };
  add('split_isolated_digits', splitDoc([{type: 'Split', pattern: {Regex: '\\p{P}+'}, behavior: 'Isolated', invert: false},
                                         {type: 'Digits', individual_digits: true}, {type: 'WhitespaceSplit'}, metaspace()]));
  add('split_merged_previous', splitDoc([{type: 'Split', pattern: {Regex: '[,.!?，。]'}, behavior: 'MergedWithPrevious', invert: false},
                                         {type: 'Punctuation', behavior: 'Contiguous'}, metaspace({prepend_scheme: 'always'})]));
  add('split_merged_next', splitDoc([{type: 'Split', pattern: {String: ' '}, behavior: 'MergedWithNext', invert: false},
                                     {type: 'Digits', individual_digits: false}, metaspace({prepend_scheme: 'first', split: true})],
                                    metaspace({prepend_scheme: 'first'})));
  add('split_contiguous_invert', splitDoc([{type: 'Split', pattern: {Regex: '\\w+'}, behavior: 'Contiguous', invert: true},
                                           {type: 'Punctuation'}, metaspace({prepend_scheme: 'always', split: false})]));
  add('split_removed_empty_matches', splitDoc([{type: 'Split', pattern: {Regex: '\\s*'}, behavior: 'Removed', invert: false},
                                               {type: 'Split', pattern: {String: '--'}, behavior: 'Removed', invert: false},
                                               {type: 'CharDelimiterSplit', delimiter: '-'}, metaspace()]));

  // 12. BERT-style pre-tokenizer and post-processor, no decoder (pieces joined with spaces).
  {
    const doc = marianDocument(rng, buildPieces(rng));
    const n = doc.model.vocab.length;
    doc.pre_tokenizer = {type: 'Sequence', pretokenizers: [{type: 'BertPreTokenizer'}, metaspace()]};
    doc.added_tokens.push(addedToken(n, '<s>'), addedToken(n + 1, '<mask>', {lstrip: true}));
    doc.post_processor = {type: 'BertProcessing', sep: ['</s>', 0], cls: ['<s>', n]};
    doc.decoder = null;
    add('bert_no_decoder', doc);
  }

  // 13. RoBERTa-style processor in a sequence; non-special added tokens, one unknown to the
  //     vocabulary, normalized against a Replace normalizer.
  {
    const doc = marianDocument(rng, buildPieces(rng));
    const n = doc.model.vocab.length;
    doc.normalizer = {type: 'Replace', pattern: {Regex: '[0-9]'}, content: '#'};
    doc.added_tokens.push(addedToken(n, '<s>'), addedToken(n + 1, 'hello', {special: false, normalized: true}),
                          addedToken(n + 2, 'York', {special: false, normalized: false, rstrip: true}),
                          addedToken(n + 3, '42', {special: false, normalized: true}),
                          addedToken(n + 4, doc.model.vocab[5][0], {special: false, normalized: false}),
                          addedToken(n + 5, 'New', {special: false, normalized: false}),
                          addedToken(n + 6, 'New York', {special: false, normalized: false}),
                          addedToken(n + 7, 'hello', {special: true, normalized: true}));
    doc.post_processor = {type: 'Sequence', processors: [
      {type: 'RobertaProcessing', sep: ['</s>', 0], cls: ['<s>', n], trim_offsets: true, add_prefix_space: true}]};
    add('roberta_added_tokens', doc);
  }

  // 14. No unknown id: texts with unknown characters fail to encode.
  {
    const doc = marianDocument(rng, buildPieces(rng, {skipChars: 0.02}));
    doc.model.unk_id = null;
    doc.post_processor = null;
    add('no_unk_id', doc);
  }

  // 15. Corner cases of the model on a hand-made vocabulary: the piece at unk_id is the meta
  //     symbol, so runs of it fuse and are looked up again ("▁▁" has its own id); unknown
  //     characters fall back to byte pieces where all of their bytes have one.
  {
    const vocab = [['</s>', 0], ['<unk>', 0], [META, -1], [META + META, -5], [META + META + META, -9.5], ['a', -2],
                   [META + 'a', -2.5], ['b', -3], ['ab', -7], ['xy', -4], ['<0x78>', -6], ['<0xC3>', -6.5],
                   ['<0xA9>', -6.25], ['b', -3.5], [META + 'b', -8], ['<pad>', 0]];
    const texts = [' a', '  a', '   a', '    a', 'a  b', 'x', 'ax', 'xy', 'xxy', 'yx', '\u2581\u2581', 'a😀b', 'é', 'aéb',
                   'e\u0301', 'ab ab', 'b', ' b ', 'a\tb', 'zzz', 'xé', '  ', ''];
    const doc = (byteFallback) => ({
      version: '1.0', truncation: null, padding: null,
      added_tokens: [addedToken(0, '</s>'), addedToken(1, '<unk>'), addedToken(15, '<pad>')],
      normalizer: null,
      pre_tokenizer: metaspace({prepend_scheme: 'always', split: false}),
      post_processor: template(['$A', '</s>'], {'</s>': 0}),
      decoder: {type: 'Sequence', decoders: [{type: 'ByteFallback'}, metaspace({prepend_scheme: 'always'})]},
      model: {type: 'Unigram', unk_id: 2, vocab, byte_fallback: byteFallback},
    });
    add('model_corners', doc(false), texts.concat(hand.slice(0, 40)));
    add('model_corners_bytes', doc(true), texts.concat(hand.slice(0, 40)));
  }

  // 16. Documents the reference refuses.
  const bad = (name, mutate) => {
    const doc = marianDocument(rngFrom(7), buildPieces(rngFrom(7)).slice(0, 50));
    mutate(doc);
    cases.push({name, document: doc, texts: ['a'], decode_ids: []});
  };
  bad('bad_prefix_flag', (d) => { d.pre_tokenizer = metaspace({add_prefix_space: false}); });
  bad('bad_version', (d) => { d.version = '2.0'; });
  bad('bad_no_model', (d) => { delete d.model; });
  bad('bad_unk_id', (d) => { d.model.unk_id = d.model.vocab.length; });
  bad('bad_regex', (d) => { d.pre_tokenizer = {type: 'Split', pattern: {Regex: '(unclosed'}, behavior: 'Removed', invert: false}; });
  return cases;
}

function main() {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node make_cases.js <out-dir>');
    process.exit(2);
  }
  fs.mkdirSync(out, {recursive: true});
  const cases = build();
  fs.writeFileSync(path.join(out, 'cases.json'), JSON.stringify({cases}));
  const texts = cases.reduce((n, c) => n + c.texts.length, 0);
  console.log(`wrote ${cases.length} tokenizers, ${texts} texts to ${path.join(out, 'cases.json')}`);
}

main();
