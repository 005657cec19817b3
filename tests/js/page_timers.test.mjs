// The page's two timers under Playwright's clock: the idle lock after
// `lock_minutes` and the clipboard clearing after `clipboard_seconds`, which
// covers the password copies of the entry view and of the quick picker too.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  isVisible, launchBrowser, readClipboard, sleep, textOf, unlockInPage, waitVisible, withPage, withServer,
  withServerPage,
} from './lib/harness.mjs';

const PASSWORD = 'коала-2026';
const ENTRIES = [
  { title: 'Почта', login: 'me@example.com', password: 's3cret-пароль', url: 'https://mail.example.com' },
  { title: 'Пустой', login: 'nobody', password: '' },
];

async function openEntry(page, title) {
  await page.locator('#list .row', { hasText: title }).click();
  await page.waitForFunction((t) => !document.getElementById('screen-item').classList.contains('hidden')
    && document.getElementById('item-title').textContent === t, title);
}

describe('timers', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  async function idleLockCase(server, settings, minutes) {
    const label = JSON.stringify(settings);
    if (settings) await server.writeSettings(settings);
    await withPage(browser, server, { clock: true }, async (tab) => {
      const { page } = tab;
      await unlockInPage(page, PASSWORD);
      await openEntry(page, 'Почта');
      const delay = minutes * 60000;

      await page.clock.runFor(delay - 2000);
      assert.ok(await isVisible(page, 'screen-item'), label);
      // Activity starts the wait again.
      await page.mouse.move(300, 300);
      await page.mouse.move(320, 310);
      await page.clock.runFor(delay - 2000);
      assert.ok(await isVisible(page, 'screen-item'), label);
      assert.ok(!tab.apiCalls.includes('/api/lock'), label);

      await page.clock.runFor(2500);
      await waitVisible(page, 'screen-unlock');
      assert.ok(tab.apiCalls.includes('/api/lock'), label);
      assert.equal(await page.evaluate(() => state.token), null, label);
      assert.deepEqual(await page.evaluate(() => state.items), [], label);
      assert.equal(await page.evaluate(() => state.current), null, label);
      assert.equal(await textOf(page, 'title'), 'Хранилище', label);
      assert.equal(await page.inputValue('#password'), '', label);
      // Nothing of the entry stays in the page.
      assert.equal(await page.locator('#list .row').count(), 0, label);
      assert.equal(await textOf(page, 'item-login'), '', label);
    });
  }

  it('idle lock after 5 minutes without activity by default', async () => {
    await withServer({ password: PASSWORD, entries: ENTRIES }, (server) => idleLockCase(server, null, 5));
  });

  it('idle lock follows lock_minutes (1; 0 means 5)', async (t) => {
    await withServer({ password: PASSWORD, entries: ENTRIES, skipUnlessSettings: t }, async (server) => {
      await idleLockCase(server, { lock_minutes: 1 }, 1);
      await idleLockCase(server, { lock_minutes: 0 }, 5);
    });
  });

  it('very long delays stay long: no lock or clearing right away', async (t) => {
    // 40,000 minutes and 3,000,000 seconds are valid settings, but as
    // milliseconds they pass the browsers' 32-bit timer limit, which would
    // fire the timers at once. Real timers here: the fault shows within
    // milliseconds.
    const settings = { lock_minutes: 40000, clipboard_seconds: 3000000 };
    await withServer({ password: PASSWORD, entries: ENTRIES, settings, skipUnlessSettings: t }, async (server) => {
      await withPage(browser, server, { clipboard: true }, async ({ page }) => {
        await unlockInPage(page, PASSWORD);
        await openEntry(page, 'Почта');
        await page.click('#item-copy-login');
        await sleep(500);
        assert.ok(await isVisible(page, 'screen-item'));
        assert.notEqual(await page.evaluate(() => state.token), null);
        assert.equal(await readClipboard(page), 'me@example.com');
      });
    });
  });

  it('clipboard is emptied after 20 s by default, password copies included', async () => {
    await withServerPage(browser, { password: PASSWORD, entries: ENTRIES, page: { clock: true, clipboard: true } }, async ({ page }) => {
      await unlockInPage(page, PASSWORD);
      await openEntry(page, 'Почта');

      await page.click('#item-copy-login');
      assert.equal(await readClipboard(page), 'me@example.com');
      await page.clock.runFor(19000);
      assert.equal(await readClipboard(page), 'me@example.com');
      await page.clock.runFor(1500);
      assert.equal(await readClipboard(page), '');

      // The entry view's password copy: cleared like every other copy.
      await page.click('#item-copy-password');
      assert.equal(await readClipboard(page), 's3cret-пароль');
      assert.equal(await textOf(page, 'item-copy-password'), 'скопировано');
      await page.clock.runFor(1400);
      assert.equal(await textOf(page, 'item-copy-password'), 'скопировано');
      await page.clock.runFor(200);
      assert.equal(await textOf(page, 'item-copy-password'), 'копировать');
      await page.clock.runFor(18000);
      assert.equal(await readClipboard(page), 's3cret-пароль');
      await page.clock.runFor(600);
      assert.equal(await readClipboard(page), '');

      // An empty password still replaces what the clipboard held.
      await page.click('#item-copy-url');
      assert.equal(await readClipboard(page), 'https://mail.example.com');
      await page.click('#item-back');
      await openEntry(page, 'Пустой');
      await page.click('#item-copy-password');
      assert.equal(await readClipboard(page), '');

      // The quick picker's copy is cleared too.
      await page.evaluate("if (typeof openQuickPicker === 'function') { openQuickPicker(); }");
      await waitVisible(page, 'quick');
      await page.clock.runFor(100);
      await page.fill('#quick-search', 'почта');
      await page.press('#quick-search', 'Enter');
      await page.waitForFunction(() => document.getElementById('quick').classList.contains('hidden'));
      assert.equal(await readClipboard(page), 's3cret-пароль');
      await page.clock.runFor(19500);
      assert.equal(await readClipboard(page), 's3cret-пароль');
      await page.clock.runFor(1000);
      assert.equal(await readClipboard(page), '');
    });
  });

  it('clipboard_seconds 10: the last copy decides; 0: never cleared', async (t) => {
    await withServer({ password: PASSWORD, entries: ENTRIES, skipUnlessSettings: t }, async (server) => {
      // Two copies 5 s apart clear 10 s after the second.
      await server.writeSettings({ clipboard_seconds: 10 });
      await withPage(browser, server, { clock: true, clipboard: true }, async ({ page }) => {
        await unlockInPage(page, PASSWORD);
        await openEntry(page, 'Почта');
        await page.click('#item-copy-login');
        await page.clock.runFor(5000);
        await page.click('#item-copy-password');
        await page.clock.runFor(9000);
        assert.equal(await readClipboard(page), 's3cret-пароль');
        await page.clock.runFor(1500);
        assert.equal(await readClipboard(page), '');
      });

      // 0: never cleared.
      await server.writeSettings({ clipboard_seconds: 0 });
      await withPage(browser, server, { clock: true, clipboard: true }, async ({ page }) => {
        await unlockInPage(page, PASSWORD);
        await openEntry(page, 'Почта');
        await page.click('#item-copy-password');
        await page.clock.runFor(120000);
        assert.equal(await readClipboard(page), 's3cret-пароль');
      });
    });
  });
});
