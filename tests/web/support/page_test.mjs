// What every page test file sets up: the shared browser for its tests, and a page per test whose
// uncaught errors fail the test.
//
//   const h = usePages();                    // at the top of the file
//   await h.withPage({ firstRun: true }, async (v) => { ... });
//   const v = await h.open(options);         // a page the test closes itself
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { Harness } from "./harness.mjs";

// Options of a describe whose tests run at once.
export const par = { concurrency: true };

// Takes the shared harness before the file's first test and gives it back after its last.
export function usePages() {
  let harness;
  before(async () => {
    harness = await Harness.acquire();
  });
  after(async () => {
    await Harness.release();
  });
  const open = (options) => harness.open(options);
  // Runs `body` on a fresh page, then checks that the page threw nothing; the page is closed either way.
  const withPage = async (options, body) => {
    const v = await open(options);
    try {
      await body(v);
      assert.deepEqual(v.errors.map(String), [], "page errors");
    } finally {
      await v.close();
    }
  };
  return { open, withPage };
}
