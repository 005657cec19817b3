// The devices screen in Chromium against the real server and the fake sync
// server (qm-fake-sync): sync settings and a round, the device list, the
// transfer code and its picture, what a lock leaves behind, the master
// password change and the backups.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import {
  downloadOf, isVisible, launchBrowser, listTitles, readClipboard, screenshot, sleep, startFakeSync, textOf,
  unlockInPage, waitHidden, waitVisible, withPage, withServer, withServerPage,
} from './lib/harness.mjs';

const PASSWORD = 'устройства-2026';
const ENTRIES = [
  { title: 'Почта', login: 'me@example.com', password: 'p-почта', url: 'https://mail.example.com' },
  { title: 'Банк', login: 'client', password: 'p-банк', notes: 'пин 0000' },
];

async function until(check, what, ms = 15000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('timed out: ' + what);
    await sleep(50);
  }
}

const statusIs = (page, id, text) => page.waitForFunction(
  ([i, t]) => document.getElementById(i).textContent === t, [id, text]);

async function openDevices(page) {
  await page.click('#nav-devices');
  await waitVisible(page, 'screen-devices');
}

// Sets the sync server and key in the form and saves them.
async function setSync(page, server, key) {
  await page.fill('#s-server', server);
  await page.fill('#s-vault-key', key);
  await page.click('#sync-save');
  await statusIs(page, 'sync-status', 'настройки сохранены');
}

describe('devices', () => {
  let browser;
  let fake;
  before(async () => {
    browser = await launchBrowser();
    fake = await startFakeSync();
  });
  after(async () => {
    await browser?.close();
    await fake?.stop();
  });

  it('sync status, a round with its counts, the device list and revoking', async () => {
    await withServerPage(browser, { password: PASSWORD, entries: ENTRIES }, async ({ page, dialogs }) => {
      await unlockInPage(page, PASSWORD);
      await openDevices(page);
      assert.equal(await textOf(page, 'title'), 'Устройства');
      await statusIs(page, 'sync-status', 'ещё не синхронизировались');
      await statusIs(page, 'devices-list-status', 'синхронизация не настроена');

      await setSync(page, fake.url, 'ключ-devices');
      // The refreshed status is held back so that the counts can be seen.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let holdNext = true;
      await page.route('**/api/sync-settings', async (route) => {
        if (holdNext) {
          holdNext = false;
          await held;
        }
        await route.continue();
      });
      await page.click('#sync-now');
      await statusIs(page, 'sync-status', 'отправлено 2, получено 0, удалено 0');
      release();
      await page.waitForFunction(() => document.getElementById('sync-status').textContent
        .startsWith('устройство зарегистрировано на сервере · последняя синхронизация: '));
      await page.unroute('**/api/sync-settings');

      // A second device in the same group, with a name that is markup.
      const hostile = '<img src=x onerror=alert(1)>';
      await fake.post('/v1/device/register', { device_name: 'Ноутбук', vault_key: 'ключ-devices' });
      await fake.post('/v1/device/register', { device_name: hostile, vault_key: 'ключ-devices' });
      await page.click('#sync-now');
      await page.waitForFunction(() => document.querySelectorAll('#device-list .device-row').length === 3
        && document.getElementById('sync-status').textContent.startsWith('устройство зарегистрировано'));
      const names = await page.locator('#device-list .device-name').allTextContents();
      assert.equal(names.length, 3);
      assert.match(names[0], / \(это устройство\)$/);
      assert.deepEqual(names.slice(1), ['Ноутбук', hostile]);
      assert.equal(await page.locator('#device-list img').count(), 0);
      assert.equal(await page.locator('#device-list .device-row').nth(0).locator('button').count(), 0);
      await screenshot(page, 'devices-list.png');

      dialogs.handler = (d) => d.accept();
      await page.locator('#device-list .device-row', { hasText: 'Ноутбук' }).locator('button').click();
      await statusIs(page, 'devices-list-status', 'Устройство отозвано ✓');
      assert.equal(dialogs.seen.at(-1), 'confirm: Отозвать устройство «Ноутбук»? Доступ к синхронизации закроется.');
      const devices = (await fake.control('devices')).devices;
      assert.ok(devices.some((d) => d.name === 'Ноутбук' && d.revoked === true));
      assert.deepEqual(await page.locator('#device-list .device-name').allTextContents().then((n) => n.slice(1)),
        [hostile]);
    });
  });

  it('activity times and a failed round without an error text', async () => {
    const now = Date.UTC(2026, 4, 5, 12, 0, 0);
    const secs = Math.floor(now / 1000);
    await withServer({ password: PASSWORD }, async (server) => {
      // A failed round that left no error text, straight in the sync state;
      // written once the page is unlocked, so that no sync work of the
      // server's own runs while the test unlocks.
      const writeSyncState = () => writeFile(server.vault + '.sync.json', JSON.stringify({
        server: fake.url, device_id: 'dev-x', token: 'tok-x', revs: {}, tombstones: {}, pushed_revs: {},
        pushed_tombstones: {}, last_sync_at: secs - 600, last_sync_ok: false, last_sync_error: '', vault_key: null,
      }, null, 2));
      const list = [
        { device_id: 'a', name: 'Этот', current: true, last_seen: secs - 20 },
        { device_id: 'b', name: 'Ноутбук', current: false, last_seen: secs - 90 },
        { device_id: 'c', name: 'Телефон', current: false, last_seen: secs - 9000 },
        { device_id: 'd', name: '', current: false },
      ];
      await fake.control('fault', {
        path: '/v1/devices', kind: 'status', status: 200, body: JSON.stringify({ devices: list }), times: -1,
      });
      try {
        await withPage(browser, server, { clock: true, time: now }, async ({ page }) => {
          await unlockInPage(page, PASSWORD);
          await writeSyncState();
          await openDevices(page);
          await page.waitForFunction(() => document.querySelectorAll('#device-list .device-row').length === 4);
          assert.match(await textOf(page, 'sync-status'), /^устройство зарегистрировано на сервере · ошибка \(\?\): /);
          assert.deepEqual(await page.locator('#device-list .device-name').allTextContents(),
            ['Этот (это устройство)', 'Ноутбук', 'Телефон', 'Устройство']);
          assert.deepEqual(await page.locator('#device-list .device-seen').allTextContents(), [
            'активность: только что', 'активность: 2 мин назад', 'активность: 3 ч назад', 'активность: никогда',
          ]);
          assert.equal(await page.locator('#device-list button').count(), 3);
        });
      } finally {
        await fake.control('clear');
      }
    });
  });
});

