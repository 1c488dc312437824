// Runs every web test file in this one process, concurrently, so that they share one browser and
// its pages (the harness caps how many pages are live at once).
import { describe } from "node:test";

const FILES = [
  "./startup.test.mjs",
  "./streams.test.mjs",
  "./resize.test.mjs",
  "./settings.test.mjs",
  "./models.test.mjs",
  "./selectors.test.mjs",
  "./tools.test.mjs",
  "./screenshots.test.mjs",
];

describe("web page", { concurrency: true }, async () => {
  for (const file of FILES) await import(file);
});
