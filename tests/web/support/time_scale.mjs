// Time limits of the web tests follow the machine, by the rule of the C++ tests
// (tests/support/time_scale.h): VELAMOR_TEST_TIME_SCALE when set to a number of at least 1, else
// the load per core (1-minute load average / the cores this process may use, its CPU affinity, as
// os.availableParallelism() counts them) when above 1, at most MAX_LOAD_SCALE, else 1.
import os from "node:os";

export const MAX_LOAD_SCALE = 8;

function measure() {
  const set = process.env.VELAMOR_TEST_TIME_SCALE;
  if (set !== undefined && set !== "") {
    const value = Number(set);
    if (Number.isFinite(value) && value >= 1) return value;
  }
  const cores = os.availableParallelism();
  const load = os.loadavg()[0];
  if (!(load > 0) || !(cores > 0)) return 1;
  return Math.min(MAX_LOAD_SCALE, Math.max(1, load / cores));
}

const SCALE = measure();

export const timeScale = () => SCALE;

// `ms` multiplied by timeScale().
export const scaled = (ms) => Math.round(ms * SCALE);
