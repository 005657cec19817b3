// The update check against a loopback manifest: what each manifest offers,
// skipping a version, the 24-hour rule, and the update flow with the
// download and apply arms answered by routes (a real apply ends the server).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  isVisible, launchBrowser, manifestServer, screenshot, textOf, withPage, withServer, withServerPage,
} from './lib/harness.mjs';

const HOUR = 3600000;
const SHA = 'ab12'.repeat(16);

async function trustedPrefix(page) {
  return page.evaluate(async () => (await import('/build.js')).TRUSTED_UPDATE_PREFIX);
}

async function shown(page) {
  const ids = ['update-link', 'update-now', 'skip-update', 'nav-update'];
  const out = {};
  for (const id of ids) out[id] = await isVisible(page, id);
  return out;
}

// Runs a check from the button and waits for its result line.
async function check(page) {
  await page.evaluate(() => { document.getElementById('update-status').textContent = ''; });
  await page.click('#check-update');
  await page.waitForFunction(() => {
    const text = document.getElementById('update-status').textContent;
    return text !== '' && text !== 'Проверяем…';
  });
  return textOf(page, 'update-status');
}

describe('update check', () => {
  let browser;
  let manifest;
  before(async () => {
    browser = await launchBrowser();
    manifest = await manifestServer();
  });
  after(async () => { await browser?.close(); });

  it('offers what each manifest allows', async () => {
    await withServerPage(browser, {}, async (tab) => {
      const { page } = tab;
      const prefix = await trustedPrefix(page);
      assert.match(prefix, /^https:\/\/[^/]+\/$/);
      await page.click('#nav-devices');
      const trusted = prefix + 'quelmora/desktop/QuelMora-0.3.22.exe';
      const cases = [
        {
          name: 'same version',
          manifest: { versionName: '0.3.21', url: trusted, sha256: SHA },
          status: 'У вас последняя версия 0.3.21',
          shown: { 'update-link': false, 'update-now': false, 'skip-update': false, 'nav-update': false },
        },
        {
          // As text "0.3.3" sorts after "0.3.21"; as a version it is older.
          name: 'an older version',
          manifest: { versionName: '0.3.3', url: trusted, sha256: SHA },
          status: 'У вас последняя версия 0.3.21',
          shown: { 'update-link': false, 'update-now': false, 'skip-update': false, 'nav-update': false },
        },
        {
          name: 'a newer version that sorts first as text',
          manifest: { versionName: '0.3.100', url: trusted, sha256: SHA },
          status: 'Доступна версия 0.3.100 (у вас 0.3.21) · SHA256: ' + SHA.slice(0, 16) + '…',
          shown: { 'update-link': true, 'update-now': true, 'skip-update': true, 'nav-update': true },
        },
        {
          name: 'newer on the trusted prefix',
          manifest: { versionName: '0.3.22', url: trusted, sha256: SHA, notes: '<b>x</b>' },
          status: 'Доступна версия 0.3.22 (у вас 0.3.21) — <b>x</b> · SHA256: ' + SHA.slice(0, 16) + '…',
          shown: { 'update-link': true, 'update-now': true, 'skip-update': true, 'nav-update': true },
        },
        {
          name: 'newer on another host',
          manifest: { version: '0.3.22', url: 'https://downloads.example/QuelMora.exe', sha256: SHA },
          status: 'Доступна версия 0.3.22 (у вас 0.3.21) · SHA256: ' + SHA.slice(0, 16) + '…',
          shown: { 'update-link': true, 'update-now': false, 'skip-update': true, 'nav-update': false },
        },
        {
          name: 'a javascript: address',
          manifest: { versionName: '0.3.22', url: 'javascript:alert(1)', sha256: SHA },
          status: 'Доступна версия 0.3.22 (у вас 0.3.21) · SHA256: ' + SHA.slice(0, 16) + '…',
          shown: { 'update-link': false, 'update-now': false, 'skip-update': true, 'nav-update': false },
        },
        {
          name: 'a failing manifest',
          manifest: { versionName: '0.3.22' }, code: 500,
          status: 'Не удалось проверить: HTTP 500',
          shown: { 'update-link': false, 'update-now': false, 'skip-update': true, 'nav-update': false },
        },
      ];
      for (const c of cases) {
        manifest.set(c.manifest, c.code ?? 200);
        assert.equal(await check(page), c.status, c.name);
        assert.deepEqual(await shown(page), c.shown, c.name);
        if (c.name === 'newer on the trusted prefix') {
          // The notes are text: no element came from them.
          assert.equal(await page.locator('#update-status b').count(), 0);
          assert.equal(await page.getAttribute('#update-link', 'href'), trusted);
          assert.equal(await textOf(page, 'update-link'), 'Скачать 0.3.22');
          assert.equal(await textOf(page, 'nav-update'), '⬆️ Обновление 0.3.22');
          await screenshot(page, 'devices-update-offered.png');
        }
      }
      // The browser reports the manifest's status 500 itself; that one is meant.
      const meant = (p) => p.includes(manifest.url) || /status of 500/.test(p);
      tab.problems.splice(0, tab.problems.length, ...tab.problems.filter((p) => !meant(p)));
    }).finally(() => manifest.reset());
  });

  it('compares versions part by part as numbers', async () => {
    await withServerPage(browser, {}, async ({ page }) => {
      const cases = [
        ['0.3.9', '0.3.10', -1],
        ['0.3.10', '0.3.9', 1],
        ['0.3.21', '0.3.22', -1],
        ['0.3.22', '0.4', -1],
        ['0.4', '0.3.22', 1],
        ['1.0', '1', 0],
        ['1', '1.0.0', 0],
        ['1.2.3', '1.2.3.1', -1],
        ['0.3.21', '0.3.21', 0],
        ['010.2', '10.2', 0],
        // A part is the number at its start, white space before it skipped.
        ['0.3. 10', '0.3.9', 1],
        [' 1.2 ', '1.2', 0],
        ['0.3.22-beta', '0.3.22', 0],
        ['0.3.22rc1', '0.3.21', 1],
        ['+2', '1', 1],
        ['-1', '0', -1],
        // Parts without digits at their start count as 0.
        ['v1.2', '0.2', 0],
        ['0.x', '0.0', 0],
        ['0.x', '0.1', -1],
        ['', '0', 0],
        ['', '0.0.1', -1],
        ['1..2', '1.0.2', 0],
      ];
      const got = await page.evaluate(async (rows) => {
        const { compareVersions } = await import('/settings.js');
        return rows.map(([a, b]) => compareVersions(a, b));
      }, cases);
      cases.forEach(([a, b, want], i) => assert.equal(got[i], want, `compareVersions(${JSON.stringify(a)}, ${JSON.stringify(b)})`));
    });
  });

  it('a skipped version is not offered; the next one is', async () => {
    await withServerPage(browser, {}, async ({ page }) => {
      const url = (await trustedPrefix(page)) + 'q.exe';
      await page.click('#nav-devices');
      manifest.set({ versionName: '0.3.22', url, sha256: SHA });
      assert.match(await check(page), /^Доступна версия 0\.3\.22/);
      await page.click('#skip-update');
      assert.equal(await textOf(page, 'update-status'), 'Версия 0.3.22 пропущена');
      assert.equal(await check(page), 'Версия 0.3.22 пропущена (доступна вручную в «Устройствах»)');
      assert.ok(!(await isVisible(page, 'nav-update')));
      manifest.set({ versionName: '0.3.23', url, sha256: SHA });
      assert.match(await check(page), /^Доступна версия 0\.3\.23 \(у вас 0\.3\.21\)/);
      assert.ok(await isVisible(page, 'nav-update'));
    }).finally(() => manifest.reset());
  });

  it('checks by itself once a day unless turned off; the devices screen checks anyway', async () => {
    const cases = [
      { name: 'never checked', settings: null, lastAgo: null, automatic: 1 },
      { name: 'checked 23 hours ago', settings: null, lastAgo: 23 * HOUR, automatic: 0 },
      { name: 'checked 25 hours ago', settings: null, lastAgo: 25 * HOUR, automatic: 1 },
      { name: 'turned off', settings: { check_updates: false }, lastAgo: null, automatic: 0 },
    ];
    await withServer({}, async (server) => {
      for (const c of cases) {
        if (c.settings) await server.writeSettings(c.settings);
        manifest.reset();
        const setup = async (page) => {
          if (c.lastAgo !== null) {
            await page.addInitScript((ago) => {
              localStorage.setItem('qm-last-update-check', String(Date.now() - ago));
            }, c.lastAgo);
          }
        };
        await withPage(browser, server, { clock: true, setup }, async ({ page }) => {
          assert.equal(manifest.requests, c.automatic, c.name);
          await page.click('#nav-devices');
          await page.waitForFunction(() => document.getElementById('update-status').textContent.startsWith('У вас'));
          assert.equal(manifest.requests, c.automatic + 1, c.name);
        });
      }
    });
  });
});

