// Entry of the ctest run: skips (77) without chromium, else runs the browser tests.
import { existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
if (!existsSync('/usr/bin/chromium')) {
  console.log('browser tests skipped: chromium could not be installed');
  process.exit(77);
}
if (!existsSync(path.join(here, 'node_modules', 'playwright-core'))) {
  console.error('playwright-core is missing: run npm ci --prefix tests/browser');
  process.exit(1);
}
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', path.join(here, 'dashboard.test.mjs')],
  { stdio: 'inherit' });
process.exit(r.status === null ? 1 : r.status);
