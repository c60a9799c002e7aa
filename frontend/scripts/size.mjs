// Prints the gzip size of the built script and stylesheet and fails above the page's budget.
import { readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';

const kBudget = 150 * 1024;
let total = 0;
for (const name of ['dist/assets/index.js', 'dist/assets/index.css']) {
  const bytes = readFileSync(new URL(`../${name}`, import.meta.url));
  const gz = gzipSync(bytes, { level: 9 }).length;
  total += gz;
  console.log(`${name}: ${bytes.length} bytes, ${gz} gzip`);
}
console.log(`page: ${total} bytes gzip of a ${kBudget} budget`);
if (total > kBudget) {
  console.error('page: over the gzip budget');
  process.exit(1);
}
