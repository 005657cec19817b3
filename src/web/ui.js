'use strict';
// QuelMora's single page. Everything goes through the JSON API of the program
// that serves this page; nothing is kept between page loads except what the
// server holds. Texts that come from the server or from entries are always put
// into the page as text (textContent), never as markup.
//
// `lock` and `openQuickPicker` are called by name from the desktop shell (tray
// item and global shortcut), so they stay plain global functions.

// ---------------------------------------------------------------- page state

const state = {
  token: null,        // session token while unlocked
  items: [],          // entry summaries of /api/list, in the server's order
  current: null,      // the entry open in the entry view
  showPassword: false,
  filterMode: 'all',  // "all" or "fav"
  sortMode: 'title',  // "title" or "updated"
};

const appSettings = {
  autostart: false,
  start_minimized: false,
  lock_minutes: 5,
  clipboard_seconds: 20,
  language: 'ru',
  check_updates: true,
  capture_protection: true,
};

let idleDelayMs = 300000;   // idle-lock delay derived from lock_minutes
let clipboardSeconds = 20;  // clipboard clearing delay; 0 means never clear
let idleTimer = null;       // at most one idle timer
let clipboardTimer = null;  // the page's one clipboard clearing timer
let creating = false;       // unlock screen: creating a new vault
let importing = false;      // unlock screen: setting up from a transfer code
let currentLang = 'ru';
let editingId = null;       // id of the entry in the form, null for a new one
let quickActive = 0;        // highlighted row of the quick picker
let notificationAudio = null;

const SCREENS = ['screen-unlock', 'screen-list', 'screen-item', 'screen-form',
                 'screen-agents', 'screen-devices', 'screen-onboard', 'screen-settings'];

const MASKED_PASSWORD = '••••••••••••';

// Browsers keep timer delays in 32 bits: a longer delay would fire at once
// (or after a wrapped-around time), so long settings wait this long at most.
const MAX_TIMER_MS = 2147483647;

// ---------------------------------------------------------------- texts

