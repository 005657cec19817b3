// The settings screen (form, self-test, rollback, diagnostics), the
// getting-started screen and the update check with its update flow. Texts
// from the server, the manifest and the entries always go into the page as
// text, never as markup.
import {
  $, api, appSettings, errorOf, on, onLock, run, screen, setTitle, state, t, textOf,
} from './core.js';
import { renderList, webAddress } from './entries.js';
import { DESKTOP_MANIFEST, TRUSTED_UPDATE_PREFIX } from './build.js';

export const UPDATE_CHECK_KEY = 'qm-last-update-check';
const LAST_SEEN_KEY = 'qm-last-seen-version';
const SKIP_KEY = 'qm-skip-version';
const MANIFEST_KEY = 'qm-manifest-url';
const UPDATE_INTERVAL_MS = 86400000;
export const STATUS_CLEAR_MS = 2500;
const DIAG_CLEAR_MS = 2000;
// What a locked page says where a button needs the session.
const UNLOCK_FIRST = 'Сначала разблокируйте хранилище';

// ui.js owns reading and applying the settings (timers, language); this
// module calls them through these hooks.
let hooks = { loadSettings: async () => {}, applySettings: () => {} };
export function initSettings(h) {
  hooks = h;
}

// Replies that were asked for before a lock and arrive after it are dropped.
let lockEpoch = 0;

// ---------------------------------------------------------------- helpers

const statusTimers = new Map();

