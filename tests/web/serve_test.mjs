// The tests' static server: a request it cannot read gets 400, and the server goes on serving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { request } from 'node:http';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// The status of a GET of `path` sent as it is, unnormalized.
function statusOf(port, path) {
  return new Promise((resolve, reject) => {
    const sent = request({ host: '127.0.0.1', port, path, method: 'GET' }, (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    sent.on('error', reject);
    sent.end();
  });
}

test('bad requests get 400 and the server keeps serving', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'vt2_serve_'));
  writeFileSync(join(folder, 'index.html'), '<p>page</p>');
  const server = spawn(process.execPath, [new URL('serve.mjs', import.meta.url).pathname, folder]);
  try {
    const port = await new Promise((resolve) => server.stdout.once('data', (data) => resolve(Number(data))));
    const cases = [
      ['/', 200],
      ['//', 400],
      ['/%E0%A4%A', 400],
      ['/%00', 400],
      ['/index.html', 200],
      ['/../index.html', 200],
      ['/missing.html', 404],
      ['/', 200],
    ];
    for (const [path, status] of cases) assert.equal(await statusOf(port, path), status, path);
  } finally {
    server.kill();
    rmSync(folder, { recursive: true, force: true });
  }
});