const I18N = {
  ru: {
    'nav.vault': '🔐 Хранилище',
    'nav.devices': '📱 Устройства',
    'nav.lock': '🔒 Заблокировать',
    'nav.settings': '⚙️ Настройки',
    'unlock.heading': 'Разблокировать QuelMora',
    'unlock.note': 'Мастер-пароль остаётся на устройстве',
    'unlock.password': 'Мастер-пароль',
    'unlock.repeat': 'Повторите пароль',
    'unlock.create': 'Создать хранилище',
    'unlock.import': 'Импортировать код с телефона',
    'unlock.open': 'Открыть',
    'unlock.createBtn': 'Создать',
    'unlock.switchCreate': 'У меня уже есть хранилище',
    'unlock.switchOpen': 'Создать хранилище',
    'unlock.headingCreate': 'Создать QuelMora',
    'unlock.headingOpen': 'Разблокировать QuelMora',
    'title.vault': 'Хранилище',
    'title.devices': 'Устройства',
    'title.settings': 'Настройки',
    'list.search': 'Поиск по записям…',
    'list.new': '＋ Новая запись',
    'list.empty': 'Пока пусто — добавьте запись или импортируйте CSV',
    'list.filter.all': 'Все',
    'list.filter.fav': 'Избранные',
    'list.sort.title': 'По названию',
    'list.sort.updated': 'По дате',
    'settings.autostart': 'Автозапуск с Windows',
    'settings.startup': 'Запуск',
    'settings.lock': 'Автоблокировка',
    'settings.clipboard': 'Авто-очистка клипборда',
    'settings.language': 'Язык интерфейса',
    'settings.security': 'Безопасность',
    'settings.updates': 'Обновления',
    'settings.openFolder': 'Открыть папку данных',
    'common.save': 'Сохранить',
    'diag.copy': 'Скопировать диагностику',
    'diag.openLog': 'Открыть лог',
    'diag.clearLog': 'Очистить лог',
    'update.check': 'Проверить обновления',
    'update.skip': 'Пропустить версию',
    'devices.pairCode': 'Показать код переноса',
    'devices.syncNow': 'Синхронизировать',
    'devices.changePass': 'Сменить пароль',
    'lock.1': '1 минута',
    'lock.5': '5 минут',
    'lock.10': '10 минут',
    'lock.30': '30 минут',
    'onb.title': 'Первый запуск?',
    'onb.step1': 'Создайте новое хранилище или откройте существующий файл.',
    'onb.step2': 'Перенесите данные с телефона кодом quelmora://pair/…',
    'onb.step3': 'Хранилище — это файл vault.json: сделайте бэкап через «Открыть папку данных».',
    'onb.openFolder': 'Открыть папку данных',
  },
  en: {
    'nav.vault': '🔐 Vault',
    'nav.devices': '📱 Devices',
    'nav.lock': '🔒 Lock',
    'nav.settings': '⚙️ Settings',
    'unlock.heading': 'Unlock QuelMora',
    'unlock.note': 'The master password never leaves your device',
    'unlock.password': 'Master password',
    'unlock.repeat': 'Repeat password',
    'unlock.create': 'Create a vault',
    'unlock.import': 'Import code from phone',
    'unlock.open': 'Open',
    'unlock.createBtn': 'Create',
    'unlock.switchCreate': 'I already have a vault',
    'unlock.switchOpen': 'Create a vault',
    'unlock.headingCreate': 'Create QuelMora',
    'unlock.headingOpen': 'Unlock QuelMora',
    'title.vault': 'Vault',
    'title.devices': 'Devices',
    'title.settings': 'Settings',
    'list.search': 'Search entries…',
    'list.new': '＋ New entry',
    'list.empty': 'Empty — add an entry or import CSV',
    'list.filter.all': 'All',
    'list.filter.fav': 'Favorites',
    'list.sort.title': 'By name',
    'list.sort.updated': 'By date',
    'settings.autostart': 'Start with Windows',
    'settings.startup': 'Startup',
    'settings.lock': 'Auto-lock',
    'settings.clipboard': 'Clipboard auto-clear',
    'settings.language': 'Interface language',
    'settings.security': 'Security',
    'settings.updates': 'Updates',
    'settings.openFolder': 'Open data folder',
    'common.save': 'Save',
    'diag.copy': 'Copy diagnostics',
    'diag.openLog': 'Open log',
    'diag.clearLog': 'Clear log',
    'update.check': 'Check for updates',
    'update.skip': 'Skip version',
    'devices.pairCode': 'Show transfer code',
    'devices.syncNow': 'Sync now',
    'devices.changePass': 'Change password',
    'lock.1': '1 minute',
    'lock.5': '5 minutes',
    'lock.10': '10 minutes',
    'lock.30': '30 minutes',
    'onb.title': 'First launch?',
    'onb.step1': 'Create a new vault or open an existing file.',
    'onb.step2': 'Transfer data from your phone with a quelmora://pair/… code.',
    'onb.step3': 'The vault is a vault.json file: back it up via “Open data folder”.',
    'onb.openFolder': 'Open data folder',
  },
};

function t(key) {
  const own = I18N[currentLang] && I18N[currentLang][key];
  if (own !== undefined) return own;
  const ru = I18N.ru[key];
  return ru !== undefined ? ru : key;
}

function applyI18n() {
  for (const el of document.querySelectorAll('[data-i18n]')) {
    el.textContent = t(el.getAttribute('data-i18n'));
  }
  for (const el of document.querySelectorAll('[data-i18n-placeholder]')) {
    el.setAttribute('placeholder', t(el.getAttribute('data-i18n-placeholder')));
  }
  document.documentElement.lang = currentLang;
}

// ---------------------------------------------------------------- basics

function $(id) {
  return document.getElementById(id);
}

// A failed connection or a reply that is not JSON: the calling action ends
// without a message. Marked so that the event wiring can tell it from a fault.
class ApiFailure extends Error {}

async function api(path, payload) {
  let reply;
  try {
    const res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(payload === undefined ? {} : payload),
    });
    reply = await res.json();
  } catch (e) {
    throw new ApiFailure(String(e && e.message ? e.message : e));
  }
  return reply;
}

// The text of a failed reply, or '' for a success. A reply fails exactly when
// it carries a non-empty "error".
function errorOf(reply) {
  if (reply === null || typeof reply !== 'object') return '';
  const e = reply.error;
  if (e === undefined || e === null || e === '' || e === false) return '';
  return typeof e === 'string' ? e : String(e);
}

// Runs an action from an event: failed requests end it quietly, anything else
// is a fault and stays visible in the console.
function run(action, ...args) {
  let result;
  try {
    result = action(...args);
  } catch (e) {
    if (e instanceof ApiFailure) return;
    throw e;
  }
  if (result && typeof result.then === 'function') {
    result.catch((e) => {
      if (!(e instanceof ApiFailure)) setTimeout(() => { throw e; });
    });
  }
}

