// Shared pieces of the page tests: the real program's server on a free port
// with a temporary vault folder and HOME, Debian's Chromium driven through
// playwright-core, and a page wrapper that collects everything that would show
// up as an error in the browser console.
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BIN_DIR = process.env.QM_BIN_DIR || path.resolve(here, '../../../build/bin');
export const ARTIFACTS = process.env.QM_ARTIFACTS || path.resolve(here, '../../../build/artifacts');

const CHROMIUM_ARGS = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync', '--disable-quic',
];

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

// Starts build/bin/qm-test-server on a free port with a fresh folder:
//   <tmp>/data/vault.json (the vault path), <tmp>/data/settings.json when
//   `settings` is given, <tmp>/home as HOME and <tmp>/appdata as APPDATA;
//   `env` adds variables. `args` go to the server after its own
//   (--maker-sync-url and the like).
export async function startServer({ settings, env = {}, args = [] } = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), 'qm-page-'));
  const dataDir = path.join(dir, 'data');
  const home = path.join(dir, 'home');
  await mkdir(dataDir, { recursive: true });
  await mkdir(home, { recursive: true });
  const appdata = path.join(dir, 'appdata');
  await mkdir(appdata, { recursive: true });
  const vault = path.join(dataDir, 'vault.json');
  if (settings) await writeSettings(dataDir, settings);

  let lastError = null;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const proc = spawn(path.join(BIN_DIR, 'qm-test-server'), ['--vault', vault, '--port', String(port), ...args], {
      env: {
        ...process.env,
        HOME: home,
        APPDATA: appdata,
        XDG_DATA_HOME: path.join(home, '.local', 'share'),
        XDG_CONFIG_HOME: path.join(home, '.config'),
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    proc.stdout.on('data', (d) => { output += d; });
    proc.stderr.on('data', (d) => { output += d; });
    let exited = false;
    const exitPromise = new Promise((resolve) => proc.once('exit', () => { exited = true; resolve(); }));
    proc.once('error', (e) => { output += String(e); exited = true; });

    const deadline = Date.now() + 15000;
    let up = false;
    while (!exited && Date.now() < deadline) {
      if (await canConnect(port)) { up = true; break; }
      await sleep(50);
    }
    if (up) {
      const origin = `http://127.0.0.1:${port}`;
      return {
        port, origin, url: origin + '/', dir, dataDir, vault, appdata,
        output: () => output,
        writeSettings: (s) => writeSettings(dataDir, s),
        api: (p, body) => nodeApi(origin, p, body),
        async stop() {
          if (!exited) {
            proc.kill('SIGTERM');
            const timer = setTimeout(() => { if (!exited) proc.kill('SIGKILL'); }, 3000);
            await exitPromise;
            clearTimeout(timer);
          }
          await rm(dir, { recursive: true, force: true });
        },
      };
    }
    if (!exited) proc.kill('SIGKILL');
    await exitPromise;
    lastError = new Error(`qm-test-server did not start on port ${port}: ${output}`);
  }
  await rm(dir, { recursive: true, force: true });
  throw lastError;
}

async function writeSettings(dataDir, settings) {
  await writeFile(path.join(dataDir, 'settings.json'), JSON.stringify(settings, null, 2));
}

// The API from the test itself (no browser): used to prepare a vault.
async function nodeApi(origin, p, body) {
  const res = await fetch(origin + p, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  });
  return res.json();
}

// Creates the vault through the API and saves entries in order; returns the
// ids in the same order.
export async function seedVault(server, password, entries = []) {
  const created = await server.api('/api/create', { password });
  if (!created.token) throw new Error('create failed: ' + JSON.stringify(created));
  const ids = [];
  for (const e of entries) {
    if (e.pause) {
      await sleep(e.pause);
      continue;
    }
    const reply = await server.api('/api/save', { token: created.token, ...e });
    if (!reply.ok) throw new Error('save failed: ' + JSON.stringify(reply));
    ids.push(reply.id);
  }
  await server.api('/api/lock', { token: created.token });
  return ids;
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: false, args: CHROMIUM_ARGS });
}

