// The unlock screen in real Chromium against the real server: first start,
// creating with local checks, lock and unlock again, the server's error text,
// the transfer-code mode's local checks and English settings that arrive in
// either order with /api/status.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  isVisible, launchBrowser, screenshot, textOf, unlockInPage, waitVisible, withPage, withServer,
  withServerPage,
} from './lib/harness.mjs';

const PASSWORD = 'коала-2026';

describe('unlock screen', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  it('first start creates a vault, locks, refuses a wrong password and unlocks again', async () => {
    await withServerPage(browser, {}, async (tab, server) => {
      const { page } = tab;
      // No vault yet: creating mode with the repeat field and the first-run box.
      await waitVisible(page, 'create-confirm');
      assert.equal(await textOf(page, 'unlock-heading'), 'Создать QuelMora');
      assert.equal(await textOf(page, 'unlock-btn'), 'Создать');
      assert.equal(await textOf(page, 'create-toggle'), 'У меня уже есть хранилище');
      assert.equal(await textOf(page, 'unlock-note'), 'Придумайте мастер-пароль');
      assert.ok(await isVisible(page, 'onboarding'));
      assert.ok(await isVisible(page, 'screen-unlock'));
      assert.ok(!(await isVisible(page, 'import-code')));
      await screenshot(page, 'unlock-first-start.png');

      // Local checks: nothing is sent for a 7-character password or a mismatch.
      await page.fill('#password', '1234567');
      await page.fill('#create-confirm', '1234567');
      await page.click('#unlock-btn');
      assert.equal(await textOf(page, 'unlock-error'), 'Минимум 8 символов');
      await page.fill('#password', PASSWORD);
      await page.fill('#create-confirm', PASSWORD + 'x');
      await page.press('#password', 'Enter');
      assert.equal(await textOf(page, 'unlock-error'), 'Пароли не совпадают');
      assert.ok(!tab.apiCalls.includes('/api/create'), 'no request for refused passwords');

      // Enter in the password field creates the vault.
      await page.fill('#create-confirm', PASSWORD);
      await page.press('#password', 'Enter');
      await waitVisible(page, 'screen-list');
      assert.equal(await textOf(page, 'title'), 'Хранилище');
      assert.equal(await textOf(page, 'list-caption'), 'Записи · 0');
      assert.ok(await isVisible(page, 'empty'));
      assert.equal(await textOf(page, 'empty'), 'Пока пусто — добавьте запись или импортируйте CSV');
      assert.ok(await page.locator('#nav-vault').evaluate((el) => el.classList.contains('active')));
      assert.equal(await page.inputValue('#password'), '');
      assert.equal(await page.inputValue('#create-confirm'), '');
      assert.match(await page.evaluate(() => state.token), /^[0-9a-f]{32}$/);

      // Lock: back on the unlock screen, no session. The vault exists now, so
      // the screen offers to open it, as a new page load would.
      await page.click('#nav-lock');
      await waitVisible(page, 'screen-unlock');
      assert.ok(tab.apiCalls.includes('/api/lock'));
      assert.equal(await page.evaluate(() => state.token), null);
      assert.ok(!(await page.locator('#nav-vault').evaluate((el) => el.classList.contains('active'))));
      assert.equal(await textOf(page, 'unlock-heading'), 'Разблокировать QuelMora');
      assert.equal(await textOf(page, 'unlock-btn'), 'Открыть');
      assert.equal(await textOf(page, 'create-toggle'), 'Создать хранилище');
      assert.equal(await textOf(page, 'unlock-note'), 'Мастер-пароль остаётся на устройстве');
      assert.ok(!(await isVisible(page, 'create-confirm')));
      assert.ok(!(await isVisible(page, 'onboarding')));

      // The password and Enter open the vault again: no repeat asked for, no
      // second create sent.
      await unlockInPage(page, PASSWORD);
      assert.equal(tab.apiCalls.filter((p) => p === '/api/create').length, 1);
      assert.equal(tab.apiCalls.filter((p) => p === '/api/unlock').length, 1);
      assert.equal(await textOf(page, 'unlock-error'), '');
      await page.click('#nav-lock');
      await waitVisible(page, 'screen-unlock');

      // A wrong password shows the server's text.
      await page.fill('#password', 'не тот пароль');
      await page.press('#password', 'Enter');
      await page.waitForFunction(() => document.getElementById('unlock-error').textContent !== '');
      assert.equal(await textOf(page, 'unlock-error'), 'неверный мастер-пароль');
      assert.ok(await isVisible(page, 'screen-unlock'));

      // An empty password is ignored without a request.
      const before = tab.apiCalls.length;
      await page.fill('#password', '');
      await page.click('#unlock-btn');
      assert.equal(tab.apiCalls.length, before);

      await page.fill('#password', PASSWORD);
      await page.click('#unlock-btn');
      await waitVisible(page, 'screen-list');
      assert.equal(await textOf(page, 'unlock-error'), '');

      // A new page load with the vault present: open mode, no first-run box.
      await page.reload({ waitUntil: 'networkidle' });
      assert.equal(await textOf(page, 'unlock-heading'), 'Разблокировать QuelMora');
      assert.equal(await textOf(page, 'unlock-btn'), 'Открыть');
      assert.ok(!(await isVisible(page, 'onboarding')));
      assert.ok(!(await isVisible(page, 'create-confirm')));
    });
  });

  it('transfer-code mode checks its fields before sending anything', async () => {
    await withServerPage(browser, { password: PASSWORD }, async (tab) => {
      const { page } = tab;
      assert.equal(await textOf(page, 'unlock-btn'), 'Открыть');
      await page.click('#import-toggle');
      assert.ok(await isVisible(page, 'import-code'));
      assert.ok(!(await isVisible(page, 'create-confirm')));
      assert.equal(await textOf(page, 'unlock-btn'), 'Импортировать');

      await page.fill('#password', PASSWORD);
      await page.press('#password', 'Enter');
      assert.equal(await textOf(page, 'unlock-error'), 'Вставьте код переноса');
      await page.fill('#import-code', '  quelmora://pair/abc  ');
      await page.fill('#password', 'short');
      await page.press('#password', 'Enter');
      assert.equal(await textOf(page, 'unlock-error'), 'Введите мастер-пароль (минимум 8 символов)');
      assert.ok(!tab.apiCalls.includes('/api/import-code'));

      // Leaving the mode hides the code field and restores the open button.
      await page.click('#import-toggle');
      assert.ok(!(await isVisible(page, 'import-code')));
      assert.equal(await textOf(page, 'unlock-btn'), 'Открыть');
      assert.equal(await textOf(page, 'unlock-error'), '');
    });
  });

  it('sidebar navigation with and without a session', async () => {
    await withServerPage(browser, { password: PASSWORD }, async ({ page }) => {
      const shown = () => page.evaluate(() => [...document.querySelectorAll('section.content')]
        .filter((s) => !s.classList.contains('hidden')).map((s) => s.id));
      assert.ok(!(await isVisible(page, 'nav-update')));
      // Screen, then heading, after each click; the settings screen reloads the
      // settings, which must leave its heading alone.
      const locked = [
        ['nav-devices', 'screen-devices', 'Устройства'],
        ['nav-settings', 'screen-settings', 'Настройки'],
        ['nav-start', 'screen-onboard', 'Начало работы'],
        ['nav-agents', 'screen-unlock', null],
        ['nav-vault', 'screen-unlock', 'Хранилище'],
      ];
      for (const [button, screenId, heading] of locked) {
        const settingsRead = button === 'nav-settings'
          ? page.waitForResponse((r) => r.url().endsWith('/api/settings')) : null;
        await page.click('#' + button);
        if (settingsRead) {
          await settingsRead;
          await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
        }
        assert.deepEqual(await shown(), [screenId], button);
        if (heading) assert.equal(await textOf(page, 'title'), heading, button);
      }
      await unlockInPage(page, PASSWORD);
      const unlocked = [
        ['nav-agents', 'screen-agents', 'Агенты'],
        ['nav-vault', 'screen-list', 'Хранилище'],
        ['nav-lock', 'screen-unlock', 'Хранилище'],
      ];
      for (const [button, screenId, heading] of unlocked) {
        await page.click('#' + button);
        await waitVisible(page, screenId);
        assert.deepEqual(await shown(), [screenId], button);
        assert.equal(await textOf(page, 'title'), heading, button);
      }
    });
  });

  it('English settings show the creating texts whichever reply comes first', async (t) => {
    await withServer({ settings: { language: 'en' }, skipUnlessSettings: t }, async (server) => {
      for (const late of ['/api/settings', '/api/status']) {
        const other = late === '/api/settings' ? '/api/status' : '/api/settings';
        // Hold one start-up request back until the other one has been answered.
        const setup = async (page) => {
          const otherAnswered = page.waitForResponse((r) => r.url().endsWith(other));
          await page.route('**' + late, async (route) => {
            await otherAnswered;
            await route.continue();
          });
        };
        await withPage(browser, server, { setup }, async ({ page }) => {
          const label = `${late} answered last`;
          await waitVisible(page, 'create-confirm');
          assert.equal(await textOf(page, 'unlock-heading'), 'Create QuelMora', label);
          assert.equal(await textOf(page, 'unlock-btn'), 'Create', label);
          assert.equal(await textOf(page, 'create-toggle'), 'I already have a vault', label);
          assert.equal(await page.getAttribute('#password', 'placeholder'), 'Master password', label);
          assert.equal(await page.getAttribute('#create-confirm', 'placeholder'), 'Repeat password', label);
          assert.equal(await textOf(page, 'nav-vault'), '🔐 Vault', label);
          assert.equal(await textOf(page, 'title'), 'Vault', label);
          assert.equal(await page.getAttribute('#search', 'placeholder'), 'Search entries…', label);
          assert.equal(await textOf(page, 'onb-open-folder'), 'Open data folder', label);
          assert.equal(await page.getAttribute('html', 'lang'), 'en', label);
          // Untranslated texts stay Russian.
          assert.equal(await textOf(page, 'unlock-note'), 'Придумайте мастер-пароль', label);
          assert.equal(await textOf(page, 'nav-agents'), '🤖 Агенты', label);

          await page.click('#create-toggle');
          assert.equal(await textOf(page, 'unlock-heading'), 'Unlock QuelMora', label);
          assert.equal(await textOf(page, 'unlock-btn'), 'Open', label);
          assert.equal(await textOf(page, 'create-toggle'), 'Create a vault', label);
          assert.equal(await textOf(page, 'unlock-note'), 'The master password never leaves your device', label);
        });
      }
    });
  });
});