function on(id, event, handler) {
  $(id).addEventListener(event, (e) => run(handler, e));
}

function screen(id) {
  for (const name of SCREENS) {
    $(name).classList.toggle('hidden', name !== id);
  }
}

function setTitle(text) {
  $('title').textContent = text;
}

function firstLetter(text) {
  const first = Array.from(String(text || ''))[0];
  return first ? first.toUpperCase() : '?';
}

function textOf(value) {
  return typeof value === 'string' ? value : (value === undefined || value === null ? '' : String(value));
}

// ---------------------------------------------------------------- settings

async function loadSettings() {
  try {
    const reply = await api('/api/settings', {});
    if (reply && reply.settings && typeof reply.settings === 'object' && !Array.isArray(reply.settings)) {
      Object.assign(appSettings, reply.settings);
    }
  } finally {
    applySettings();
  }
}

function applySettings() {
  let minutes = appSettings.lock_minutes;
  if (typeof minutes !== 'number' || !Number.isFinite(minutes) || minutes === 0) minutes = 5;
  idleDelayMs = Math.min(Math.max(1, minutes) * 60000, MAX_TIMER_MS);

  const seconds = appSettings.clipboard_seconds;
  clipboardSeconds = (typeof seconds === 'number' && Number.isFinite(seconds)) ? seconds : 20;

  if (state.token) armIdleTimer();

  // The settings screen fills its form here.

  currentLang = appSettings.language === 'en' ? 'en' : 'ru';
  applyI18n();
  // The unlock screen's heading is the vault's; it follows the language too.
  if (!$('screen-unlock').classList.contains('hidden')) setTitle(t('title.vault'));

  // Settings may arrive after /api/status has chosen the unlock screen's mode:
  // put back the texts of the mode in force, in the new language.
  setCreatingMode(creating);
  if (importing) setImportingMode(true);
}

// ---------------------------------------------------------------- idle lock

function armIdleTimer() {
  if (idleTimer !== null) {
    clearTimeout(idleTimer);
    idleTimer = null;
  }
  if (state.token) {
    idleTimer = setTimeout(() => {
      idleTimer = null;
      if (state.token) run(lock);
    }, idleDelayMs);
  }
}

function noteActivity() {
  if (state.token) armIdleTimer();
}

// ---------------------------------------------------------------- clipboard

function writeClipboard(text) {
  try {
    navigator.clipboard.writeText(text).catch(() => {});
  } catch (e) {
    // no clipboard in this context: nothing to do
  }
}

// One clearing timer for the whole page: the last copy decides when the
// clipboard is emptied. With a delay of 0 nothing new is scheduled.
function scheduleClipboardClear() {
  if (!(clipboardSeconds > 0)) return;
  if (clipboardTimer !== null) clearTimeout(clipboardTimer);
  clipboardTimer = setTimeout(() => {
    clipboardTimer = null;
    writeClipboard('');
  }, Math.min(clipboardSeconds * 1000, MAX_TIMER_MS));
}

function copyText(value) {
  if (value === undefined || value === null || value === '') return;
  writeClipboard(String(value));
  scheduleClipboardClear();
}

// Passwords get the same clearing as every other copy; an empty password
// still replaces (empties) whatever the clipboard held.
function copySecret(value) {
  writeClipboard(textOf(value));
  scheduleClipboardClear();
}

// ---------------------------------------------------------------- lock

async function lock() {
  if (idleTimer !== null) {
    clearTimeout(idleTimer);
    idleTimer = null;
  }
  const token = state.token;
  if (token) {
    try {
      await api('/api/lock', { token });
    } catch (e) {
      // the page locks itself even when the program cannot be reached
    }
  }
  state.token = null;
  state.items = [];
  state.current = null;
  state.showPassword = false;
  editingId = null;
  forgetEntryScreens();
  screen('screen-unlock');
  setTitle(t('title.vault'));
  $('nav-vault').classList.remove('active');
  $('password').value = '';
  $('create-confirm').value = '';
  $('unlock-error').textContent = '';
}

// Nothing of the vault stays in the page once it is locked: not the list rows,
// not the entry view, not a half-filled form, not the quick picker.
function forgetEntryScreens() {
  closeQuickPicker();
  renderList();
  for (const id of ['item-avatar', 'item-title', 'item-sub', 'item-login', 'item-url', 'item-notes']) {
    $(id).textContent = '';
  }
  const pwd = $('item-password');
  pwd.textContent = MASKED_PASSWORD;
  pwd.classList.add('pwd');
  for (const id of ['i-title', 'i-login', 'i-password', 'i-url', 'i-notes']) {
    $(id).value = '';
  }
  $('i-agent').checked = false;
  updateStrength();
}