describe('transfer code', () => {
  let browser;
  let fake;
  before(async () => {
    browser = await launchBrowser();
    fake = await startFakeSync();
  });
  after(async () => {
    await browser?.close();
    await fake?.stop();
  });

  it('shows the code and a 240 px picture; a copied code is cleared; a lock leaves nothing', async () => {
    await withServerPage(browser, { password: PASSWORD, entries: ENTRIES, page: { clock: true, clipboard: true } },
      async ({ page }) => {
        await unlockInPage(page, PASSWORD);
        await openDevices(page);
        await page.click('#pair-code-btn');
        await waitVisible(page, 'code-box');
        const code = await textOf(page, 'code-box');
        assert.match(code, /^quelmora:\/\/pair\//);
        assert.ok(await isVisible(page, 'qr-wrap'));
        const img = page.locator('#qr-box img');
        await page.waitForFunction(() => document.querySelector('#qr-box img').naturalWidth > 0);
        const box = await img.boundingBox();
        assert.deepEqual([box.width, box.height], [240, 240]);
        // The picture is the only markup put in, and it is an image.
        assert.equal(await page.locator('#qr-box svg, #qr-box script').count(), 0);
        await screenshot(page, 'devices-transfer-code.png');
        await page.fill('#s-vault-key', 'секретный-ключ');
        await page.fill('#old-pass', PASSWORD);
        await page.fill('#new-pass', 'новый-пароль');
        await page.fill('#new-pass-repeat', 'новый-пароль');

        await page.click('#code-box');
        assert.equal(await readClipboard(page), code);
        await page.clock.runFor(20000);
        assert.equal(await readClipboard(page), '');

        await page.click('#nav-lock');
        await waitVisible(page, 'screen-unlock');
        const leftOver = async () => page.evaluate((c) => {
          const inputs = Array.from(document.querySelectorAll('input, textarea')).map((e) => e.value).join('\n');
          return {
            html: document.body.innerHTML.includes(c.slice(16, 40)),
            inputs,
            qr: document.getElementById('qr-box').childElementCount,
            code: document.getElementById('code-box').classList.contains('hidden'),
          };
        }, code);
        const check = async () => {
          const left = await leftOver();
          assert.equal(left.html, false);
          assert.equal(left.qr, 0);
          assert.equal(left.code, true);
          for (const secret of ['секретный-ключ', PASSWORD, 'новый-пароль']) assert.ok(!left.inputs.includes(secret));
        };
        await check();
        // The screen opens without a session, and shows nothing more.
        await openDevices(page);
        await sleep(300);
        await check();
        assert.equal(await textOf(page, 'device-list'), '');
      });
  });

  it('a code that arrives after the lock is dropped', async () => {
    await withServerPage(browser, { password: PASSWORD, entries: ENTRIES }, async ({ page }) => {
      await unlockInPage(page, PASSWORD);
      await openDevices(page);
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let seen = false;
      await page.route('**/api/pair-code', async (route) => {
        seen = true;
        await held;
        await route.continue();
      });
      await page.click('#pair-code-btn');
      await until(() => seen, 'the code request');
      await page.evaluate(() => lock());
      await waitVisible(page, 'screen-unlock');
      release();
      await sleep(500);
      assert.equal(await page.locator('#qr-box *').count(), 0);
      assert.equal(await textOf(page, 'code-box'), '');
      assert.ok(!(await isVisible(page, 'code-box')));
    });
  });

  it('a second device sets up from the code and, after both sync, lists the entries', async () => {
    await withServer({ password: PASSWORD, entries: ENTRIES }, async (first) => {
      await withServer({}, async (second) => {
        let code;
        await withPage(browser, first, {}, async ({ page }) => {
          await unlockInPage(page, PASSWORD);
          await openDevices(page);
          await page.click('#pair-code-btn');
          await waitVisible(page, 'code-box');
          code = await textOf(page, 'code-box');
          await setSync(page, fake.url, 'ключ-перенос');
          await page.click('#sync-now');
          await page.waitForFunction(() => document.getElementById('sync-status').textContent
            .includes('последняя синхронизация'));
        });
        await withPage(browser, second, {}, async ({ page }) => {
          await page.waitForFunction(() => typeof state === 'object');
          await page.click('#import-toggle');
          await page.fill('#import-code', code);
          await page.fill('#password', PASSWORD);
          await page.click('#unlock-btn');
          await waitVisible(page, 'screen-list');
          // The device has a vault now: a lock offers to open it with the
          // password alone, and Enter does.
          await page.click('#nav-lock');
          await waitVisible(page, 'screen-unlock');
          assert.equal(await textOf(page, 'unlock-heading'), 'Разблокировать QuelMora');
          assert.equal(await textOf(page, 'unlock-btn'), 'Открыть');
          assert.ok(!(await isVisible(page, 'import-code')));
          assert.ok(!(await isVisible(page, 'create-confirm')));
          await unlockInPage(page, PASSWORD);
          await openDevices(page);
          await setSync(page, fake.url, 'ключ-перенос');
          await page.click('#sync-now');
          await page.waitForFunction(() => document.getElementById('sync-status').textContent
            .includes('последняя синхронизация'));
          await page.click('#nav-vault');
          await page.waitForFunction(() => document.querySelectorAll('#list .row').length === 2);
          assert.deepEqual((await listTitles(page)).sort(), ['Банк', 'Почта']);
        });
      });
    });
  });
});

describe('master password', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  it('checks before any request, shows the server\'s error, and changes it', async () => {
    await withServerPage(browser, { password: PASSWORD, entries: ENTRIES }, async ({ page, apiCalls }) => {
      await unlockInPage(page, PASSWORD);
      await openDevices(page);
      const cases = [
        { old: '', next: 'новый-пароль-1', repeat: 'новый-пароль-1', status: 'Введите текущий пароль' },
        { old: PASSWORD, next: 'пароль7', repeat: 'пароль7', status: 'Новый пароль — минимум 8 символов' },
        // Four emoji are eight UTF-16 units but four characters.
        { old: PASSWORD, next: '😀😀😀😀', repeat: '😀😀😀😀', status: 'Новый пароль — минимум 8 символов' },
        { old: PASSWORD, next: 'новый-пароль-1', repeat: 'новый-пароль-2', status: 'Пароли не совпадают' },
      ];
      for (const c of cases) {
        await page.fill('#old-pass', c.old);
        await page.fill('#new-pass', c.next);
        await page.fill('#new-pass-repeat', c.repeat);
        await page.click('#change-pass');
        assert.equal(await textOf(page, 'pass-status'), c.status, c.status + ' ' + c.next);
      }
      assert.ok(!apiCalls.includes('/api/passwd'));

      await page.fill('#old-pass', 'не-тот-пароль');
      await page.fill('#new-pass', 'новый-пароль-1');
      await page.fill('#new-pass-repeat', 'новый-пароль-1');
      await page.click('#change-pass');
      await until(() => apiCalls.includes('/api/passwd'), 'the password request');
      await page.waitForFunction(() => document.getElementById('pass-status').textContent !== 'Пароли не совпадают');
      const wrong = await textOf(page, 'pass-status');
      assert.ok(wrong.length > 0 && wrong !== 'Пароль изменён ✓', wrong);

      await page.click('#pair-code-btn');
      await waitVisible(page, 'code-box');
      await page.fill('#old-pass', PASSWORD);
      await page.click('#change-pass');
      await statusIs(page, 'pass-status', 'Пароль изменён ✓');
      for (const id of ['old-pass', 'new-pass', 'new-pass-repeat']) assert.equal(await page.inputValue('#' + id), '');
      // The code on screen carried the old wrapped key.
      await waitHidden(page, 'code-box');
      assert.equal(await textOf(page, 'code-box'), '');
      assert.equal(await page.locator('#qr-box *').count(), 0);

      await page.click('#nav-lock');
      await unlockInPage(page, 'новый-пароль-1');
      assert.equal((await listTitles(page)).length, 2);
    });
  });

  it('a double click sends one change, and its success stays on screen', async () => {
    await withServerPage(browser, { password: PASSWORD }, async ({ page }, server) => {
      await unlockInPage(page, PASSWORD);
      await openDevices(page);
      // The first change is held until both clicks have landed.
      const sent = [];
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**/api/passwd', async (route) => {
        sent.push(route.request().postDataJSON());
        await held;
        await route.continue();
      });
      await page.fill('#old-pass', PASSWORD);
      await page.fill('#new-pass', 'новый-пароль-1');
      await page.fill('#new-pass-repeat', 'новый-пароль-1');
      const first = page.waitForRequest('**/api/passwd');
      await page.dblclick('#change-pass');
      await first;
      assert.ok(await page.isDisabled('#change-pass'));
      release();
      await statusIs(page, 'pass-status', 'Пароль изменён ✓');
      assert.equal(sent.length, 1);
      assert.equal(sent[0].new, 'новый-пароль-1');
      assert.ok(await page.isEnabled('#change-pass'));
      assert.ok((await server.api('/api/unlock', { password: 'новый-пароль-1' })).token);
    });
  });
});

