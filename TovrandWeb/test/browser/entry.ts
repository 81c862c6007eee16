// The core as a page sees it, for the browser test to call into, and the test's helpers: the
// functions a test writes inside page.evaluate cannot bind names of their own (the test runner's
// transform wraps them in a helper the page lacks).
import * as core from '../../src/index.ts';

const testing = {
  /** A fetch whose refresh requests wait for `gate` before they go out. */
  gatedRefreshFetch(gate: () => Promise<void>): typeof fetch {
    return async (input, init) => {
      if (String(input).endsWith('/v1/auth/refresh')) await gate();
      return fetch(input, init);
    };
  },
};

(globalThis as unknown as { core: typeof core; testing: typeof testing }).core = core;
(globalThis as unknown as { testing: typeof testing }).testing = testing;

export type Testing = typeof testing;