// ---------------------------------------------------------------- unlock screen

async function refreshStatus() {
  const reply = await api('/api/status', {});
  if (errorOf(reply)) return;
  const exists = reply.exists === true;
  if (!exists) setCreatingMode(true);
  $('onboarding').classList.toggle('hidden', exists);
}

function setCreatingMode(on) {
  creating = !!on;
  $('create-confirm').classList.toggle('hidden', !creating);
  $('unlock-btn').textContent = creating ? t('unlock.createBtn') : t('unlock.open');
  $('create-toggle').textContent = creating ? t('unlock.switchCreate') : t('unlock.switchOpen');
  $('unlock-error').textContent = '';
  $('unlock-heading').textContent = creating ? t('unlock.headingCreate') : t('unlock.headingOpen');
  $('unlock-note').textContent = creating ? 'Придумайте мастер-пароль' : t('unlock.note');
}

function setImportingMode(on) {
  importing = !!on;
  $('import-code').classList.toggle('hidden', !importing);
  $('create-confirm').classList.add('hidden');
  $('unlock-btn').textContent = importing ? 'Импортировать' : (creating ? t('unlock.createBtn') : t('unlock.open'));
  $('unlock-error').textContent = '';
}

// After unlock, create or set-up: the list screen with the new session.
function enterVault(markNav) {
  renderList();
  screen('screen-list');
  armIdleTimer();
  startAgentPolling();
  setTitle(t('title.vault'));
  if (markNav) $('nav-vault').classList.add('active');
}

// The unlock button stays disabled while a key derivation runs, so a second
// press cannot open a second session.
async function whileBusy(action) {
  const btn = $('unlock-btn');
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    await action();
  } finally {
    btn.disabled = false;
  }
}

async function unlock() {
  const password = $('password').value;
  if (!password) return;
  $('unlock-error').textContent = '';
  const reply = await api('/api/unlock', { password });
  const err = errorOf(reply);
  if (err) {
    $('unlock-error').textContent = err;
    return;
  }
  state.token = reply.token;
  const list = await api('/api/list', { token: state.token }).catch(() => null);
  state.items = (list && !errorOf(list) && Array.isArray(list.items)) ? list.items : [];
  $('password').value = '';
  enterVault(true);
}

async function createVault() {
  const password = $('password').value;
  if (Array.from(password).length < 8) {
    $('unlock-error').textContent = 'Минимум 8 символов';
    return;
  }
  if (password !== $('create-confirm').value) {
    $('unlock-error').textContent = 'Пароли не совпадают';
    return;
  }
  $('unlock-error').textContent = '';
  const reply = await api('/api/create', { password });
  openNewSession(reply, 'create-confirm', true);
}

async function importVault() {
  const code = $('import-code').value.trim();
  if (!code) {
    $('unlock-error').textContent = 'Вставьте код переноса';
    return;
  }
  const password = $('password').value;
  if (Array.from(password).length < 8) {
    $('unlock-error').textContent = 'Введите мастер-пароль (минимум 8 символов)';
    return;
  }
  $('unlock-error').textContent = '';
  const reply = await api('/api/import-code', { code, password });
  openNewSession(reply, 'import-code', false);
}

// A vault that was just created or set up from a transfer code opens empty:
// the reply's error stays on the unlock screen, a token enters the vault.
function openNewSession(reply, extraField, created) {
  const err = errorOf(reply);
  if (err) {
    $('unlock-error').textContent = err;
    return;
  }
  state.token = reply.token;
  state.items = [];
  $('password').value = '';
  $(extraField).value = '';
  enterVault(created);
}

function submitUnlock() {
  if (importing) return whileBusy(importVault);
  if (creating) return whileBusy(createVault);
  return whileBusy(unlock);
}

// ---------------------------------------------------------------- entry list

const titleCollator = new Intl.Collator('ru');

