// The entry screens in real Chromium against the real server: a new entry
// with the generator, view, show/hide, favourite and agent toggles, edit,
// delete; search, favourite filter, Russian collation and date sort; the
// generator and the strength meter themselves.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  isVisible, launchBrowser, listTitles, screenshot, textOf, unlockInPage, waitVisible,
  withServerPage,
} from './lib/harness.mjs';

const PASSWORD = 'коала-2026';
const MASK = '••••••••••••';

const UPPER = 'ABCDEFGHJKLMNPQRSTUVWXYZ';
const LOWER = 'abcdefghijkmnopqrstuvwxyz';
const DIGITS = '23456789';
const SYMBOLS = '!@#$%^&*()-_=+[]{};:,.?';

function checkGenerated(pw, length) {
  assert.equal(pw.length, length, pw);
  for (const set of [UPPER, LOWER, DIGITS, SYMBOLS]) {
    assert.ok([...pw].some((c) => set.includes(c)), `${pw} lacks one of ${set}`);
  }
  for (const c of pw) assert.ok((UPPER + LOWER + DIGITS + SYMBOLS).includes(c), `${pw}: ${c}`);
  assert.doesNotMatch(pw, /[IOl01]/);
}

describe('entry screens', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  it('a new entry with the generator: save, view, favourite, agents, edit, delete', async () => {
    await withServerPage(browser, { password: PASSWORD }, async (tab, server) => {
      const { page } = tab;
      await unlockInPage(page, PASSWORD);
      await page.click('#new-btn');
      await waitVisible(page, 'screen-form');
      assert.equal(await textOf(page, 'form-title'), 'Новая запись');
      assert.equal(await textOf(page, 'title'), 'Новая запись');
      assert.equal(await page.inputValue('#gen-length'), '20');
      assert.equal(await textOf(page, 'pwd-strength'), '');

      await page.selectOption('#gen-length', '16');
      await page.click('#gen-btn');
      const generated = await page.inputValue('#i-password');
      checkGenerated(generated, 16);
      assert.equal(await textOf(page, 'pwd-strength'), 'стойкий');
      assert.equal(await page.getAttribute('#pwd-strength', 'class'), 'strength strong');

      // The page checks nothing itself: the server's refusal shows in the form.
      await page.click('#form-save');
      await page.waitForFunction(() => document.getElementById('form-error').textContent !== '');
      assert.equal(await textOf(page, 'form-error'), 'укажите название записи');
      assert.ok(await isVisible(page, 'screen-form'));

      await page.fill('#i-title', 'GitHub');
      await page.fill('#i-login', 'octo@example.com');
      await page.fill('#i-url', 'https://github.com/login');
      await page.fill('#i-notes', 'первая строка\nвторая строка');
      await screenshot(page, 'entry-form.png');
      await page.click('#form-save');
      await waitVisible(page, 'screen-item');

      const id = await page.evaluate(() => state.current.id);
      assert.equal(await textOf(page, 'title'), 'GitHub');
      assert.equal(await textOf(page, 'item-title'), 'GitHub');
      assert.equal(await textOf(page, 'item-sub'), id);
      assert.equal(await textOf(page, 'item-avatar'), 'G');
      assert.equal(await textOf(page, 'item-login'), 'octo@example.com');
      assert.equal(await textOf(page, 'item-url'), 'https://github.com/login');
      assert.equal(await textOf(page, 'item-notes'), 'первая строка\nвторая строка');
      assert.equal(await textOf(page, 'item-password'), MASK);
      assert.equal(await textOf(page, 'item-favorite'), '☆ В избранное');
      assert.equal(await textOf(page, 'item-agent'), 'нет доступа');
      assert.equal(await textOf(page, 'item-agent-toggle'), 'разрешить');

      // Show and hide the password.
      await page.click('#item-toggle-password');
      assert.equal(await textOf(page, 'item-password'), generated);
      assert.equal(await textOf(page, 'item-toggle-password'), 'скрыть');
      await page.click('#item-toggle-password');
      assert.equal(await textOf(page, 'item-password'), MASK);
      assert.equal(await textOf(page, 'item-toggle-password'), 'показать');
      await screenshot(page, 'entry-view.png');

      // Favourite, then agent access; both show in the list after going back.
      await page.click('#item-favorite');
      await page.waitForFunction(() => document.getElementById('item-favorite').textContent === '★ В избранном');
      await page.click('#item-agent-toggle');
      await page.waitForFunction(() => document.getElementById('item-agent').textContent === 'доступна агентам');
      assert.equal(await textOf(page, 'item-agent-toggle'), 'запретить');
      await page.click('#item-back');
      await waitVisible(page, 'screen-list');
      assert.equal(await textOf(page, 'title'), 'Хранилище');
      assert.deepEqual(await listTitles(page), ['★ GitHub🤖']);
      assert.equal(await page.locator('#list .row .agent-badge').count(), 1);

      // Edit keeps the favourite mark (the form sends no favourite).
      await page.click('#list .row');
      await waitVisible(page, 'screen-item');
      await page.click('#item-edit');
      await waitVisible(page, 'screen-form');
      assert.equal(await textOf(page, 'form-title'), 'Редактировать запись');
      assert.equal(await textOf(page, 'title'), 'Редактировать');
      assert.equal(await page.inputValue('#i-password'), generated);
      assert.ok(await page.isChecked('#i-agent'));
      await page.fill('#i-login', 'hubot@example.com');
      await page.click('#form-save');
      await page.waitForFunction(() => document.getElementById('item-login').textContent === 'hubot@example.com');
      assert.equal(await textOf(page, 'item-favorite'), '★ В избранном');
      assert.equal(await textOf(page, 'item-agent'), 'доступна агентам');
      const stored = await server.api('/api/list', { token: await page.evaluate(() => state.token) });
      assert.equal(stored.items.length, 1);
      assert.equal(stored.items[0].favorite, true);
      assert.equal(stored.items[0].login, 'hubot@example.com');

      // Cancelling a form goes back to the list under the vault heading.
      await page.click('#item-edit');
      await page.fill('#i-title', 'не сохранится');
      await page.click('#form-cancel');
      await waitVisible(page, 'screen-list');
      assert.equal(await textOf(page, 'title'), 'Хранилище');
      assert.deepEqual(await listTitles(page), ['★ GitHub🤖']);

      // Delete asks first; declining keeps the entry.
      const asked = [];
      let answer = false;
      tab.dialogs.handler = async (dialog) => {
        asked.push(dialog.message());
        if (answer) await dialog.accept(); else await dialog.dismiss();
      };
      await page.click('#list .row');
      await waitVisible(page, 'screen-item');
      await page.click('#item-delete');
      assert.deepEqual(asked, ['Удалить запись «GitHub»?']);
      assert.ok(await isVisible(page, 'screen-item'));
      answer = true;
      await page.click('#item-delete');
      await waitVisible(page, 'screen-list');
      assert.equal(await textOf(page, 'list-caption'), 'Записи · 0');
      assert.ok(await isVisible(page, 'empty'));
      assert.equal(await page.evaluate(() => state.current), null);
      const after = await server.api('/api/list', { token: await page.evaluate(() => state.token) });
      assert.deepEqual(after.items, []);
    });
  });

  it('search, favourite filter, Russian collation and date sort', async () => {
    const entries = [
      { title: 'GitHub', login: 'octo@example.com', password: 'x', url: 'https://github.com', favorite: true, agent_allow: true },
      { title: 'Почта', login: 'git-bot@mail.example', password: 'y' },
      { title: 'еда', login: '' },
      { title: 'ёлка', login: 'santa@example.com', favorite: true },
      { pause: 1100 },
      { title: 'Жук', login: 'beetle' },
      { title: 'яма', login: 'pit' },
      { title: '<img src=x onerror=alert(1)>', login: '<b>bold</b>' },
      { pause: 1100 },
    ];
    await withServerPage(browser, { password: PASSWORD, entries }, async ({ page }, server) => {
      // Re-save one entry: the last saved of all.
      const prep = await server.api('/api/unlock', { password: PASSWORD });
      const mail = prep.items.find((i) => i.title === 'Почта');
      assert.ok((await server.api('/api/save', { token: prep.token, id: mail.id, title: 'Почта', login: 'git-bot@mail.example', password: 'y2' })).ok);
      const serverList = (await server.api('/api/list', { token: prep.token })).items;
      await server.api('/api/lock', { token: prep.token });

      await unlockInPage(page, PASSWORD);
      assert.equal(await textOf(page, 'list-caption'), 'Записи · 7');
      await screenshot(page, 'vault-list.png');

      // Outside text is shown as text, never as markup.
      assert.equal(await page.locator('#list img').count(), 0);
      assert.equal(await page.locator('#list b').count(), 0);
      assert.ok((await listTitles(page)).includes('<img src=x onerror=alert(1)>'));

      // Russian collation: "ё…" between "е…" and "ж…".
      const titles = (await listTitles(page)).map((s) => s.replace(/^★ /, '').replace('🤖', ''));
      const cyr = titles.filter((s) => ['еда', 'ёлка', 'Жук', 'яма'].includes(s));
      assert.deepEqual(cyr, ['еда', 'ёлка', 'Жук', 'яма']);

      // Search over title and login; surrounding spaces do not matter.
      for (const query of ['git', '  git  ', 'GIT']) {
        await page.fill('#search', query);
        const found = (await listTitles(page)).sort();
        assert.deepEqual(found, ['★ GitHub🤖', 'Почта'].sort(), query);
        assert.equal(await textOf(page, 'list-caption'), 'Записи · 2', query);
        assert.ok(!(await isVisible(page, 'empty')), query);
      }
      await page.selectOption('#list-filter', 'fav');
      assert.deepEqual(await listTitles(page), ['★ GitHub🤖']);
      await page.fill('#search', 'ничего такого нет');
      assert.equal(await textOf(page, 'list-caption'), 'Записи · 0');
      assert.ok(await isVisible(page, 'empty'));
      await page.fill('#search', '');
      assert.deepEqual((await listTitles(page)).sort(), ['★ GitHub🤖', '★ ёлка'].sort());
      await page.selectOption('#list-filter', 'all');

      // By date: the entry saved last comes first; same-second ties keep the server's order.
      await page.selectOption('#list-sort', 'updated');
      const byDate = (await listTitles(page)).map((s) => s.replace(/^★ /, '').replace('🤖', ''));
      assert.equal(byDate[0], 'Почта');
      const expected = serverList
        .map((it, i) => ({ it, i }))
        .sort((a, b) => Number(b.it.updated_at) - Number(a.it.updated_at) || a.i - b.i)
        .map(({ it }) => it.title);
      assert.deepEqual(byDate, expected);
      assert.equal(await page.evaluate(() => state.sortMode), 'updated');
    });
  });

  it('refreshStatusIfPossible reloads the list for the other screens, only with a session', async () => {
    await withServerPage(browser, { password: PASSWORD, entries: [{ title: 'Первая' }] }, async (tab, server) => {
      const { page } = tab;
      // Locked: nothing is asked of the server.
      const before = tab.apiCalls.length;
      await page.evaluate(() => refreshStatusIfPossible());
      assert.equal(tab.apiCalls.length, before);

      await unlockInPage(page, PASSWORD);
      // An entry that arrived behind the page's back (an import, a sync).
      const token = await page.evaluate(() => state.token);
      assert.ok((await server.api('/api/save', { token, title: 'Вторая' })).ok);
      await page.evaluate(() => refreshStatusIfPossible());
      assert.deepEqual(await listTitles(page), ['Вторая', 'Первая']);
      assert.equal(await textOf(page, 'list-caption'), 'Записи · 2');
    });
  });

  it('entry replies that arrive after a lock leave nothing in the page', async () => {
    const entries = [{ title: 'Почта', login: 'me@example.com', password: 'секрет-почты', notes: 'пин 4321' }];
    await withServerPage(browser, { password: PASSWORD, entries }, async ({ page }) => {
      await unlockInPage(page, PASSWORD);
      const id = await page.evaluate(() => state.items[0].id);
      // The server answers while the session is open; the page gets the
      // replies only once it has locked.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      const hold = async (p) => {
        let answered;
        const reply = new Promise((resolve) => { answered = resolve; });
        await page.route('**' + p, async (route) => {
          const response = await route.fetch();
          answered(response);
          await held;
          await route.fulfill({ response });
        });
        return { reply };
      };
      const { reply: itemReply } = await hold('/api/item');
      const { reply: listReply } = await hold('/api/list');
      await page.evaluate((itemId) => {
        window.lateItem = import('/entries.js').then((m) => m.openItem(itemId));
        window.lateList = refreshStatusIfPossible();
      }, id);
      assert.match(await (await itemReply).text(), /секрет-почты/);
      assert.match(await (await listReply).text(), /Почта/);

      await page.evaluate(() => lock());
      release();
      await page.evaluate(() => Promise.all([window.lateItem, window.lateList]));
      assert.equal(await page.evaluate(() => state.current), null);
      assert.deepEqual(await page.evaluate(() => state.items), []);
      assert.ok(!(await page.evaluate(() => JSON.stringify(state))).includes('Почта'));
      assert.ok(await isVisible(page, 'screen-unlock'));
      assert.ok(!(await isVisible(page, 'screen-item')));
      assert.equal(await page.locator('#list .row').count(), 0);
      assert.equal(await textOf(page, 'item-title'), '');
      assert.equal(await textOf(page, 'title'), 'Хранилище');
    });
  });

  it('generator and strength meter', async () => {
    await withServerPage(browser, {}, async ({ page }) => {
      const generated = await page.evaluate(() => {
        const out = [];
        for (const n of [16, 20, 24, 32]) {
          for (let k = 0; k < 200; k++) {
            const pw = generatePassword(n);
            out.push([n, pw, passwordStrength(pw)[0]]);
          }
        }
        return out;
      });
      for (const [n, pw, rating] of generated) {
        checkGenerated(pw, n);
        assert.equal(rating, 'стойкий', pw);
      }
      // Over 800 draws every character of the 80-character alphabet shows up.
      const seen = new Set(generated.flatMap(([, pw]) => [...pw]));
      assert.equal(seen.size, 80);

      const cases = [
        ['abc', 'слабый', 'weak'],
        ['abcdefghij1', 'средний', 'ok'],        // 11 characters, 2 classes: score 19
        ['Abcdefghijk1!xy', 'стойкий', 'strong'], // 15 characters, 4 classes: score 31
        ['Abcdefg1!x', 'средний', 'ok'],          // 10 characters, 4 classes: score 26
        ['Abcdef1!x', 'слабый', 'weak'],          // 9 characters: weak whatever the score
        ['abcdefghijklmnopqr', 'средний', 'ok'],  // 18 + 4 = 22
        ['пароль-пароль-пароль', 'средний', 'ok'], // Cyrillic counts as "other": 20 + 4
      ];
      for (const [text, label, cls] of cases) {
        assert.deepEqual(await page.evaluate((s) => passwordStrength(s), text), [label, cls], text);
      }
    });
  });
});
