// Shared set-up for the page tests: one headless Chromium with a throwaway
// profile, and small waiting helpers (playwright-core has no assertions of
// its own).
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const PAGE_URL = process.env.E2E_URL ?? '';
export const RESET_URL = process.env.E2E_RESET ?? '';
const here = path.dirname(fileURLToPath(import.meta.url));
export const SHOT_DIR = process.env.E2E_SHOT_DIR ?? path.resolve(here, '../../../build/e2e');

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launch() {
  if (!PAGE_URL) throw new Error('E2E_URL is not set (run the tests through run.sh)');
  const profile = mkdtempSync(path.join(tmpdir(), 'quillot-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 820 },
    locale: 'zh-CN',
    // The page honours it by turning antd's motion off: a click can never
    // land on a dialog still in its opening animation.
    reducedMotion: 'reduce',
  });
  context.setDefaultTimeout(10_000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Back to the service's example state, so tests do not depend on each other.
export async function resetService() {
  if (!RESET_URL) return;
  const resp = await fetch(RESET_URL, {
    method: 'POST',
    headers: { Authorization: `Bearer ${process.env.E2E_CONTROL_TOKEN ?? ''}` },
  });
  if (!resp.ok) throw new Error(`reset failed: HTTP ${resp.status}`);
}

// Opens the page the way the program does, with the token in the fragment,
// and waits until the load sequence has filled the form. A fresh page starts
// without saved settings.
export async function openPage(context, { keepStorage = false } = {}) {
  const page = await context.newPage();
  await page.goto(PAGE_URL);
  if (!keepStorage) {
    await page.evaluate(() => localStorage.clear());
    // Through a blank page: going to the same address again would only
    // change the fragment and not load the page anew.
    await page.goto('about:blank');
    await page.goto(PAGE_URL);
  }
  await waitFor(page, () => (document.querySelector('#sid')?.value ?? '') !== '', 'form filled from the defaults');
  return page;
}

export async function waitFor(page, fn, what, arg) {
  try {
    await page.waitForFunction(fn, arg, { timeout: 10_000, polling: 50 });
  } catch (e) {
    throw new Error(`timed out waiting for: ${what}`, { cause: e });
  }
}

export async function fill(page, field, value) {
  const input = page.locator(`#${field}`);
  await input.fill(String(value));
  await input.blur();
}

export async function setCookie(page, text) {
  await page.locator('#cookieText').fill(text);
}

// The side panel's button with exactly this label ("保存", not "保存账号"), or
// failing that the first whose label holds it.
export async function click(page, label) {
  const buttons = page.locator('.q-side button');
  const exact = buttons.filter({ hasText: new RegExp(`^\\s*${label}\\s*$`) });
  await ((await exact.count()) > 0 ? exact : buttons.filter({ hasText: label })).first().click();
}

// The question 兑换 asks before it spends anything: its text, then the answer.
export async function exchangeQuestion(page) {
  const dialog = page.locator('.ant-modal-confirm');
  await dialog.waitFor({ state: 'visible' });
  return (await dialog.locator('.ant-modal-confirm-content').textContent())?.trim();
}

export async function answerExchange(page, agree) {
  await exchangeQuestion(page);
  const dialog = page.locator('.ant-modal-confirm');
  // (antd spaces out a two-character label, "兑 换": find the buttons by role.)
  await dialog.locator(agree ? '.ant-modal-confirm-btns .ant-btn-primary' : '.ant-modal-confirm-btns .ant-btn:not(.ant-btn-primary)').click();
  await dialog.waitFor({ state: 'hidden' });
}

// 兑换 with the user agreeing to the question.
export async function exchange(page) {
  await click(page, '兑换');
  await answerExchange(page, true);
}

// Waits for a notice of the given kind (success, error, info) whose text is
// exactly `text`.
export async function notice(page, kind, text) {
  await waitFor(
    page,
    ([k, t]) =>
      [...document.querySelectorAll(`.ant-message .ant-message-${k}`)].some((n) => n.textContent?.trim() === t),
    `${kind} notice "${text}"`,
    [kind, text],
  );
}

export async function noticeTexts(page, kind) {
  return page.$$eval(`.ant-message .ant-message-${kind}`, (ns) => ns.map((n) => n.textContent?.trim()));
}

export async function openTab(page, title) {
  await page.getByRole('tab', { name: title }).click();
}

// Cell texts of the visible page of the open tab's table.
export async function tableRows(page) {
  return page.$$eval('.ant-tabs-tabpane-active tbody tr.ant-table-row', (rows) =>
    rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent?.trim() ?? '')),
  );
}

export async function waitRows(page, count, what) {
  await waitFor(
    page,
    (n) => document.querySelectorAll('.ant-tabs-tabpane-active tbody tr.ant-table-row').length >= n,
    what ?? `${count} table rows`,
    count,
  );
}

export async function statValue(page, title) {
  return page.evaluate((t) => {
    const card = [...document.querySelectorAll('.q-stat')].find(
      (c) => c.querySelector('.ant-statistic-title')?.textContent === t,
    );
    return Number(card?.querySelector('.ant-statistic-content-value')?.textContent);
  }, title);
}

export async function stateTag(page) {
  return page.$eval('.q-brand .ant-tag', (n) => n.textContent?.trim());
}

export async function logLines(page) {
  return page.$$eval('.q-log-line .q-log-msg', (ns) => ns.map((n) => n.textContent));
}

export function screenshotPath(name) {
  mkdirSync(SHOT_DIR, { recursive: true });
  return path.join(SHOT_DIR, name);
}

// Local wall-clock text the program's start-time field reads.
export function localStamp(date) {
  const p = (n) => String(n).padStart(2, '0');
  return (
    `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())} ` +
    `${p(date.getHours())}:${p(date.getMinutes())}:${p(date.getSeconds())}`
  );
}

// The settings record the page sent with a call.
export async function capturedConfig(page, op, action) {
  const [req] = await Promise.all([page.waitForRequest((r) => r.url().endsWith(`/api/call/${op}`)), action()]);
  return JSON.parse(req.postData() ?? 'null')[0];
}