function renderList() {
  const query = $('search').value.trim().toLowerCase();
  let shown = state.items.filter((it) => !query
    || textOf(it.title).toLowerCase().includes(query)
    || textOf(it.login).toLowerCase().includes(query));
  if (state.filterMode === 'fav') shown = shown.filter((it) => it.favorite === true);
  // Array.prototype.sort is stable: ties keep the server's order.
  if (state.sortMode === 'updated') {
    shown.sort((a, b) => textOf(b.updated_at).localeCompare(textOf(a.updated_at)));
  } else {
    shown.sort((a, b) => titleCollator.compare(textOf(a.title), textOf(b.title)));
  }

  $('list-caption').textContent = 'Записи · ' + shown.length;
  $('empty').classList.toggle('hidden', shown.length !== 0);

  const rows = shown.map((it) => {
    const row = document.createElement('div');
    row.className = 'row';
    row.tabIndex = 0;
    row.dataset.id = textOf(it.id);

    const avatar = document.createElement('div');
    avatar.className = 'avatar';
    avatar.textContent = firstLetter(it.title);

    const names = document.createElement('div');
    names.className = 'row-names';
    const title = document.createElement('div');
    title.className = 'row-title';
    title.textContent = (it.favorite === true ? '★ ' : '') + textOf(it.title);
    if (it.agent_allow === true) {
      const badge = document.createElement('span');
      badge.className = 'agent-badge';
      badge.title = 'доступна агентам';
      badge.textContent = '🤖';
      title.appendChild(badge);
    }
    const login = document.createElement('div');
    login.className = 'row-login';
    login.textContent = textOf(it.login) || 'без логина';
    names.append(title, login);

    row.append(avatar, names);
    row.addEventListener('click', () => run(openItem, it.id));
    row.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') run(openItem, it.id);
    });
    return row;
  });
  $('list').replaceChildren(...rows);
}

function reloadItems() {
  renderList();
}

// Reloads the session's entries and redraws the list (the other screens call
// it by this name after imports and sync); on any failure the entries already
// shown stay.
async function refreshStatusIfPossible() {
  if (!state.token) return;
  try {
    const reply = await api('/api/list', { token: state.token });
    if (!errorOf(reply) && Array.isArray(reply.items)) {
      state.items = reply.items;
      renderList();
    }
  } catch (e) {
    // the old entries stay
  }
}

function showList() {
  screen('screen-list');
  setTitle(t('title.vault'));
}

// ---------------------------------------------------------------- entry view

async function openItem(id) {
  const reply = await api('/api/item', { token: state.token, id });
  const err = errorOf(reply);
  if (err) {
    alert(err);
    return;
  }
  state.current = reply;
  state.showPassword = false;

  const summary = {
    id: reply.id,
    title: reply.title,
    login: reply.login,
    favorite: reply.favorite === true,
    agent_allow: reply.agent_allow,
  };
  const known = state.items.find((it) => it.id === reply.id);
  if (known) Object.assign(known, summary);
  else state.items.push(summary);
  renderList();

  $('item-avatar').textContent = firstLetter(reply.title);
  $('item-title').textContent = textOf(reply.title);
  $('item-sub').textContent = textOf(reply.id);
  $('item-login').textContent = textOf(reply.login) || '—';
  $('item-url').textContent = textOf(reply.url) || '—';
  $('item-notes').textContent = textOf(reply.notes) || '—';
  showPasswordField();
  resetCopyLabel();
  $('item-favorite').textContent = reply.favorite === true ? '★ В избранном' : '☆ В избранное';
  $('item-agent').textContent = reply.agent_allow === true ? 'доступна агентам' : 'нет доступа';
  $('item-agent-toggle').textContent = reply.agent_allow === true ? 'запретить' : 'разрешить';
  const url = textOf(reply.url);
  const openable = webAddress(url) !== null;
  $('item-open-url').disabled = !openable;
  $('item-open-url').title = url && !openable ? 'Открываются только адреса http и https' : '';

  screen('screen-item');
  setTitle(textOf(reply.title));
}

function showPasswordField() {
  const field = $('item-password');
  const toggle = $('item-toggle-password');
  if (state.showPassword && state.current) {
    field.textContent = textOf(state.current.password) || '(пусто)';
    field.classList.remove('pwd');
    toggle.textContent = 'скрыть';
  } else {
    field.textContent = MASKED_PASSWORD;
    field.classList.add('pwd');
    toggle.textContent = 'показать';
  }
}

function togglePassword() {
  state.showPassword = !state.showPassword;
  showPasswordField();
}

let copyLabelTimer = null;

function resetCopyLabel() {
  if (copyLabelTimer !== null) clearTimeout(copyLabelTimer);
  copyLabelTimer = null;
  $('item-copy-password').textContent = 'копировать';
}

