// The core as a page sees it, for the browser test to call into.
import * as core from '../../src/index.ts';

(globalThis as unknown as { core: typeof core }).core = core;