// Shows `text` in a status line and empties the line after `ms`, unless
// something else was written there meanwhile.
export function flashStatus(id, text, ms) {
  const el = $(id);
  el.textContent = text;
  const old = statusTimers.get(id);
  if (old !== undefined) clearTimeout(old);
  statusTimers.set(id, setTimeout(() => {
    statusTimers.delete(id);
    if (el.textContent === text) el.textContent = '';
  }, ms));
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// Copies without the clearing timer: diagnostics and the AI client's
// configuration hold no secret.
function copyPlain(text) {
  try {
    navigator.clipboard.writeText(text).catch(() => {});
  } catch (e) {
    // a refused clipboard is ignored
  }
}

// ---------------------------------------------------------------- settings form

// A stored value that none of a select's options carries (a settings file
// written by hand or by another version) shows as one more option, chosen,
// so that saving keeps it unless the user picks another.
function selectValue(id, value, label) {
  const select = $(id);
  for (const extra of select.querySelectorAll('option[data-stored]')) extra.remove();
  const text = String(value);
  if (!Array.from(select.options).some((o) => o.value === text)) {
    const option = document.createElement('option');
    option.value = text;
    option.textContent = label(text);
    option.dataset.stored = '1';
    select.append(option);
  }
  select.value = text;
}

// Fills the form from `appSettings`; applySettings runs it before the
// language is applied.
export function fillSettingsForm() {
  $('set-autostart').checked = appSettings.autostart === true;
  $('set-minimized').checked = appSettings.start_minimized === true;
  let minutes = appSettings.lock_minutes;
  if (minutes === undefined || minutes === null || minutes === 0) minutes = 5;
  selectValue('set-lock', minutes, (v) => v + ' мин');
  let seconds = appSettings.clipboard_seconds;
  if (seconds === undefined || seconds === null) seconds = 20;
  selectValue('set-clipboard', seconds, (v) => v + ' сек');
  $('set-language').value = appSettings.language === 'en' ? 'en' : 'ru';
  $('set-capture').checked = appSettings.capture_protection !== false;
  $('set-updates').checked = appSettings.check_updates !== false;
}

export async function saveSettings() {
  const minutes = parseInt($('set-lock').value, 10);
  const seconds = parseInt($('set-clipboard').value, 10);
  const form = {
    autostart: $('set-autostart').checked,
    start_minimized: $('set-minimized').checked,
    lock_minutes: Number.isNaN(minutes) ? 5 : minutes,
    clipboard_seconds: Number.isNaN(seconds) ? null : seconds,
    language: $('set-language').value,
    check_updates: $('set-updates').checked,
    capture_protection: $('set-capture').checked,
    notify_remote: $('set-notify').checked,
    sound_notifications: $('set-sound').checked,
  };
  const reply = await api('/api/settings-save', { settings: form });
  const err = errorOf(reply);
  if (err) {
    $('settings-status').textContent = err;
    return;
  }
  Object.assign(appSettings, isObject(reply.settings) ? reply.settings : form);
  hooks.applySettings();
  flashStatus('settings-status', 'Настройки сохранены ✓', STATUS_CLEAR_MS);
}

export async function openSettingsScreen() {
  screen('screen-settings');
  setTitle(t('title.settings'));
  await hooks.loadSettings();
  await loadDiagnostics();
  await loadRollbackState();
}

// ---------------------------------------------------------------- diagnostics

const kb = (n) => Math.round((typeof n === 'number' && Number.isFinite(n) ? n : 0) / 1024);

export async function loadDiagnostics() {
  const r = await api('/api/diagnostics', {});
  const err = errorOf(r);
  if (err) {
    $('diag-text').textContent = err;
    return;
  }
  let lastSync = 'никогда';
  if (r.last_sync_at) {
    lastSync = new Date(Number(r.last_sync_at) * 1000).toLocaleString()
      + (r.last_sync_ok === true ? ' (ok)' : ' (ошибка: ' + textOf(r.last_sync_error) + ')');
  }
  const lines = [
    'QuelMora ' + textOf(r.version) + ' · ' + textOf(r.os) + '/' + textOf(r.arch),
    'Папка данных: ' + textOf(r.data_dir),
    'Vault: ' + textOf(r.vault_path) + ' (' + kb(r.vault_size) + ' КБ)',
    'Sync-состояние: ' + textOf(r.sync_path),
    'Сервер: ' + (textOf(r.server) || 'не настроен'),
    'Device ID: ' + (textOf(r.device_id) || '—'),
    'Последняя синхронизация: ' + lastSync,
    'Лог: ' + textOf(r.log_path) + ' (' + kb(r.log_size) + ' КБ)',
  ];
  $('diag-text').textContent = lines.join('\n');
}

function copyDiagnostics() {
  copyPlain($('diag-text').textContent);
  flashStatus('diag-status', 'Диагностика скопирована ✓', DIAG_CLEAR_MS);
}

// The log tells what agents were given: its buttons work under the session.
async function openLog() {
  if (!state.token) {
    $('diag-status').textContent = UNLOCK_FIRST;
    return;
  }
  const err = errorOf(await api('/api/open-log', { token: state.token }));
  $('diag-status').textContent = err || 'Открываю лог…';
}

async function clearLog() {
  if (!state.token) {
    $('diag-status').textContent = UNLOCK_FIRST;
    return;
  }
  if (!confirm('Очистить лог-файл?')) return;
  const err = errorOf(await api('/api/clear-log', { token: state.token }));
  if (err) {
    $('diag-status').textContent = err;
    return;
  }
  $('diag-status').textContent = 'Лог очищен ✓';
  await loadDiagnostics();
}

async function openDataFolder() {
  const err = errorOf(await api('/api/open-data-folder', {}));
  if (err) $('settings-status').textContent = err;
}

// ---------------------------------------------------------------- self-test

const SELF_TEST_ROWS = [
  ['vault', 'Хранилище'],
  ['unlocked', 'Разблокировано'],
  ['sync', 'Синхронизация'],
  ['mcp', 'MCP-сервер'],
  ['notifications', 'Уведомления (звук)'],
  ['audit', 'Журнал доступа'],
  ['agents', 'Агенты'],
];

async function runSelfTest() {
  const box = $('self-test-result');
  box.textContent = 'Проверяем…';
  const r = await api('/api/self-test', {});
  const err = errorOf(r);
  if (err) {
    box.textContent = 'Ошибка: ' + err;
    return;
  }
  box.replaceChildren(...SELF_TEST_ROWS.map(([key, label]) => {
    const check = isObject(r[key]) ? r[key] : {};
    const row = document.createElement('div');
    row.className = 'self-test-row';
    row.textContent = (check.ok === true ? '✅' : '⚠️') + ' ' + label + ': ' + textOf(check.detail);
    return row;
  }));
}

// ---------------------------------------------------------------- rollback

export async function loadRollbackState() {
  const r = await api('/api/update-rollback-status', {});
  $('rollback-field').classList.toggle('hidden', !(r && r.available === true));
}

async function rollback() {
  if (!confirm('Откатить QuelMora до предыдущей версии? Приложение закроется и установится заново.')) return;
  const err = errorOf(await api('/api/update-rollback', {}));
  if (err) {
    alert('Не удалось откатить: ' + err);
    return;
  }
  $('rollback-status').textContent = 'Запущен откат — приложение перезапустится.';
}

// ---------------------------------------------------------------- getting started

let onboardingConfig = null;  // the last configuration text received

function configText(value) {
  return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}

export async function openOnboardingScreen() {
  screen('screen-onboard');
  setTitle('Начало работы');
  await openOnboarding();
}

export async function openOnboarding() {
  const epoch = lockEpoch;
  try {
    const cfg = await api('/api/onboarding/agent-config', {});
    if (isObject(cfg) && cfg.config !== undefined && cfg.config !== null) {
      onboardingConfig = configText(cfg.config);
      $('onb-config').textContent = onboardingConfig;
    }
    const token = state.token;
    const list = await api('/api/list', token ? { token } : {});
    if (epoch !== lockEpoch) return;
    renderOnboardingItems((!errorOf(list) && Array.isArray(list.items)) ? list.items : [], token);
  } catch (e) {
    $('onb-config-status').textContent = 'Не удалось загрузить конфиг';
  }
}

function renderOnboardingItems(items, token) {
  const box = $('onb-items');
  if (!items.length) {
    box.textContent = 'Записей пока нет — добавьте первую в «Хранилище».';
    return;
  }
  box.replaceChildren(...items.map((it) => {
    const row = document.createElement('label');
    row.className = 'check onb-row';
    const check = document.createElement('input');
    check.type = 'checkbox';
    check.checked = it.agent_allow === true;
    check.addEventListener('change', () => run(setAgentAccess, check, textOf(it.id), token));
    row.append(check, document.createTextNode(' ' + textOf(it.title)));
    return row;
  }));
}

// Saves the entry whole with its new agent access. The box goes back when
// the entry cannot be read or saved, so it never shows a state the vault
// does not hold.
async function setAgentAccess(check, id, token) {
  const wanted = check.checked;
  let saved = false;
  try {
    const item = await api('/api/item', { token, id });
    if (!errorOf(item)) {
      const reply = await api('/api/save', {
        token, id,
        title: item.title, login: item.login, password: item.password, url: item.url, notes: item.notes,
        favorite: item.favorite, agent_allow: wanted,
      });
      saved = !errorOf(reply);
    }
  } finally {
    if (!saved) {
      check.checked = !wanted;
    } else {
      const entry = state.items.find((e) => e.id === id);
      if (entry) {
        entry.agent_allow = wanted;
        renderList();
      }
    }
  }
}

function copyOnboardingConfig() {
  if (onboardingConfig === null) return;
  copyPlain(onboardingConfig);
  $('onb-config-status').textContent = 'Конфиг скопирован в буфер обмена ✓';
}

async function saveToClaude() {
  const r = await api('/api/onboarding/save-claude', {});
  const err = errorOf(r);
  $('onb-config-status').textContent = err || 'Записано в ' + textOf(r.path);
}

async function registerServer() {
  const status = $('onb-register-status');
  status.textContent = 'Регистрируем устройство…';
  const r = await api('/api/onboarding/register-server', {});
  const err = errorOf(r);
  status.textContent = err || 'Готово: уведомления будут приходить через ' + textOf(r.server);
}

async function testRequest() {
  if (!state.token) {
    $('onb-test-status').textContent = UNLOCK_FIRST;
    return;
  }
  const err = errorOf(await api('/api/agent-test-request', { token: state.token }));
  $('onb-test-status').textContent = err || 'Тестовый запрос создан — подтвердите его в плашке сверху.';
}

async function finishOnboarding() {
  await api('/api/onboarding/finish', {});
  screen(state.token ? 'screen-list' : 'screen-unlock');
  setTitle(t('title.vault'));
}

// ---------------------------------------------------------------- updates

export function manifestUrl() {
  let stored = null;
  try {
    stored = localStorage.getItem(MANIFEST_KEY);
  } catch (e) {
    // no local storage: the built-in address
  }
  return stored ? stored : DESKTOP_MANIFEST;
}

function stored(key) {
  try {
    return localStorage.getItem(key) || '';
  } catch (e) {
    return '';
  }
}

function store(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    // a refused local storage keeps nothing
  }
}