function copyCurrentPassword() {
  if (!state.current) return;
  copySecret(state.current.password);
  const btn = $('item-copy-password');
  btn.textContent = 'скопировано';
  if (copyLabelTimer !== null) clearTimeout(copyLabelTimer);
  copyLabelTimer = setTimeout(() => {
    copyLabelTimer = null;
    btn.textContent = 'копировать';
  }, 1500);
}

// Only web addresses are opened: a javascript: or data: address stored in an
// entry would otherwise run inside this page, next to the session token.
function webAddress(text) {
  if (!text) return null;
  let url;
  try {
    url = new URL(text);
  } catch (e) {
    return null;
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') ? url.href : null;
}

function openCurrentUrl() {
  if (!state.current) return;
  const href = webAddress(textOf(state.current.url));
  if (href === null) return;
  window.open(href, '_blank', 'noopener,noreferrer');
}

function saveBody(entry) {
  return {
    token: state.token,
    id: entry.id,
    title: textOf(entry.title),
    login: textOf(entry.login),
    password: textOf(entry.password),
    url: textOf(entry.url),
    notes: textOf(entry.notes),
  };
}

async function toggleFavorite() {
  const entry = state.current;
  if (!entry) return;
  const reply = await api('/api/save', { ...saveBody(entry), favorite: entry.favorite !== true });
  const err = errorOf(reply);
  if (err) {
    alert(err);
    return;
  }
  await openItem(entry.id);
}

async function toggleAgentAccess() {
  const entry = state.current;
  if (!entry) return;
  const reply = await api('/api/save', {
    ...saveBody(entry),
    favorite: entry.favorite === true,
    agent_allow: entry.agent_allow !== true,
  });
  const err = errorOf(reply);
  if (err) {
    alert(err);
    return;
  }
  await openItem(entry.id);
  await refreshStatusIfPossible();
}

async function deleteCurrent() {
  const entry = state.current;
  if (!entry) return;
  if (!confirm('Удалить запись «' + textOf(entry.title) + '»?')) return;
  const reply = await api('/api/delete', { token: state.token, id: entry.id });
  const err = errorOf(reply);
  if (err) {
    alert(err);
    return;
  }
  state.items = state.items.filter((it) => it.id !== entry.id);
  state.current = null;
  renderList();
  showList();
}

// ---------------------------------------------------------------- entry form

function openForm(entry) {
  editingId = entry ? entry.id : null;
  $('form-title').textContent = entry ? 'Редактировать запись' : 'Новая запись';
  setTitle(entry ? 'Редактировать' : 'Новая запись');
  $('i-title').value = entry ? textOf(entry.title) : '';
  $('i-login').value = entry ? textOf(entry.login) : '';
  $('i-password').value = entry ? textOf(entry.password) : '';
  $('i-url').value = entry ? textOf(entry.url) : '';
  $('i-notes').value = entry ? textOf(entry.notes) : '';
  $('i-agent').checked = !!entry && entry.agent_allow === true;
  $('form-error').textContent = '';
  screen('screen-form');
  updateStrength();
  $('i-title').focus();
}

async function saveForm() {
  const btn = $('form-save');
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    const reply = await api('/api/save', {
      token: state.token,
      id: editingId || '',
      title: $('i-title').value,
      login: $('i-login').value,
      password: $('i-password').value,
      url: $('i-url').value,
      notes: $('i-notes').value,
      agent_allow: $('i-agent').checked,
    });
    const err = errorOf(reply);
    if (err) {
      $('form-error').textContent = err;
      return;
    }
    // The item reply has no date, so the list is reloaded: sorting by date
    // then shows the saved entry first.
    await refreshStatusIfPossible();
    renderList();
    await openItem(reply.id);
  } finally {
    btn.disabled = false;
  }
}

// ---------------------------------------------------------------- generator

const GEN_CLASSES = [
  'ABCDEFGHJKLMNPQRSTUVWXYZ',   // no I, O
  'abcdefghijkmnopqrstuvwxyz',  // no l
  '23456789',                   // no 0, 1
  '!@#$%^&*()-_=+[]{};:,.?',
];
const GEN_ALPHABET = GEN_CLASSES.join('');

function randomU32() {
  const one = new Uint32Array(1);
  crypto.getRandomValues(one);
  return one[0];
}

