// QuelMora's single page, loaded as a module: this entry holds the unlock
// screen, the idle lock, `lock` and start-up; core.js holds the frame that
// every screen shares and each screen has a module of its own. Everything
// goes through the JSON API of the program that serves this page; nothing is
// kept between page loads except what the server holds.
import {
  $, MAX_TIMER_MS, api, appSettings, applyI18n, errorOf, on, run, runLockRoutines, screen,
  setClipboardSeconds, setLanguage, setTitle, state, t,
} from './core.js';
import {
  generatePassword, openCurrentUrl, openQuickPicker, passwordStrength, refreshStatusIfPossible, renderList,
} from './entries.js';
import {
  applyNotificationSettings, refreshAgentScreen, startAgentPolling, unlockAudio,
} from './agents.js';
import {
  autoCheckUpdates, fillSettingsForm, initSettings, openOnboardingScreen, openSettingsScreen,
} from './settings.js';
import { openDevicesScreen } from './devices.js';

// The desktop shell calls `lock` (tray item) and `openQuickPicker` (global
// shortcut) by name in the page, so both live on window; the page tests read
// `state` and `appSettings` and call a few of the entry screens' functions
// there as well.
Object.assign(window, {
  lock, openQuickPicker, state, appSettings,
  refreshStatusIfPossible, generatePassword, passwordStrength, openCurrentUrl,
});

let idleDelayMs = 300000;   // idle-lock delay derived from lock_minutes
let idleTimer = null;       // at most one idle timer
let creating = false;       // unlock screen: creating a new vault
let importing = false;      // unlock screen: setting up from a transfer code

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
  setClipboardSeconds((typeof seconds === 'number' && Number.isFinite(seconds)) ? seconds : 20);

  if (state.token) armIdleTimer();

  // The settings form is filled before the language is applied.
  fillSettingsForm();
  applyNotificationSettings();

  setLanguage(appSettings.language);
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
  runLockRoutines();
  screen('screen-unlock');
  setTitle(t('title.vault'));
  $('nav-vault').classList.remove('active');
  $('password').value = '';
  $('create-confirm').value = '';
  $('unlock-error').textContent = '';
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
  const token = reply.token;
  state.token = token;
  const list = await api('/api/list', { token }).catch(() => null);
  // Locked (from the tray) while the list was on its way: stay locked.
  if (state.token !== token) return;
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
  // The vault exists from now on: every later lock offers to open it, as a
  // fresh page load would, and no longer to create one or set one up.
  setImportingMode(false);
  setCreatingMode(false);
  $('onboarding').classList.add('hidden');
  enterVault(created);
}

function submitUnlock() {
  if (importing) return whileBusy(importVault);
  if (creating) return whileBusy(createVault);
  return whileBusy(unlock);
}

// ---------------------------------------------------------------- wiring

on('nav-vault', 'click', () => {
  screen(state.token ? 'screen-list' : 'screen-unlock');
  setTitle(t('title.vault'));
});
on('nav-devices', 'click', openDevicesScreen);
on('nav-agents', 'click', () => {
  if (!state.token) {
    screen('screen-unlock');
    return;
  }
  screen('screen-agents');
  setTitle('Агенты');
  return refreshAgentScreen();
});
on('nav-start', 'click', openOnboardingScreen);
on('nav-lock', 'click', lock);
on('nav-settings', 'click', openSettingsScreen);
initSettings({ loadSettings, applySettings });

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


// ---------------------------------------------------------------- start-up

document.addEventListener('pointerdown', unlockAudio, { once: true });
document.addEventListener('keydown', unlockAudio, { once: true });
for (const name of ['mousemove', 'mousedown', 'keydown', 'touchstart', 'wheel']) {
  window.addEventListener(name, noteActivity, { passive: true });
}

run(refreshStatus);
run(async () => {
  await loadSettings();
  await autoCheckUpdates();
});