export function skippedVersion() {
  return stored(SKIP_KEY);
}

// Each part is the number at its start (0 when none); missing parts count
// as 0, so 1.0 equals 1.
export function compareVersions(a, b) {
  const pa = String(a).split('.');
  const pb = String(b).split('.');
  const part = (p) => {
    const n = parseInt(p === undefined ? '' : p, 10);
    return Number.isNaN(n) ? 0 : n;
  };
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = part(pa[i]);
    const y = part(pb[i]);
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

function setUpdateStatus(text) {
  $('update-status').textContent = text;
}

// Set from the click on an update button until the update fails; after a
// successful apply the program ends with it still set. While it is set, the
// update check writes neither the buttons nor the progress line: a check
// would enable the buttons again and a second click would start a second
// download and apply.
let updateRunning = false;

function setCheckStatus(text) {
  if (!updateRunning) setUpdateStatus(text);
}

export async function checkDesktopUpdate() {
  let current = '';
  try {
    const r = await api('/api/version', {});
    if (!errorOf(r)) current = textOf(r.version);
  } catch (e) {
    // no version: reported below
  }
  if (!current) {
    setCheckStatus('Не удалось определить версию');
    return;
  }
  setCheckStatus('Проверяем…');
  try {
    const res = await fetch(manifestUrl(), { method: 'GET', cache: 'no-store' });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const manifest = await res.json();
    store(UPDATE_CHECK_KEY, String(Date.now()));
    if (updateRunning) return;
    const latest = textOf(manifest.versionName) || textOf(manifest.version);
    if (latest && compareVersions(current, latest) === -1) {
      if (latest === skippedVersion()) {
        setUpdateStatus('Версия ' + latest + ' пропущена (доступна вручную в «Устройствах»)');
        hideUpdateLinks();
        return;
      }
      const notes = textOf(manifest.notes);
      const sha = textOf(manifest.sha256);
      setUpdateStatus('Доступна версия ' + latest + ' (у вас ' + current + ')'
        + (notes ? ' — ' + notes : '')
        + (sha ? ' · SHA256: ' + Array.from(sha).slice(0, 16).join('') + '…' : ''));
      updateLinks(manifest);
    } else {
      setUpdateStatus('У вас последняя версия ' + current);
      hideUpdateLinks();
    }
  } catch (e) {
    setCheckStatus('Не удалось проверить: ' + (e && e.message ? e.message : String(e)));
  }
}

export function updateLinks(manifest) {
  const versionName = textOf(manifest.versionName);
  store(LAST_SEEN_KEY, versionName || textOf(manifest.version));
  const url = textOf(manifest.url);
  const sha = textOf(manifest.sha256);

  // Only a web address becomes the download link: a javascript: or data:
  // address from the manifest would run inside this page.
  const link = $('update-link');
  const href = url ? webAddress(url) : null;
  if (href !== null) {
    link.href = href;
    link.textContent = 'Скачать ' + versionName;
    link.classList.remove('hidden');
  } else {
    link.removeAttribute('href');
    link.classList.add('hidden');
  }

  const canAuto = url.startsWith(TRUSTED_UPDATE_PREFIX) && sha !== '';
  for (const id of ['update-now', 'nav-update']) {
    const button = $(id);
    button.dataset.url = textOf(manifest.installer_url) || url;
    button.dataset.sha = textOf(manifest.installer_sha256) || sha;
    button.dataset.urlPortable = url;
    button.dataset.shaPortable = sha;
    button.disabled = false;
    button.classList.toggle('hidden', !canAuto);
  }
  $('update-now').textContent = 'Обновить сейчас';
  $('nav-update').textContent = '⬆️ Обновление ' + versionName;
  $('skip-update').classList.remove('hidden');
}

export function hideUpdateLinks() {
  for (const id of ['update-link', 'skip-update', 'update-now', 'nav-update']) $(id).classList.add('hidden');
}

function skipUpdate() {
  const version = stored(LAST_SEEN_KEY);
  if (version) store(SKIP_KEY, version);
  setUpdateStatus('Версия ' + version + ' пропущена');
  hideUpdateLinks();
}

// Runs once per page load, after the first settings are read.
export function autoCheckUpdates() {
  if (appSettings.check_updates === false) return undefined;
  const last = parseInt(stored(UPDATE_CHECK_KEY), 10) || 0;
  if (Date.now() - last < UPDATE_INTERVAL_MS) return undefined;
  return checkDesktopUpdate();
}

function enableUpdateButtons() {
  updateRunning = false;
  $('update-now').disabled = false;
  $('nav-update').disabled = false;
  $('nav-update').textContent = '⬆️ Обновление';
}

export async function runUpdateNow(source) {
  const url = source.dataset.url || '';
  const sha = source.dataset.sha || '';
  if (!url || updateRunning) return;
  updateRunning = true;
  const nav = $('nav-update');
  $('update-now').disabled = true;
  nav.disabled = true;
  nav.textContent = '⬆️ Скачиваем обновление…';
  setUpdateStatus('Скачиваем обновление…');
  try {
    const download = await api('/api/update-download', { url, sha256: sha });
    const downloadError = errorOf(download);
    if (downloadError) {
      setUpdateStatus('Ошибка загрузки: ' + downloadError);
      enableUpdateButtons();
      return;
    }
    const size = typeof download.size === 'number' ? download.size : 0;
    setUpdateStatus('Скачано ' + Math.round(size / 1048576) + ' МБ, SHA256 проверен. Запускаем установку…');
    nav.textContent = '⬆️ Устанавливаем…';
    const applied = await api('/api/update-apply', { path: download.path });
    const applyError = errorOf(applied);
    if (applyError) {
      if (!(await runUpdateFallback(source, $('update-status')))) {
        setUpdateStatus('Ошибка установки: ' + applyError);
        enableUpdateButtons();
      }
      return;
    }
    setUpdateStatus('Установщик запущен — приложение закроется и обновится автоматически.');
    nav.textContent = '⬆️ Устанавливаем…';
  } catch (e) {
    setUpdateStatus('Ошибка обновления: ' + (e && e.message ? e.message : String(e)));
    enableUpdateButtons();
  }
}

export async function runUpdateFallback(source, status) {
  const url = source.dataset.urlPortable || '';
  const sha = source.dataset.shaPortable || '';
  if (!url) return false;
  status.textContent = 'Установщик недоступен — обновляемся портативно…';
  const download = await api('/api/update-download', { url, sha256: sha });
  const downloadError = errorOf(download);
  if (downloadError) {
    status.textContent = 'Ошибка загрузки: ' + downloadError;
    return false;
  }
  const applyError = errorOf(await api('/api/update-apply', { path: download.path }));
  if (applyError) {
    status.textContent = 'Ошибка установки: ' + applyError;
    return false;
  }
  status.textContent = 'Портативное обновление запущено — приложение перезапустится.';
  return true;
}

// ---------------------------------------------------------------- lock

onLock(() => {
  lockEpoch += 1;
  $('onb-items').textContent = '—';
});

// ---------------------------------------------------------------- wiring

on('settings-save', 'click', saveSettings);
on('open-data-folder', 'click', openDataFolder);
on('diag-copy', 'click', copyDiagnostics);
on('diag-open-log', 'click', openLog);
on('diag-clear-log', 'click', clearLog);
on('self-test-btn', 'click', runSelfTest);
on('rollback-btn', 'click', rollback);

on('onb-copy', 'click', copyOnboardingConfig);
on('onb-save-claude', 'click', saveToClaude);
on('onb-register', 'click', registerServer);
on('onb-test', 'click', testRequest);
on('onb-done', 'click', finishOnboarding);

on('check-update', 'click', checkDesktopUpdate);
on('skip-update', 'click', skipUpdate);
on('update-now', 'click', () => runUpdateNow($('update-now')));
on('nav-update', 'click', () => runUpdateNow($('nav-update')));