describe('backups', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  const answer = (dialogs, answers) => {
    dialogs.handler = async (d) => {
      const next = answers.shift();
      if (next === undefined || next === null) await d.dismiss();
      else await d.accept(next === true ? undefined : next);
    };
  };

  it('a plain export is named by the UTC date; a short file password sends nothing', async () => {
    // 00:30 in Moscow on 1 March is still 28 February in UTC.
    const time = Date.UTC(2026, 1, 28, 21, 30, 0);
    await withServerPage(browser, {
      password: PASSWORD, entries: ENTRIES, page: { clock: true, time, timezoneId: 'Europe/Moscow' },
    }, async ({ page, dialogs, apiCalls }) => {
      await unlockInPage(page, PASSWORD);
      await openDevices(page);
      answer(dialogs, [true, '']);
      const file = await downloadOf(page, () => page.click('#export-btn'));
      assert.equal(file.name, 'quelmora-export-20260228.json');
      const doc = JSON.parse(file.text);
      assert.deepEqual(doc.items.map((i) => i.title).sort(), ['Банк', 'Почта']);
      assert.ok(file.text.includes('\n  "'), 'two-space indentation');
      assert.equal(await textOf(page, 'backup-status'), 'Экспорт сохранён (без шифрования)');

      answer(dialogs, [true, 'пароль7']);
      await page.click('#export-btn');
      await statusIs(page, 'backup-status', 'Пароль для файла — минимум 8 символов');
      assert.ok(!apiCalls.includes('/api/export-enc'));

      const csv = await (async () => {
        answer(dialogs, [true]);
        return downloadOf(page, () => page.click('#export-csv-btn'));
      })();
      assert.equal(csv.name, 'quelmora-export-20260228.csv');
      assert.ok(csv.text.includes('Почта'));
      assert.equal(await textOf(page, 'backup-status'), 'CSV сохранён (2 записей)');
    });
  });

  it('an encrypted export imports into a fresh vault and is skipped in its own', async () => {
    await withServer({ password: PASSWORD, entries: ENTRIES }, async (first) => {
      let file;
      await withPage(browser, first, {}, async ({ page, dialogs }) => {
        await unlockInPage(page, PASSWORD);
        await openDevices(page);
        answer(dialogs, [true, 'пароль-файла']);
        file = await downloadOf(page, () => page.click('#export-btn'));
        assert.match(file.name, /^quelmora-export-\d{8}\.enc\.json$/);
        assert.equal(JSON.parse(file.text).format, 'quelmora-export-enc-1');
        assert.equal(await textOf(page, 'backup-status'), 'Зашифрованный экспорт сохранён ✓');

        answer(dialogs, ['пароль-файла']);
        await page.setInputFiles('#import-file', { name: file.name, mimeType: 'application/json', buffer: Buffer.from(file.text) });
        await statusIs(page, 'backup-status', 'Импортировано: 0, пропущено: 2');
      });
      await withServer({ password: 'другой-пароль-1' }, async (second) => {
        await withPage(browser, second, {}, async ({ page, dialogs, apiCalls }) => {
          await unlockInPage(page, 'другой-пароль-1');
          await openDevices(page);
          const chosen = { name: file.name, mimeType: 'application/json', buffer: Buffer.from(file.text) };
          answer(dialogs, [null]);
          await page.setInputFiles('#import-file', chosen);
          await statusIs(page, 'backup-status', 'Импорт отменён');
          assert.equal(await page.inputValue('#import-file'), '');

          // The same file again runs the import again.
          answer(dialogs, ['пароль-файла']);
          await page.setInputFiles('#import-file', chosen);
          await statusIs(page, 'backup-status', 'Импортировано: 2, пропущено: 0');
          assert.equal(apiCalls.filter((p) => p === '/api/import-enc').length, 1);
          await page.click('#nav-vault');
          assert.deepEqual((await listTitles(page)).sort(), ['Банк', 'Почта']);
        });
      });
    });
  });

  it('a file that is not JSON, a plain import twice, and a CSV of Chrome', async () => {
    await withServerPage(browser, { password: PASSWORD, entries: ENTRIES }, async ({ page, apiCalls }) => {
      await unlockInPage(page, PASSWORD);
      await openDevices(page);
      await page.setInputFiles('#import-file', { name: 'x.json', mimeType: 'application/json', buffer: Buffer.from('не json') });
      await page.waitForFunction(() => document.getElementById('backup-status').textContent.startsWith('Некорректный файл: '));

      const plain = {
        name: 'old.json', mimeType: 'application/json',
        buffer: Buffer.from(JSON.stringify({ format: 'quelmora-export-1', items: [{ title: 'Новая', login: 'n', password: 'p' }] })),
      };
      await page.setInputFiles('#import-file', plain);
      await until(() => apiCalls.filter((p) => p === '/api/import').length === 1, 'the first import');
      await page.waitForFunction(() => document.getElementById('backup-status').textContent.startsWith('Импортировано: '));
      await page.evaluate(() => { document.getElementById('backup-status').textContent = ''; });
      await page.setInputFiles('#import-file', plain);
      await until(() => apiCalls.filter((p) => p === '/api/import').length === 2, 'the second import');
      await page.waitForFunction(() => document.getElementById('backup-status').textContent.startsWith('Импортировано: '));

      const csv = 'name,url,username,password\nАльфа,https://a.example,u1,p1\nБета,https://b.example,u2,p2\n';
      await page.setInputFiles('#import-csv-file', { name: 'chrome.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
      await statusIs(page, 'backup-status', 'CSV (chrome): импортировано 2, пропущено 0 из 2');
      await page.click('#nav-vault');
      const titles = await listTitles(page);
      assert.ok(titles.includes('Альфа') && titles.includes('Бета'), titles.join(','));
    });
  });
});
