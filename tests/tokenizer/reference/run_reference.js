// Runs the reference tokenizer library (npm tokenizers, the Rust library's Node binding) over
// the cases of make_cases.js and writes what it produces, for the C++ test to compare against.
// Usage: node run_reference.js <node_modules dir> <dir holding cases.json>
'use strict';

const fs = require('fs');
const path = require('path');

async function main() {
  const [modules, dir] = process.argv.slice(2);
  if (!modules || !dir) {
    console.error('usage: node run_reference.js <node_modules dir> <cases dir>');
    process.exit(2);
  }
  const {Tokenizer} = require(path.join(modules, 'tokenizers'));
  const version = JSON.parse(fs.readFileSync(path.join(modules, 'tokenizers', 'package.json'), 'utf8')).version;
  const {cases} = JSON.parse(fs.readFileSync(path.join(dir, 'cases.json'), 'utf8'));
  const results = [];
  const attempt = async (fn) => {
    try {
      return {value: await fn()};
    } catch (e) {
      return {error: String(e && e.message ? e.message : e)};
    }
  };
  for (const c of cases) {
    const document = JSON.stringify(c.document);
    const result = {name: c.name, document, load_error: null, encodings: [], decodings: []};
    results.push(result);
    let tokenizer;
    try {
      tokenizer = Tokenizer.fromString(document);
    } catch (e) {
      result.load_error = String(e && e.message ? e.message : e);
      continue;
    }
    for (const text of c.texts) {
      const entry = {text};
      const withSpecial = await attempt(async () => (await tokenizer.encode(text)).getIds());
      const plain = await attempt(async () => (await tokenizer.encode(text, null, {addSpecialTokens: false})).getIds());
      if (withSpecial.error !== undefined || plain.error !== undefined) {
        entry.error = withSpecial.error || plain.error;
      } else {
        entry.ids = withSpecial.value;
        entry.ids_plain = plain.value;
        entry.decoded_skip = await tokenizer.decode(entry.ids, true);
        entry.decoded_keep = await tokenizer.decode(entry.ids, false);
      }
      result.encodings.push(entry);
    }
    // The added tokens under the ids the reference gave them, alone and among pieces.
    const added = (c.document.added_tokens || []).map((t) => tokenizer.tokenToId(t.content)).filter((id) => id !== null);
    const decodeIds = c.decode_ids.concat(added.map((id) => [id]), [added, [3, ...added, 4], [...added, 5, 6]]);
    for (const ids of decodeIds) {
      result.decodings.push({ids, skip: await tokenizer.decode(ids, true), keep: await tokenizer.decode(ids, false)});
    }
  }
  const out = path.join(dir, 'expected.json');
  fs.writeFileSync(out + '.part', JSON.stringify({reference: `tokenizers@${version}`, results}));
  fs.renameSync(out + '.part', out);
  const encodings = results.reduce((n, r) => n + r.encodings.length, 0);
  console.log(`reference tokenizers@${version}: ${results.length} tokenizers, ${encodings} texts -> ${out}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
