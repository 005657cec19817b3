// The settings screen and the getting-started screen in Chromium against the
// real server: the form and settings.json, diagnostics, self-test, the log
// buttons, rollback, and the agent access, registration and test request of
// getting started.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  isVisible, launchBrowser, readClipboard, screenshot, sleep, startFakeSync, textOf, unlockInPage,
  waitVisible, withPage, withServer, withServerPage,
} from './lib/harness.mjs';

const PASSWORD = 'настройки-2026';
const ENTRIES = [
  { title: 'Почта', login: 'me@example.com', password: 'p-почта', url: 'https://mail.example.com', notes: 'заметка 1' },
  { title: 'Ключ API', login: '', password: 'sk-123', url: '', notes: 'ключ для агента' },
];

// Waits (real time) until `check` holds.
async function until(check, what, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('timed out: ' + what);
    await sleep(50);
  }
}

async function readSettings(server) {
  return JSON.parse(await readFile(path.join(server.dataDir, 'settings.json'), 'utf8'));
}

async function openSettings(page) {
  await page.click('#nav-settings');
  await page.waitForFunction(() => document.getElementById('diag-text').textContent !== 'Загрузка…');
}

describe('settings screen', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  it('shows settings.json, diagnostics and the self-test; saving English relabels and stores it', async () => {
    const settings = {
      autostart: false, start_minimized: true, lock_minutes: 10, clipboard_seconds: 30, language: 'ru',
      check_updates: true, capture_protection: false, notify_remote: false, sound_notifications: true,
    };
    await withServerPage(browser, { settings, password: PASSWORD, page: { clock: true, clipboard: true } },
      async ({ page }, server) => {
        await openSettings(page);
        assert.equal(await textOf(page, 'title'), 'Настройки');
        const form = await page.evaluate(() => ({
          autostart: document.getElementById('set-autostart').checked,
          minimized: document.getElementById('set-minimized').checked,
          lock: document.getElementById('set-lock').value,
          clipboard: document.getElementById('set-clipboard').value,
          language: document.getElementById('set-language').value,
          capture: document.getElementById('set-capture').checked,
          updates: document.getElementById('set-updates').checked,
          notify: document.getElementById('set-notify').checked,
          sound: document.getElementById('set-sound').checked,
        }));
        assert.deepEqual(form, {
          autostart: false, minimized: true, lock: '10', clipboard: '30', language: 'ru', capture: false,
          updates: true, notify: false, sound: true,
        });

        const lines = (await textOf(page, 'diag-text')).split('\n');
        assert.equal(lines.length, 8, lines.join('\n'));
        assert.match(lines[0], /^QuelMora 0\.3\.21 · \S+\/\S+$/);
        assert.equal(lines[1], 'Папка данных: ' + server.dataDir);
        assert.match(lines[2], new RegExp('^Vault: ' + server.vault.replace(/[.\\/]/g, '\\$&') + ' \\(\\d+ КБ\\)$'));
        assert.match(lines[3], /^Sync-состояние: .*vault\.json\.sync\.json$/);
        assert.equal(lines[4], 'Сервер: не настроен');
        assert.match(lines[5], /^Device ID: /);
        assert.equal(lines[6], 'Последняя синхронизация: никогда');
        assert.match(lines[7], /^Лог: .*quelmora\.log \(\d+ КБ\)$/);

        // The copy is exactly the box's text.
        await page.click('#diag-copy');
        assert.equal(await textOf(page, 'diag-status'), 'Диагностика скопирована ✓');
        assert.equal(await readClipboard(page), lines.join('\n'));

        await page.click('#self-test-btn');
        await page.waitForFunction(() => document.querySelectorAll('#self-test-result .self-test-row').length === 7);
        const rows = await page.locator('#self-test-result .self-test-row').allTextContents();
        const labels = ['Хранилище', 'Разблокировано', 'Синхронизация', 'MCP-сервер', 'Уведомления (звук)',
          'Журнал доступа', 'Агенты'];
        rows.forEach((row, i) => assert.match(row, new RegExp('^(✅|⚠️) ' + labels[i].replace(/[()]/g, '\\$&') + ': '), row));
        await screenshot(page, 'settings-self-test.png');

        await page.selectOption('#set-language', 'en');
        await page.click('#settings-save');
        await page.waitForFunction(() => document.getElementById('settings-status').textContent === 'Настройки сохранены ✓');
        assert.equal(await textOf(page, 'nav-settings'), '⚙️ Settings');
        assert.equal(await textOf(page, 'settings-save'), 'Save');
        assert.equal(await page.locator('#set-lock option[value="10"]').textContent(), '10 minutes');
        const stored = await readSettings(server);
        assert.equal(stored.language, 'en');
        assert.equal(stored.start_minimized, true);
        assert.equal(stored.notify_remote, false);
        await page.clock.runFor(2400);
        assert.equal(await textOf(page, 'settings-status'), 'Настройки сохранены ✓');
        await page.clock.runFor(200);
        assert.equal(await textOf(page, 'settings-status'), '');
      });
  });

  it('keeps stored values that no option carries (60 minutes, 45 seconds) through a save', async () => {
    await withServerPage(browser, { settings: { lock_minutes: 60, clipboard_seconds: 45 } }, async ({ page }, server) => {
      await openSettings(page);
      assert.equal(await page.inputValue('#set-lock'), '60');
      assert.equal(await page.locator('#set-lock option:checked').textContent(), '60 мин');
      assert.equal(await page.inputValue('#set-clipboard'), '45');
      await page.click('#settings-save');
      await page.waitForFunction(() => document.getElementById('settings-status').textContent === 'Настройки сохранены ✓');
      let stored = await readSettings(server);
      assert.equal(stored.lock_minutes, 60);
      assert.equal(stored.clipboard_seconds, 45);

      // Another choice replaces the stored value, and the extra option goes.
      await page.selectOption('#set-lock', '10');
      await page.click('#settings-save');
      await page.waitForFunction(() => !document.querySelector('#set-lock option[value="60"]'));
      stored = await readSettings(server);
      assert.equal(stored.lock_minutes, 10);
      assert.equal(stored.clipboard_seconds, 45);
    });
  });

  it('a save the server refuses shows its error and changes nothing', async () => {
    const settings = {
      autostart: false, start_minimized: false, lock_minutes: 10, clipboard_seconds: 30, language: 'ru',
      check_updates: true, capture_protection: true, notify_remote: false, sound_notifications: true,
    };
    await withServer({ settings }, async (server) => {
      // A file where the autostart folder belongs: turning autostart on fails.
      const config = path.join(server.dir, 'home', '.config');
      await mkdir(config, { recursive: true });
      await writeFile(path.join(config, 'autostart'), 'not a folder');
      const file = path.join(server.dataDir, 'settings.json');
      const before = await readFile(file, 'utf8');
      await withPage(browser, server, {}, async ({ page }) => {
        await openSettings(page);
        const applied = await page.evaluate(() => ({ ...appSettings }));
        await page.check('#set-autostart');
        await page.selectOption('#set-language', 'en');
        await page.selectOption('#set-lock', '30');
        await page.click('#settings-save');
        await page.waitForFunction(() => document.getElementById('settings-status').textContent !== '');
        assert.match(await textOf(page, 'settings-status'), /^автозапуск: .+/);
        assert.deepEqual(await page.evaluate(() => ({ ...appSettings })), applied);
        assert.equal(applied.language, 'ru');
        assert.equal(applied.lock_minutes, 10);
        assert.equal(await textOf(page, 'nav-settings'), '⚙️ Настройки');
        assert.equal(await page.getAttribute('html', 'lang'), 'ru');
        assert.equal(await readFile(file, 'utf8'), before);
      });
    });
  });

  it('the log buttons need the vault unlocked; clearing asks first; a saved installer offers the rollback', async () => {
    await withServer({ password: PASSWORD }, async (server) => {
      await mkdir(path.join(server.appdata, 'QuelMora'), { recursive: true });
      await writeFile(path.join(server.appdata, 'QuelMora', 'last-setup.exe'), 'MZ');
      await withPage(browser, server, {}, async ({ page, dialogs, apiCalls }) => {
        await openSettings(page);
        // The screen asks for the diagnostics and the rollback state at
        // once; either reply may come first.
        await waitVisible(page, 'rollback-field');

        // Locked: the buttons say what is missing and ask the server nothing
        // (an unexpected confirmation would fail the page).
        for (const button of ['#diag-open-log', '#diag-clear-log']) {
          await page.evaluate(() => { document.getElementById('diag-status').textContent = ''; });
          await page.click(button);
          await page.waitForFunction(() => document.getElementById('diag-status').textContent
            === 'Сначала разблокируйте хранилище');
        }
        assert.ok(!apiCalls.includes('/api/open-log') && !apiCalls.includes('/api/clear-log'));

        await page.click('#nav-vault');
        await unlockInPage(page, PASSWORD);
        await openSettings(page);
        dialogs.handler = (d) => d.dismiss();
        await page.click('#diag-clear-log');
        await until(() => dialogs.seen.length === 1, 'the confirmation');
        assert.equal(dialogs.seen[0], 'confirm: Очистить лог-файл?');
        assert.ok(!apiCalls.includes('/api/clear-log'));
        dialogs.handler = (d) => d.accept();
        await page.click('#diag-clear-log');
        await page.waitForFunction(() => document.getElementById('diag-status').textContent === 'Лог очищен ✓');

        // A real rollback ends the program: its reply comes from the route.
        await page.route('**/api/update-rollback', (route) => route.fulfill({ json: { error: 'нет установщика' } }));
        const seen = dialogs.seen.length;
        await page.click('#rollback-btn');
        await until(() => dialogs.seen.length === seen + 2, 'the alert');
        assert.deepEqual(dialogs.seen.slice(seen), [
          'confirm: Откатить QuelMora до предыдущей версии? Приложение закроется и установится заново.',
          'alert: Не удалось откатить: нет установщика',
        ]);
        await page.unroute('**/api/update-rollback');
        await page.route('**/api/update-rollback', (route) => route.fulfill({ json: { ok: true } }));
        await page.click('#rollback-btn');
        await page.waitForFunction(() => document.getElementById('rollback-status').textContent
          === 'Запущен откат — приложение перезапустится.');
      });
    });
  });
});