function generatePassword(length) {
  const n = Math.max(0, Math.floor(Number(length)) || 0);
  const numbers = new Uint32Array(n);
  crypto.getRandomValues(numbers);
  const chars = Array.from(numbers, (x) => GEN_ALPHABET[x % GEN_ALPHABET.length]);
  // One character of each class in the first four places...
  for (let i = 0; i < 4 && i < n; i++) {
    const set = GEN_CLASSES[i];
    chars[i] = set[randomU32() % set.length];
  }
  // ...then a Fisher-Yates shuffle so that they can land anywhere.
  for (let i = n - 1; i >= 1; i--) {
    const j = randomU32() % (i + 1);
    const c = chars[i];
    chars[i] = chars[j];
    chars[j] = c;
  }
  return chars.join('');
}

function passwordStrength(text) {
  let classes = 0;
  if (/[a-z]/.test(text)) classes++;
  if (/[A-Z]/.test(text)) classes++;
  if (/[0-9]/.test(text)) classes++;
  if (/[^a-zA-Z0-9]/.test(text)) classes++;
  const score = text.length + 4 * classes;
  if (text.length < 10 || score < 18) return ['слабый', 'weak'];
  if (score < 28) return ['средний', 'ok'];
  return ['стойкий', 'strong'];
}

function updateStrength() {
  const text = $('i-password').value;
  const meter = $('pwd-strength');
  if (!text) {
    meter.className = 'strength';
    meter.textContent = '';
    return;
  }
  const [label, cls] = passwordStrength(text);
  meter.className = 'strength ' + cls;
  meter.textContent = label;
}

function generateIntoForm() {
  const length = parseInt($('gen-length').value, 10);
  $('i-password').value = generatePassword(Number.isNaN(length) ? 20 : length);
  updateStrength();
}

// ---------------------------------------------------------------- quick picker

async function openQuickPicker() {
  if (!state.token) return;
  await refreshStatusIfPossible();
  if (!state.token) return;
  quickActive = 0;
  $('quick-search').value = '';
  renderQuickList();
  $('quick').classList.remove('hidden');
  setTimeout(() => $('quick-search').focus(), 50);
}

function quickFiltered() {
  const query = $('quick-search').value.toLowerCase();
  if (!query) return state.items.slice();
  return state.items.filter((it) => textOf(it.title).toLowerCase().includes(query)
    || textOf(it.login).toLowerCase().includes(query));
}

function quickHint(text) {
  const hint = document.createElement('div');
  hint.className = 'quick-empty';
  hint.textContent = text;
  $('quick-list').replaceChildren(hint);
}

function renderQuickList() {
  if (state.items.length === 0) {
    quickHint('Записей нет');
    return;
  }
  const rows = quickFiltered();
  if (rows.length === 0) {
    quickHint('Ничего не найдено');
    return;
  }
  if (quickActive > rows.length - 1) quickActive = rows.length - 1;
  if (quickActive < 0) quickActive = 0;
  let activeRow = null;
  const els = rows.map((it, i) => {
    const row = document.createElement('div');
    row.className = 'quick-row' + (i === quickActive ? ' active' : '');
    const title = document.createElement('span');
    title.className = 'quick-title';
    title.textContent = textOf(it.title) || '(без названия)';
    const login = document.createElement('span');
    login.className = 'quick-login';
    login.textContent = textOf(it.login);
    row.append(title, login);
    row.addEventListener('mouseenter', () => {
      if (quickActive !== i) {
        quickActive = i;
        renderQuickList();
      }
    });
    row.addEventListener('click', () => run(copyQuickPassword, it.id));
    if (i === quickActive) activeRow = row;
    return row;
  });
  $('quick-list').replaceChildren(...els);
  if (activeRow && activeRow.scrollIntoView) activeRow.scrollIntoView({ block: 'nearest' });
}

async function copyQuickPassword(id) {
  let reply;
  try {
    reply = await api('/api/item', { token: state.token, id });
  } catch (e) {
    return;
  }
  if (errorOf(reply)) return;
  copySecret(reply.password);
  closeQuickPicker();
}

function closeQuickPicker() {
  $('quick').classList.add('hidden');
  $('quick-search').value = '';
}

function quickKey(e) {
  if (e.key === 'ArrowDown') {
    e.preventDefault();
    const last = quickFiltered().length - 1;
    if (quickActive < last) quickActive++;
    renderQuickList();
  } else if (e.key === 'ArrowUp') {
    e.preventDefault();
    if (quickActive > 0) quickActive--;
    renderQuickList();
  } else if (e.key === 'Enter') {
    e.preventDefault();
    const row = quickFiltered()[quickActive];
    if (row) run(copyQuickPassword, row.id);
  } else if (e.key === 'Escape') {
    e.preventDefault();
    closeQuickPicker();
  }
}

