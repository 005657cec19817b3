// The quick picker, opened the way the desktop shell opens it, and the
// entry view's "открыть", which opens only web addresses.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  isVisible, launchBrowser, readClipboard, screenshot, sleep, textOf, unlockInPage, waitVisible,
  withServerPage,
} from './lib/harness.mjs';

const PASSWORD = 'коала-2026';
// The snippet the shell evaluates in the page for the global shortcut.
const SHELL_SNIPPET = "if (typeof openQuickPicker === 'function') { openQuickPicker(); }";

async function quickRows(page) {
  return page.locator('#quick-list .quick-row .quick-title').allTextContents();
}

async function activeRow(page) {
  return page.locator('#quick-list .quick-row.active .quick-title').textContent();
}

async function openQuick(page) {
  await page.evaluate(SHELL_SNIPPET);
  await waitVisible(page, 'quick');
  await page.waitForFunction(() => document.activeElement === document.getElementById('quick-search'));
}

describe('quick picker and links', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  it('opens from the shell, moves with the arrows, copies with Enter, empties on Escape', async () => {
    const entries = [
      { title: 'Банк', login: 'client-42', password: 'pw-bank' },
      { title: 'GitHub', login: 'octo@example.com', password: 'pw-github' },
      { title: 'Почта', login: 'me@mail.example', password: 'pw-mail' },
      { title: 'Без пароля', login: 'guest', password: '' },
    ];
    await withServerPage(browser, { password: PASSWORD, entries, page: { clipboard: true } }, async ({ page }, server) => {
      // Without a session the shortcut does nothing.
      await page.evaluate(SHELL_SNIPPET);
      await sleep(200);
      assert.ok(!(await isVisible(page, 'quick')));

      await unlockInPage(page, PASSWORD);
      await openQuick(page);
      // Rows in the server's order.
      assert.deepEqual(await quickRows(page), ['Банк', 'GitHub', 'Почта', 'Без пароля']);
      assert.equal(await activeRow(page), 'Банк');
      await screenshot(page, 'quick-picker.png');

      await page.press('#quick-search', 'ArrowUp');
      assert.equal(await activeRow(page), 'Банк');
      for (let i = 0; i < 6; i++) await page.press('#quick-search', 'ArrowDown');
      assert.equal(await activeRow(page), 'Без пароля', 'Arrow Down stops at the last row');
      await page.press('#quick-search', 'ArrowUp');
      await page.press('#quick-search', 'ArrowUp');
      assert.equal(await activeRow(page), 'GitHub');
      await page.press('#quick-search', 'Enter');
      await page.waitForFunction(() => document.getElementById('quick').classList.contains('hidden'));
      assert.equal(await readClipboard(page), 'pw-github');
      assert.equal(await page.inputValue('#quick-search'), '');

      // Filtering by title or login; typing starts at the first row again.
      await openQuick(page);
      await page.press('#quick-search', 'ArrowDown');
      await page.type('#quick-search', 'MAIL');
      assert.deepEqual(await quickRows(page), ['Почта']);
      assert.equal(await activeRow(page), 'Почта');
      await page.fill('#quick-search', 'нет такого');
      assert.equal(await textOf(page, 'quick-list'), 'Ничего не найдено');
      await page.press('#quick-search', 'Enter');
      assert.ok(await isVisible(page, 'quick'), 'Enter with no match does nothing');
      assert.equal(await readClipboard(page), 'pw-github');

      // Escape closes and empties the search: the next opening shows everything.
      await page.press('#quick-search', 'Escape');
      assert.ok(!(await isVisible(page, 'quick')));
      assert.equal(await page.inputValue('#quick-search'), '');
      await openQuick(page);
      assert.equal((await quickRows(page)).length, 4);

      // The mouse marks and copies; an empty password empties the clipboard.
      const last = page.locator('#quick-list .quick-row').nth(3);
      await last.hover();
      assert.equal(await activeRow(page), 'Без пароля');
      await last.click();
      await page.waitForFunction(() => document.getElementById('quick').classList.contains('hidden'));
      assert.equal(await readClipboard(page), '');

      // A click on the backdrop closes; a click inside the box does not.
      await openQuick(page);
      await page.click('#quick-search');
      assert.ok(await isVisible(page, 'quick'));
      await page.mouse.click(20, 760);
      assert.ok(!(await isVisible(page, 'quick')));

      // An entry the page has not seen yet (as after a sync) shows up: the
      // picker reloads the list of the page's session.
      const token = await page.evaluate(() => state.token);
      await server.api('/api/save', { token, title: 'Новая', password: 'pw-new' });
      await openQuick(page);
      assert.deepEqual(await quickRows(page), ['Банк', 'GitHub', 'Почта', 'Без пароля', 'Новая']);
      await page.press('#quick-search', 'Escape');
      assert.equal(await textOf(page, 'list-caption'), 'Записи · 5');
    });
  });

  it('the quick picker of an empty vault says so', async () => {
    await withServerPage(browser, { password: PASSWORD }, async ({ page }) => {
      await unlockInPage(page, PASSWORD);
      await openQuick(page);
      assert.equal(await textOf(page, 'quick-list'), 'Записей нет');
      await page.press('#quick-search', 'Enter');
      assert.ok(await isVisible(page, 'quick'));
    });
  });

  it('"открыть" opens http and https addresses only', async () => {
    const entries = [
      { title: 'Скрипт', url: 'javascript:alert(1)' },
      { title: 'Данные', url: 'data:text/html,<script>alert(1)</script>' },
      { title: 'Скрипт с пробелом', url: '  JavaScript:alert(document.title)' },
      { title: 'Сайт', url: 'https://example.com/login' },
    ];
    await withServerPage(browser, { password: PASSWORD, entries }, async (tab) => {
      const { page, context } = tab;
      const opened = [];
      context.on('page', (p) => opened.push(p));
      await context.route('https://example.com/**', (route) => route.fulfill({ contentType: 'text/html', body: '<title>ok</title>' }));
      await unlockInPage(page, PASSWORD);
      for (const title of ['Скрипт', 'Данные', 'Скрипт с пробелом']) {
        await page.locator('#list .row', { hasText: title }).first().click();
        await page.waitForFunction((t) => document.getElementById('item-title').textContent === t, title);
        assert.ok(await page.isDisabled('#item-open-url'), title);
        // Even called directly, the action opens nothing.
        await page.evaluate(() => openCurrentUrl());
        await sleep(300);
        assert.equal(opened.length, 0, title);
        assert.deepEqual(tab.dialogs.seen, [], title);
        // Copying the text is still possible.
        assert.ok(await page.isEnabled('#item-copy-url'), title);
        await page.click('#item-back');
      }

      await page.locator('#list .row', { hasText: 'Сайт' }).click();
      await page.waitForFunction(() => document.getElementById('item-title').textContent === 'Сайт');
      const popup = context.waitForEvent('page');
      await page.click('#item-open-url');
      const win = await popup;
      await win.waitForLoadState();
      assert.equal(win.url(), 'https://example.com/login');
      // The opened site gets no handle on the page.
      assert.equal(await win.evaluate(() => window.opener), null);
      await win.close();
    });
  });
});