describe('getting started', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  const boxes = (page) => page.locator('#onb-items input[type="checkbox"]');

  it('a toggle changes only agent access; a box goes back when the session is gone', async () => {
    await withServerPage(browser, { password: PASSWORD, entries: ENTRIES }, async (tab, server) => {
      const { page } = tab;
      await unlockInPage(page, PASSWORD);
      await page.click('#nav-start');
      await page.waitForFunction(() => document.querySelectorAll('#onb-items input').length === 2);
      assert.equal(await textOf(page, 'title'), 'Начало работы');
      assert.deepEqual(await page.locator('#onb-items label').allTextContents(), [' Почта', ' Ключ API']);
      assert.ok((await textOf(page, 'onb-config')).includes('--vault'));

      const token = (await server.api('/api/unlock', { password: PASSWORD })).token;
      const ids = (await server.api('/api/list', { token })).items.map((i) => i.id);
      await boxes(page).nth(1).check();
      let item;
      await until(async () => {
        item = await server.api('/api/item', { token, id: ids[1] });
        return item.agent_allow === true;
      }, 'the saved agent access');
      assert.equal(item.password, 'sk-123');
      assert.equal(item.notes, 'ключ для агента');
      assert.equal(item.title, 'Ключ API');
      const first = await server.api('/api/item', { token, id: ids[0] });
      assert.equal(first.agent_allow, false);
      assert.equal(first.url, 'https://mail.example.com');
      await screenshot(page, 'getting-started.png');

      // Locked from outside: the entry cannot be read, the box goes back.
      await server.api('/api/lock', { token: await page.evaluate(() => state.token) });
      const before = tab.apiCalls.length;
      await boxes(page).nth(0).click();
      await until(() => tab.apiCalls.slice(before).includes('/api/item'), 'the entry request');
      await page.waitForFunction(() => !document.querySelectorAll('#onb-items input')[0].checked);
      assert.ok(!tab.apiCalls.slice(before).includes('/api/save'));
      assert.equal((await server.api('/api/item', { token, id: ids[0] })).agent_allow, false);
    });
  });

  it('a locked page shows the configuration and no entries, and asks to unlock for the test request', async () => {
    await withServerPage(browser, { password: PASSWORD, entries: ENTRIES }, async ({ page, apiCalls }) => {
      await page.click('#nav-start');
      await page.waitForFunction(() => document.getElementById('onb-items').textContent !== '—');
      assert.equal(await textOf(page, 'onb-items'), 'Записей пока нет — добавьте первую в «Хранилище».');
      assert.ok((await textOf(page, 'onb-config')).length > 0);
      await page.click('#onb-test');
      await page.waitForFunction(() => document.getElementById('onb-test-status').textContent
        === 'Сначала разблокируйте хранилище');
      assert.ok(!apiCalls.includes('/api/agent-test-request'));
    });
  });

  it('the test request reaches the banner; registering at the maker\'s service through the fake', async () => {
    const fake = await startFakeSync();
    try {
      const makerUrl = fake.url + '/quelmora/sync/api.php';
      await withServerPage(browser, { password: PASSWORD, entries: ENTRIES, args: ['--maker-sync-url', makerUrl] },
        async ({ page }) => {
          await unlockInPage(page, PASSWORD);
          await page.click('#nav-start');
          await page.click('#onb-test');
          await page.waitForFunction(() => document.getElementById('onb-test-status').textContent
            === 'Тестовый запрос создан — подтвердите его в плашке сверху.');
          await waitVisible(page, 'agent-banner', 15000);

          await page.click('#onb-register');
          await page.waitForFunction(() => document.getElementById('onb-register-status').textContent.startsWith('Готово'));
          assert.equal(await textOf(page, 'onb-register-status'),
            'Готово: уведомления будут приходить через ' + fake.url);
          const devices = (await fake.control('devices')).devices;
          assert.equal(devices.length, 1);
        });
    } finally {
      await fake.stop();
    }
  });
});
