// Settings saved on the page come back after the program is closed and
// started again, and a reload keeps the page working.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { after, before, describe, it } from 'node:test';
import { click, fill, launch, notice, resetService, setCookie, stateTag, waitFor } from '../lib/harness.mjs';

let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts the program as a user's start would, here on a port of our own (the
// usual port may belong to another program on this machine); resolves with
// the page address it prints and a way to stop it.
async function startProgram(port) {
  const args = ['--serve', '--port', String(port)];
  if (process.env.E2E_ASSETS) args.push('--assets', process.env.E2E_ASSETS);
  const child = spawn(process.env.E2E_QUILLOT, args, {
    env: { ...process.env, SSL_CERT_FILE: process.env.E2E_CA, QUILLOT_RPC_ENDPOINT: process.env.E2E_RPC },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no page address within 10 s')), 10_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/#token=\S+/);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the program ended with ${code}`));
    });
  });
  return {
    url,
    async stop() {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      assert.equal(await ended, 0, 'exit status after SIGTERM');
    },
  };
}

async function load(page, url) {
  await page.goto(url);
  await waitFor(page, () => (document.querySelector('#sid')?.value ?? '') !== '', 'form filled from the defaults');
}

describe('a restarted program', () => {
  const skip = process.env.E2E_QUILLOT ? false : 'needs the program itself (run.sh)';
  it('shows the settings saved before, and a reload keeps working', { skip }, async () => {
    const port = await freePort();
    const first = await startProgram(port);
    const page = await browser.context.newPage();
    try {
      await load(page, first.url);
      await fill(page, 'sid', 100);
      await fill(page, 'name', '重启之后');
      await fill(page, 'loops', 5);
      await click(page, '保存');
      await notice(page, 'success', '已保存');
    } finally {
      await first.stop();
    }

    const second = await startProgram(port);
    try {
      assert.notEqual(second.url, first.url, 'a new start keeps its token');
      await load(page, second.url);
      assert.equal(await page.inputValue('#sid'), '100');
      assert.equal(await page.inputValue('#name'), '重启之后');
      assert.equal(await page.inputValue('#loops'), '5');

      // F5: the fragment is gone, the tab still holds the token.
      await page.reload();
      await waitFor(page, () => (document.querySelector('#sid')?.value ?? '') !== '', 'form filled after the reload');
      assert.ok(!page.url().includes('token'), 'token back in the address bar');
      const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
      assert.ok(!stored.includes(new URL(second.url).hash.slice(7)), 'token in lasting storage');
      await resetService();
      await fill(page, 'pid', 1);
      await setCookie(page, 'yyuid=1001');
      await click(page, '积分');
      await notice(page, 'success', '完成');
      assert.equal(await stateTag(page), '空闲');

      // Another tab of the same browser has no token of its own.
      const other = await browser.context.newPage();
      await other.goto(second.url.split('#')[0]);
      await notice(other, 'error', '页面缺少访问令牌，请从程序重新打开');
      await other.close();
    } finally {
      await page.close();
      await second.stop();
    }
  });
});
