'use strict';
// Runs every e2e/*.e2e.js (or the ones named) against the given binary.
// Usage: node e2e/run.js path/to/veltrane [name.e2e.js ...]
const fs = require('node:fs');
const path = require('node:path');
const { runSpec, BASE } = require('./harness');

async function main() {
  const [bin, ...only] = process.argv.slice(2);
  if (!bin) { console.error('usage: node e2e/run.js path/to/veltrane [suite ...]'); process.exit(2); }
  try {
    await fetch(BASE + '/', { signal: AbortSignal.timeout(1000) });
    console.log(`skip: ${BASE} is taken`);
    return;
  } catch { /* free, as it should be */ }
  const outDir = path.resolve(process.env.VELTRANE_E2E_OUT || 'build/e2e');
  fs.mkdirSync(outDir, { recursive: true });
  const specs = (only.length ? only : fs.readdirSync(__dirname).filter((f) => f.endsWith('.e2e.js')).sort())
    .map((f) => path.join(__dirname, path.basename(f)));
  let failed = 0;
  for (const s of specs) failed += await runSpec(s, path.resolve(bin), outDir);
  console.log(failed ? `${failed} failed` : 'all passed');
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