describe('update flow', () => {
  let browser;
  let manifest;
  before(async () => {
    browser = await launchBrowser();
    manifest = await manifestServer();
  });
  after(async () => { await browser?.close(); });

  // Each case answers the two arms in turn from its lists.
  const cases = [
    {
      name: 'installer applies',
      downloads: [{ path: '/tmp/qm-setup.exe', size: 5 * 1048576 }],
      applies: [{ ok: true }],
      status: 'Установщик запущен — приложение закроется и обновится автоматически.',
      enabled: false,
    },
    {
      name: 'installer fails to apply and the portable download fails',
      downloads: [{ path: '/tmp/qm-setup.exe', size: 1048576 }, { error: 'нет сети' }],
      applies: [{ error: 'установщик не запустился' }],
      status: 'Ошибка установки: установщик не запустился',
      enabled: true,
    },
    {
      name: 'installer fails, the portable file applies',
      downloads: [{ path: '/tmp/qm-setup.exe', size: 1048576 }, { path: '/tmp/qm.exe', size: 1048576 }],
      applies: [{ error: 'установщик не запустился' }, { ok: true }],
      status: 'Портативное обновление запущено — приложение перезапустится.',
      enabled: false,
    },
    {
      name: 'download fails',
      downloads: [{ error: 'SHA256 не совпадает' }],
      applies: [],
      status: 'Ошибка загрузки: SHA256 не совпадает',
      enabled: true,
    },
  ];

  it('runs the steps and leaves the buttons as each outcome needs', async () => {
    await withServer({}, async (server) => {
      for (const c of cases) {
        await withPage(browser, server, {}, async ({ page }) => {
          const prefix = await trustedPrefix(page);
          manifest.set({
            versionName: '0.3.22', url: prefix + 'q.exe', sha256: SHA,
            installer_url: prefix + 'setup.exe', installer_sha256: 'CD'.repeat(32),
          });
          const sent = [];
          const downloads = [...c.downloads];
          const applies = [...c.applies];
          await page.route('**/api/update-download', (route) => {
            sent.push(['download', route.request().postDataJSON()]);
            return route.fulfill({ json: downloads.shift() });
          });
          await page.route('**/api/update-apply', (route) => {
            sent.push(['apply', route.request().postDataJSON()]);
            return route.fulfill({ json: applies.shift() });
          });
          await page.click('#nav-devices');
          await page.waitForFunction(() => !document.getElementById('update-now').classList.contains('hidden'));
          await page.click('#update-now');
          await page.waitForFunction((s) => document.getElementById('update-status').textContent === s, c.status);
          assert.deepEqual(sent[0], ['download', { url: prefix + 'setup.exe', sha256: 'CD'.repeat(32) }], c.name);
          if (sent.length > 2) assert.deepEqual(sent[2], ['download', { url: prefix + 'q.exe', sha256: SHA }], c.name);
          assert.equal(await page.isEnabled('#update-now'), c.enabled, c.name);
          assert.equal(await page.isEnabled('#nav-update'), c.enabled, c.name);
          if (c.enabled) assert.equal(await textOf(page, 'nav-update'), '⬆️ Обновление', c.name);
        });
      }
    });
    manifest.reset();
  });

  it('a check while the download runs leaves both buttons disabled', async () => {
    // The page's own check at start is skipped: only the test's checks run.
    const setup = (page) => page.addInitScript(() => {
      localStorage.setItem('qm-last-update-check', String(Date.now()));
    });
    await withServerPage(browser, { page: { setup } }, async ({ page }) => {
      const prefix = await trustedPrefix(page);
      manifest.set({ versionName: '0.3.22', url: prefix + 'q.exe', sha256: SHA });
      const downloads = [];
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**/api/update-download', async (route) => {
        downloads.push(route.request().postDataJSON());
        await held;
        await route.fulfill({ json: { error: 'нет сети' } });
      });
      await page.click('#nav-devices');
      await page.waitForFunction(() => !document.getElementById('update-now').classList.contains('hidden'));
      const downloading = page.waitForRequest('**/api/update-download');
      await page.click('#update-now');
      await downloading;

      // Opening the devices screen again checks again; the check has run to
      // its end once it has stored the time of the check.
      await page.evaluate(() => localStorage.setItem('qm-last-update-check', '0'));
      await page.click('#nav-vault');
      await page.click('#nav-devices');
      await page.waitForFunction(() => localStorage.getItem('qm-last-update-check') !== '0');
      assert.ok(await page.isDisabled('#update-now'));
      assert.ok(await page.isDisabled('#nav-update'));
      assert.equal(await textOf(page, 'update-status'), 'Скачиваем обновление…');
      assert.equal(await textOf(page, 'nav-update'), '⬆️ Скачиваем обновление…');

      release();
      await page.waitForFunction(() => document.getElementById('update-status').textContent
        === 'Ошибка загрузки: нет сети');
      assert.equal(downloads.length, 1);
      assert.ok(await page.isEnabled('#update-now'));
      // With the update over, a check offers it again.
      assert.match(await check(page), /^Доступна версия 0\.3\.22/);
      assert.ok(await page.isEnabled('#update-now'));
    }).finally(() => manifest.reset());
  });
});