// ---------------------------------------------------------------- other screens

// Filled by the agents screen: the request banner's polling.
function startAgentPolling() {}

// Filled by the update check.
function autoCheckUpdates() {}

// The first pointer press or key press plays the sound once, muted, so that
// later notifications pass the webview's autoplay rule.
function unlockAudio() {
  try {
    if (!notificationAudio) {
      notificationAudio = new Audio('/notification.wav');
      notificationAudio.preload = 'auto';
    }
    const audio = notificationAudio;
    audio.muted = true;
    const played = audio.play();
    if (played && typeof played.then === 'function') {
      played.then(() => {
        audio.pause();
        audio.currentTime = 0;
        audio.muted = false;
      }, () => {
        audio.muted = false;
      });
    } else {
      audio.muted = false;
    }
  } catch (e) {
    // no sound: nothing to unlock
  }
}

function playNotificationSound() {
  if (appSettings.sound_notifications === false) return;
  try {
    if (!notificationAudio) {
      notificationAudio = new Audio('/notification.wav');
      notificationAudio.preload = 'auto';
    }
    notificationAudio.currentTime = 0;
    const played = notificationAudio.play();
    if (played && typeof played.catch === 'function') played.catch(() => {});
  } catch (e) {
    // a refused or failed sound is silent
  }
}

// ---------------------------------------------------------------- wiring

on('nav-vault', 'click', () => {
  screen(state.token ? 'screen-list' : 'screen-unlock');
  setTitle(t('title.vault'));
});
on('nav-devices', 'click', () => {
  screen('screen-devices');
  setTitle(t('title.devices'));
});
on('nav-agents', 'click', () => {
  if (!state.token) {
    screen('screen-unlock');
    return;
  }
  screen('screen-agents');
  setTitle('Агенты');
});
on('nav-start', 'click', () => {
  screen('screen-onboard');
  setTitle('Начало работы');
});
on('nav-lock', 'click', lock);
on('nav-settings', 'click', () => {
  screen('screen-settings');
  setTitle(t('title.settings'));
  return loadSettings();
});

on('unlock-btn', 'click', submitUnlock);
$('password').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') run(submitUnlock);
});
$('create-confirm').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') run(submitUnlock);
});
on('create-toggle', 'click', () => {
  setImportingMode(false);
  setCreatingMode(!creating);
});
on('import-toggle', 'click', () => {
  setCreatingMode(false);
  setImportingMode(!importing);
});
on('onb-open-folder', 'click', () => api('/api/open-data-folder', {}));

on('search', 'input', renderList);
on('list-filter', 'change', () => {
  state.filterMode = $('list-filter').value;
  renderList();
});
on('list-sort', 'change', () => {
  state.sortMode = $('list-sort').value;
  renderList();
});
on('new-btn', 'click', () => openForm(null));

on('item-back', 'click', showList);
on('item-copy-login', 'click', () => state.current && copyText(state.current.login));
on('item-toggle-password', 'click', togglePassword);
on('item-copy-password', 'click', copyCurrentPassword);
on('item-open-url', 'click', openCurrentUrl);
on('item-copy-url', 'click', () => state.current && copyText(state.current.url));
on('item-agent-toggle', 'click', toggleAgentAccess);
on('item-edit', 'click', () => state.current && openForm(state.current));
on('item-favorite', 'click', toggleFavorite);
on('item-delete', 'click', deleteCurrent);

on('form-back', 'click', showList);
on('form-cancel', 'click', showList);
on('form-save', 'click', saveForm);
on('gen-btn', 'click', generateIntoForm);
on('i-password', 'input', updateStrength);

on('quick-search', 'input', () => {
  quickActive = 0;
  renderQuickList();
});
$('quick-search').addEventListener('keydown', quickKey);
$('quick').addEventListener('click', (e) => {
  if (e.target === $('quick')) closeQuickPicker();
});

// ---------------------------------------------------------------- start-up

document.addEventListener('pointerdown', unlockAudio, { once: true });
document.addEventListener('keydown', unlockAudio, { once: true });
for (const name of ['mousemove', 'mousedown', 'keydown', 'touchstart', 'wheel']) {
  window.addEventListener(name, noteActivity, { passive: true });
}

run(refreshStatus);
run(async () => {
  await loadSettings();
  autoCheckUpdates();
});
