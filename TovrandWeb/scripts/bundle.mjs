// Builds dist/: the page's script bundled by esbuild, the static files of public/ beside it, the
// icons, and the service worker that keeps them for offline use.
// Usage: node scripts/bundle.mjs [--out DIR]
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { cpSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ICON_SIZES, iconPng, iconSvg } from './icons.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const outIndex = process.argv.indexOf('--out');
const out = outIndex > 0 ? resolve(process.argv[outIndex + 1]) : resolve(root, 'dist');

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
cpSync(resolve(root, 'public'), out, { recursive: true });
writeFileSync(resolve(out, 'icon.svg'), iconSvg());
for (const size of ICON_SIZES) writeFileSync(resolve(out, `icon-${size}.png`), iconPng(size));
const common = {
  bundle: true,
  format: 'esm',
  target: ['es2022'],
  platform: 'browser',
  minify: true,
  legalComments: 'none',
  logLevel: 'warning',
};
await build({
  entryPoints: [resolve(root, 'src/app/main.ts')],
  outfile: resolve(out, 'app.js'),
  sourcemap: 'linked',
  ...common,
});

// The worker's cache is named after what it keeps: a new build replaces it, an unchanged one not.
const digest = createHash('sha256');
for (const name of readdirSync(out).sort()) digest.update(name).update(readFileSync(resolve(out, name)));
await build({
  entryPoints: [resolve(root, 'src/app/serviceWorker.ts')],
  outfile: resolve(out, 'sw.js'),
  define: { SHELL_VERSION: JSON.stringify(digest.digest('hex').slice(0, 16)) },
  ...common,
});
