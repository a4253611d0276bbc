import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { click, fill, launch, notice, openPage, openTab, resetService, screenshotPath, setCookie, waitFor, waitRows, tableRows } from '../lib/harness.mjs';

const CANARY = 'CANARY-COOKIE-acc-91d0';
const TWO_ACCOUNTS = `yyuid=1001; guid=g1; token=${CANARY}\nudb_uid=1002; guid=g2; token=${CANARY}`;

let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  await resetService();
});

async function savedText(page) {
  return page.$eval('[data-testid=saved-accounts]', (n) => n.textContent ?? '');
}

describe('saved accounts', () => {
  it('saves the box into the program, runs on them with an empty box, and clears them', async () => {
    const page = await openPage(browser.context);
    // Whatever an earlier test left in the program.
    if (!(await savedText(page)).includes('已保存 0 个账号')) {
      await page.locator('[data-testid=saved-accounts] button', { hasText: '清' }).click();
      await waitFor(page, () => document.querySelector('[data-testid=saved-accounts]')?.textContent?.includes('已保存 0 个账号'), 'cleared');
    }
    assert.match(await page.getAttribute('#cookieText', 'placeholder'), /留空则使用已保存的账号/);

    await fill(page, 'sid', 100);
    await setCookie(page, TWO_ACCOUNTS);
    await click(page, '保存账号');
    await waitFor(page, () => document.querySelector('[data-testid=saved-accounts]')?.textContent?.includes('已保存 2 个账号'), '2 saved');
    const text = await savedText(page);
    assert.ok(text.includes('1001') && text.includes('1002'), text);
    assert.equal(await page.inputValue('#cookieText'), '', 'the box is emptied once its lines are saved');
    await page.screenshot({ path: screenshotPath('saved-accounts.png'), clip: await page.locator('.q-side').boundingBox() });

    // An empty box means the saved accounts.
    await click(page, '积分');
    await openTab(page, '积分');
    await waitRows(page, 2, 'points of both saved accounts');
    const rows = await tableRows(page);
    assert.ok(rows.some((r) => r.includes('1001')) && rows.some((r) => r.includes('1002')), JSON.stringify(rows));

    // Nothing the page keeps holds a cookie.
    const kept = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.ok(!kept.includes(CANARY), 'a cookie in the page storage');
    assert.ok(!(await page.content()).includes(CANARY), 'a cookie in the page');

    await page.locator('[data-testid=saved-accounts] button', { hasText: '清' }).click();
    await waitFor(page, () => document.querySelector('[data-testid=saved-accounts]')?.textContent?.includes('已保存 0 个账号'), 'cleared');
    await page.close();
  });

  it('登录添加 in a served page says it needs the desktop window', async () => {
    const page = await openPage(browser.context);
    await page.locator('[data-testid=saved-accounts] button', { hasText: '登录添加' }).click();
    await notice(page, 'error', '需要桌面窗口');
    await page.screenshot({ path: screenshotPath('login-add-served.png'), clip: await page.locator('.q-side').boundingBox() });
    await page.close();
  });
});
