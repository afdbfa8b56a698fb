// A tiny static server for the page's tests: serves one folder on 127.0.0.1, .wasm as
// application/wasm, answers a request it cannot read with 400, and prints its port once it listens.
// Usage: node serve.mjs FOLDER [PORT]
import { createServer } from 'node:http';
import { createReadStream, statSync } from 'node:fs';
import { extname, join, normalize, resolve, sep } from 'node:path';

const root = resolve(process.argv[2] || '.');
const port = Number(process.argv[3] || 0);
const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.svg': 'image/svg+xml',
  '.webmanifest': 'application/manifest+json',
  '.txt': 'text/plain; charset=utf-8',
};

// The path a request names, or null when it names none (a URL that does not parse, such as "//",
// or a bad escape): such a request gets 400 and the server goes on serving.
function requestPath(url) {
  try {
    return decodeURIComponent(new URL(url, 'http://localhost').pathname);
  } catch {
    return null;
  }
}

const server = createServer((request, response) => {
  const path = requestPath(request.url);
  if (path === null || path.includes('\0')) {
    response.writeHead(400, { 'content-type': 'text/plain' });
    response.end('bad request\n');
    return;
  }
  const file = normalize(join(root, path.endsWith('/') ? `${path}index.html` : path));
  let size = -1;
  try {
    if (file === root || file.startsWith(root + sep)) size = statSync(file).isFile() ? statSync(file).size : -1;
  } catch {
    size = -1;
  }
  if (size < 0) {
    response.writeHead(404, { 'content-type': 'text/plain' });
    response.end('not found\n');
    return;
  }
  response.writeHead(200, {
    'content-type': types[extname(file)] || 'application/octet-stream',
    'content-length': size,
    'cache-control': 'no-cache',
  });
  // A file that goes away between the stat and the read ends this response, not the server.
  createReadStream(file)
    .on('error', () => response.destroy())
    .pipe(response);
});
server.listen(port, '127.0.0.1', () => console.log(server.address().port));