// A fresh context (its own profile, in `timezoneId` when given) with one page
// on the server. Every console error, page error, failed request, HTTP error
// status and unexpected dialog is collected in `problems`; `expectClean()`
// fails the test with them.
export async function openPage(browser, server, { clock = false, clipboard = false, time, setup, timezoneId } = {}) {
  const context = await browser.newContext({
    viewport: { width: 1180, height: 780 }, locale: 'ru-RU', timezoneId, acceptDownloads: true,
  });
  // The update check never reaches the maker's host: before any script of
  // the page runs, the manifest address points at this process's loopback
  // fake (a test may point it elsewhere first).
  const manifest = await manifestServer();
  await context.addInitScript((url) => {
    try {
      if (!localStorage.getItem('qm-manifest-url')) localStorage.setItem('qm-manifest-url', url);
    } catch (e) {
      // a page without local storage needs no manifest
    }
  }, manifest.url);
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  const page = await context.newPage();
  const problems = [];
  const apiCalls = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('requestfailed', (req) => {
    // A media element that stops loading once it has what it needs is not a failure.
    if (req.resourceType() === 'media' && /ERR_ABORTED/.test(req.failure()?.errorText || '')) return;
    problems.push(`request failed: ${req.url()} ${req.failure()?.errorText}`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) problems.push(`HTTP ${res.status()}: ${res.url()}`);
  });
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith('/api/')) apiCalls.push(url.pathname);
  });
  const dialogs = { handler: null, seen: [] };
  page.on('dialog', async (dialog) => {
    dialogs.seen.push(`${dialog.type()}: ${dialog.message()}`);
    if (dialogs.handler) {
      await dialogs.handler(dialog);
    } else {
      problems.push(`unexpected ${dialog.type()}: ${dialog.message()}`);
      await dialog.dismiss();
    }
  });
  if (clock) await page.clock.install(time !== undefined ? { time } : {});
  if (setup) await setup(page);
  // The start-up requests (/api/status, /api/settings) are answered before a
  // test begins. networkidle alone is not enough: on a loaded machine it can
  // come in the pause between the page's module files and its first request.
  const startup = Promise.all(['/api/status', '/api/settings'].map((p) => page.waitForResponse(
    (res) => new URL(res.url()).pathname === p, { timeout: 60000 })));
  startup.catch(() => {});
  await page.goto(server.url, { waitUntil: 'networkidle' });
  await startup;
  // A page on the test clock gets no time but what the test gives it
  // (runFor, fastForward): left to flow, the time a loaded machine takes
  // between two steps would count against the page's timers.
  if (clock) await pauseClock(page);
  return {
    context, page, problems, apiCalls, dialogs,
    expectClean() {
      if (problems.length) throw new Error('browser reported problems:\n  ' + problems.join('\n  '));
    },
    async close() {
      await context.close();
    },
  };
}

// Stops the page's test clock a moment after its present time; the clock
// keeps flowing until the call lands, so a loaded machine may need a longer
// moment (pausing in the past is refused).
async function pauseClock(page) {
  for (let ahead = 10; ; ahead *= 10) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now()) + ahead);
      return;
    } catch (e) {
      if (ahead >= 100000 || !/past/.test(String(e && e.message))) throw e;
    }
  }
}

// --------------------------------------------------------------- page helpers

export async function isVisible(page, id) {
  return page.locator('#' + id).isVisible();
}

export async function waitVisible(page, id, timeout = 30000) {
  await page.locator('#' + id).waitFor({ state: 'visible', timeout });
}

export async function waitHidden(page, id, timeout = 30000) {
  await page.locator('#' + id).waitFor({ state: 'hidden', timeout });
}

export async function textOf(page, id) {
  return page.locator('#' + id).textContent();
}

// Unlocks through the unlock screen (open mode) and waits for the list.
export async function unlockInPage(page, password) {
  await page.waitForFunction(() => typeof state === 'object');
  await page.fill('#password', password);
  await page.press('#password', 'Enter');
  await waitVisible(page, 'screen-list');
}

// Titles of the list rows as shown, top to bottom.
export async function listTitles(page) {
  return page.locator('#list .row .row-title').allTextContents();
}

export async function readClipboard(page) {
  return page.evaluate(() => navigator.clipboard.readText());
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await page.screenshot({ path: file });
  return file;
}

