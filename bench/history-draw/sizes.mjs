// The page's scripts as the browser fetches them: bytes and gzipped bytes.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { gzipSync } from 'node:zlib';

const dir = path.join(process.argv[2], 'assets');
for (const name of readdirSync(dir).filter((n) => /\.(js|css)$/.test(n)).sort()) {
  const bytes = readFileSync(path.join(dir, name));
  const kind = name.startsWith('index-') ? 'main bundle' : name.endsWith('.css') ? 'style sheet' : 'loaded on demand';
  console.log(`${name}: ${(bytes.length / 1024).toFixed(1)} kB, gzipped ${(gzipSync(bytes, { level: 9 }).length / 1024).toFixed(1)} kB (${kind})`);
}
