// The frame every screen of the page shares: the page state, the text table,
// the API call, the screen switch, clipboard copies and the list of routines
// that `lock` runs. Texts that come from the server or from entries are
// always put into the page as text (textContent), never as markup.

// ---------------------------------------------------------------- page state

export const state = {
  token: null,        // session token while unlocked
  items: [],          // entry summaries of /api/list, in the server's order
  current: null,      // the entry open in the entry view
  showPassword: false,
  filterMode: 'all',  // "all" or "fav"
  sortMode: 'title',  // "title" or "updated"
  agentAudit: [],     // the last /api/agent-audit entries, oldest first
};

export const appSettings = {
  autostart: false,
  start_minimized: false,
  lock_minutes: 5,
  clipboard_seconds: 20,
  language: 'ru',
  check_updates: true,
  capture_protection: true,
};

let currentLang = 'ru';
let clipboardSeconds = 20;  // clipboard clearing delay; 0 means never clear
let clipboardTimer = null;  // the page's one clipboard clearing timer

export const SCREENS = ['screen-unlock', 'screen-list', 'screen-item', 'screen-form',
                        'screen-agents', 'screen-devices', 'screen-onboard', 'screen-settings'];

// Browsers keep timer delays in 32 bits: a longer delay would fire at once
// (or after a wrapped-around time), so long settings wait this long at most.
export const MAX_TIMER_MS = 2147483647;

// ---------------------------------------------------------------- texts

export const I18N = {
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

export function t(key) {
  const own = I18N[currentLang] && I18N[currentLang][key];
  if (own !== undefined) return own;
  const ru = I18N.ru[key];
  return ru !== undefined ? ru : key;
}

export function applyI18n() {
  for (const el of document.querySelectorAll('[data-i18n]')) {
    el.textContent = t(el.getAttribute('data-i18n'));
  }
  for (const el of document.querySelectorAll('[data-i18n-placeholder]')) {
    el.setAttribute('placeholder', t(el.getAttribute('data-i18n-placeholder')));
  }
  document.documentElement.lang = currentLang;
}

// The language that `t` and `applyI18n` use: "en", or "ru" for anything else.
export function setLanguage(lang) {
  currentLang = lang === 'en' ? 'en' : 'ru';
}

// ---------------------------------------------------------------- basics

export function $(id) {
  return document.getElementById(id);
}

// A failed connection or a reply that is not JSON: the calling action ends
// without a message. Marked so that the event wiring can tell it from a fault.
export class ApiFailure extends Error {}

export async function api(path, payload) {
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
export function errorOf(reply) {
  if (reply === null || typeof reply !== 'object') return '';
  const e = reply.error;
  if (e === undefined || e === null || e === '' || e === false) return '';
  return typeof e === 'string' ? e : String(e);
}

// Runs an action from an event: failed requests end it quietly, anything else
// is a fault and stays visible in the console.
export function run(action, ...args) {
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

export function on(id, event, handler) {
  $(id).addEventListener(event, (e) => run(handler, e));
}

export function screen(id) {
  for (const name of SCREENS) {
    $(name).classList.toggle('hidden', name !== id);
  }
}

export function setTitle(text) {
  $('title').textContent = text;
}

export function firstLetter(text) {
  const first = Array.from(String(text || ''))[0];
  return first ? first.toUpperCase() : '?';
}

export function textOf(value) {
  return typeof value === 'string' ? value : (value === undefined || value === null ? '' : String(value));
}

// ---------------------------------------------------------------- clipboard

// The clearing delay in seconds (0: copies stay); set from the settings.
export function setClipboardSeconds(seconds) {
  clipboardSeconds = seconds;
}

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

export function copyText(value) {
  if (value === undefined || value === null || value === '') return;
  writeClipboard(String(value));
  scheduleClipboardClear();
}

// Passwords get the same clearing as every other copy; an empty password
// still replaces (empties) whatever the clipboard held.
export function copySecret(value) {
  writeClipboard(textOf(value));
  scheduleClipboardClear();
}

// ---------------------------------------------------------------- lock

// Each screen registers here what it must forget when the vault locks: its
// own variables, the texts and fields it filled. `lock` runs the routines in
// the order they were registered (the order in which the modules load), after
// it has cleared the session token and the entries in `state` and before it
// shows the unlock screen. A routine is synchronous; one that throws does not
// keep the others or the lock itself from running.
const lockRoutines = [];

export function onLock(routine) {
  lockRoutines.push(routine);
}

export function runLockRoutines() {
  for (const routine of lockRoutines) {
    try {
      routine();
    } catch (e) {
      setTimeout(() => { throw e; });
    }
  }
}