// Whether this server already answers /api/settings (the settings endpoints
// land separately); tests of settings-driven behaviour skip until it does.
export async function servesSettings(server) {
  const reply = await server.api('/api/settings', {});
  return reply && typeof reply === 'object' && reply.settings !== undefined;
}

// ------------------------------------------------------- server and page runs

// Runs `body(tab)` on a fresh page of `server` (`options` as for openPage).
// The page must have reported no problem by the end; it is closed whatever
// happens.
export async function withPage(browser, server, options, body) {
  const tab = await openPage(browser, server, options);
  try {
    await body(tab);
    tab.expectClean();
  } finally {
    await tab.close();
  }
}

// Runs `body(server)` on a fresh server, stopped afterwards whatever
// happens. `settings` goes to startServer; with `password` the vault is
// created first and `entries` are saved in it (seedVault). With
// `skipUnlessSettings` (the test's context) the test is skipped while the
// server does not answer /api/settings.
export async function withServer({ settings, args, password, entries, skipUnlessSettings } = {}, body) {
  const server = await startServer({ settings, args });
  try {
    if (skipUnlessSettings && !(await servesSettings(server))) {
      skipUnlessSettings.skip('the server does not answer /api/settings yet');
      return;
    }
    if (password !== undefined) await seedVault(server, password, entries);
    await body(server);
  } finally {
    await server.stop();
  }
}

// withServer with one page on the server (`page`: openPage's options) as
// withPage: runs `body(tab, server)`.
export async function withServerPage(browser, { page, ...serverOptions } = {}, body) {
  await withServer(serverOptions, (server) => withPage(browser, server, page, (tab) => body(tab, server)));
}

// ------------------------------------------------------------- manifest fake

// The update manifest on loopback, one per test process: it answers every
// GET with the manifest that the test set (by default the running version,
// so that a page's automatic check finds nothing), with the header that lets
// the page read it from another origin, and counts the requests.
let manifestFake = null;

export async function manifestServer() {
  if (manifestFake) return manifestFake;
  const fake = {
    body: JSON.stringify({ versionName: '0.3.21' }),
    status: 200,
    requests: 0,
    url: '',
    set(manifest, status = 200) {
      this.body = typeof manifest === 'string' ? manifest : JSON.stringify(manifest);
      this.status = status;
    },
    reset() {
      this.set({ versionName: '0.3.21' });
      this.requests = 0;
    },
  };
  const srv = http.createServer((req, res) => {
    fake.requests += 1;
    res.writeHead(fake.status, {
      'Content-Type': 'application/json',
      'Access-Control-Allow-Origin': '*',
      'Cache-Control': 'no-store',
    });
    res.end(fake.body);
  });
  srv.unref();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  fake.url = `http://127.0.0.1:${srv.address().port}/quelmora/desktop/latest.json`;
  manifestFake = fake;
  return fake;
}

// ------------------------------------------------------------- fake sync server

// build/bin/qm-fake-sync: the sync server (and the maker's sync service) of
// the C++ tests as a program. `control(path, body)` posts to its "/_fake/"
// paths (faults, recorded requests, devices, entries).
export async function startFakeSync() {
  const proc = spawn(path.join(BIN_DIR, 'qm-fake-sync'), [], { stdio: ['ignore', 'pipe', 'pipe'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('qm-fake-sync did not start: ' + out)), 15000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /fake sync: (http:\/\/\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.once('exit', () => reject(new Error('qm-fake-sync ended: ' + out)));
  });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const post = async (p, body) => {
    const res = await fetch(url + p, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}),
    });
    return res.json();
  };
  return {
    url,
    post,
    control: (p, body) => post('/_fake/' + p, body),
    async stop() {
      proc.kill('SIGTERM');
      await exited;
    },
  };
}

// ------------------------------------------------------------- downloads

// Runs `action` (which makes the page offer a file) and returns the offered
// file's name and its text.
export async function downloadOf(page, action) {
  const [download] = await Promise.all([page.waitForEvent('download'), action()]);
  const file = await download.path();
  return { name: download.suggestedFilename(), text: await readFile(file, 'utf8') };
}
