// The devices screen: the transfer code with its QR picture, sync settings
// and a manual sync round, the device list with revoking, the master
// password change and the backups (JSON plain or encrypted, CSV). The update
// block at its end belongs to settings.js. Device names, sync errors, server
// errors and file names go into the page as text; the QR picture is shown
// as an image, so nothing of it can run in the page.
import {
  $, api, copyText, errorOf, on, onLock, run, screen, setTitle, state, t, textOf,
} from './core.js';
import { renderList } from './entries.js';
import { STATUS_CLEAR_MS, checkDesktopUpdate, flashStatus } from './settings.js';

const MIN_PASSWORD = 8;
const ENC_FORMAT = 'quelmora-export-enc-1';

// Each lock starts a new epoch: a reply asked for before it is dropped, so
// the transfer code or the sync key cannot reappear on a locked page.
let lockEpoch = 0;

const codePoints = (text) => Array.from(text).length;

// ---------------------------------------------------------------- opening

export function openDevicesScreen() {
  screen('screen-devices');
  setTitle(t('title.devices'));
  run(loadSyncSettings);
  run(checkDesktopUpdate);
}

// ---------------------------------------------------------------- sync

export async function loadSyncSettings() {
  const epoch = lockEpoch;
  const r = await api('/api/sync-settings', { token: state.token });
  if (epoch !== lockEpoch || errorOf(r)) return;
  $('s-server').value = textOf(r.server);
  $('s-vault-key').value = textOf(r.vault_key);
  let status = r.registered === true ? 'устройство зарегистрировано на сервере' : 'ещё не синхронизировались';
  if (r.last_sync_at) {
    const when = new Date(Number(r.last_sync_at) * 1000).toLocaleString();
    status += r.last_sync_ok === true
      ? ' · последняя синхронизация: ' + when
      : ' · ошибка (' + (textOf(r.last_sync_error) || '?') + '): ' + when;
  }
  $('sync-status').textContent = status;
  await loadDevices();
}

export function formatSeen(seconds) {
  if (!seconds) return 'никогда';
  const ms = Number(seconds) * 1000;
  const minutes = Math.max(0, Math.round((Date.now() - ms) / 60000));
  if (minutes < 1) return 'только что';
  if (minutes < 60) return minutes + ' мин назад';
  if (minutes < 1440) return Math.round(minutes / 60) + ' ч назад';
  const d = new Date(ms);
  return d.toLocaleDateString() + ' ' + d.toLocaleTimeString().slice(0, 5);
}

export async function loadDevices() {
  const epoch = lockEpoch;
  const r = await api('/api/devices', { token: state.token });
  if (epoch !== lockEpoch) return;
  const list = $('device-list');
  const status = $('devices-list-status');
  const err = errorOf(r);
  if (err) {
    status.textContent = err;
    list.replaceChildren();
    return;
  }
  const devices = Array.isArray(r.devices) ? r.devices : [];
  status.textContent = '';
  if (!devices.length) {
    const empty = document.createElement('div');
    empty.className = 'hint';
    empty.textContent = 'Список пуст — сначала синхронизируйтесь.';
    list.replaceChildren(empty);
    return;
  }
  list.replaceChildren(...devices.map(deviceRow));
}

function deviceRow(device) {
  const d = device !== null && typeof device === 'object' ? device : {};
  const name = textOf(d.name);
  const row = document.createElement('div');
  row.className = 'device-row';
  const title = document.createElement('div');
  title.className = 'device-name';
  title.textContent = (name || 'Устройство') + (d.current === true ? ' (это устройство)' : '');
  const seen = document.createElement('div');
  seen.className = 'device-seen';
  seen.textContent = 'активность: ' + formatSeen(d.last_seen);
  row.append(title, seen);
  if (d.current !== true) {
    const revoke = document.createElement('button');
    revoke.className = 'btn small danger device-revoke';
    revoke.textContent = 'Отозвать';
    revoke.addEventListener('click', () => run(revokeDevice, name, textOf(d.device_id)));
    row.append(revoke);
  }
  return row;
}

async function revokeDevice(name, id) {
  if (!confirm('Отозвать устройство «' + name + '»? Доступ к синхронизации закроется.')) return;
  const r = await api('/api/device-revoke', { token: state.token, target_id: id });
  const err = errorOf(r);
  if (err) {
    $('devices-list-status').textContent = err;
    return;
  }
  // The reloaded list clears its status line; the confirmation comes after.
  await loadDevices();
  flashStatus('devices-list-status', 'Устройство отозвано ✓', STATUS_CLEAR_MS);
}

async function saveSyncSettings() {
  const r = await api('/api/sync-settings-save', {
    token: state.token, server: $('s-server').value, vault_key: $('s-vault-key').value,
  });
  $('sync-status').textContent = errorOf(r) || 'настройки сохранены';
}

async function syncNow() {
  const status = $('sync-status');
  status.textContent = 'синхронизация…';
  const r = await api('/api/sync-now', { token: state.token });
  const err = errorOf(r);
  if (err) {
    status.textContent = err;
    return;
  }
  status.textContent = 'отправлено ' + textOf(r.pushed) + ', получено ' + textOf(r.merged)
    + ', удалено ' + textOf(r.deleted);
  run(loadDevices);
  run(loadSyncSettings);
  const epoch = lockEpoch;
  const list = await api('/api/list', { token: state.token });
  if (epoch === lockEpoch && !errorOf(list) && Array.isArray(list.items)) {
    state.items = list.items;
    renderList();
  }
}

// ---------------------------------------------------------------- transfer code

function hidePairCode() {
  const box = $('code-box');
  box.textContent = '';
  box.removeAttribute('title');
  box.classList.add('hidden');
  $('qr-box').replaceChildren();
  $('qr-wrap').classList.add('hidden');
}

// The picture is the program's own SVG, yet it is shown as an image of a
// data: address: an image cannot run script or reach the page.
function qrImage(svg) {
  const img = document.createElement('img');
  img.className = 'qr-img';
  img.alt = 'QR';
  img.width = 240;
  img.height = 240;
  img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
  return img;
}

export async function showPairCode() {
  const epoch = lockEpoch;
  const r = await api('/api/pair-code', { token: state.token });
  if (epoch !== lockEpoch) return;
  const err = errorOf(r);
  if (err) {
    $('devices-error').textContent = err;
    return;
  }
  $('devices-error').textContent = '';
  $('qr-box').replaceChildren(qrImage(textOf(r.qr)));
  $('qr-wrap').classList.remove('hidden');
  const box = $('code-box');
  box.textContent = textOf(r.code);
  box.title = 'Нажмите, чтобы скопировать';
  box.classList.remove('hidden');
}

// ---------------------------------------------------------------- master password

async function changePassword() {
  const status = $('pass-status');
  const oldPass = $('old-pass').value;
  const newPass = $('new-pass').value;
  if (!oldPass) {
    status.textContent = 'Введите текущий пароль';
    return;
  }
  if (codePoints(newPass) < MIN_PASSWORD) {
    status.textContent = 'Новый пароль — минимум 8 символов';
    return;
  }
  // Typed once into a masked field, a mistyped password would lock the user
  // out of the vault: it is typed twice.
  if (newPass !== $('new-pass-repeat').value) {
    status.textContent = 'Пароли не совпадают';
    return;
  }
  // A change runs two key derivations: the button stays disabled until the
  // reply, so a second press cannot send the old password once more after
  // the first change has replaced it.
  const button = $('change-pass');
  if (button.disabled) return;
  button.disabled = true;
  let r;
  try {
    r = await api('/api/passwd', { token: state.token, old: oldPass, new: newPass });
  } finally {
    button.disabled = false;
  }
  const err = errorOf(r);
  if (err) {
    status.textContent = err;
    return;
  }
  for (const id of ['old-pass', 'new-pass', 'new-pass-repeat']) $(id).value = '';
  // A transfer code on screen carries the old wrapped key.
  hidePairCode();
  flashStatus('pass-status', 'Пароль изменён ✓', STATUS_CLEAR_MS);
}

// ---------------------------------------------------------------- backups

function utcStamp() {
  return new Date().toISOString().slice(0, 10).replace(/-/g, '');
}

function download(name, text, type) {
  const href = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = href;
  link.download = name;
  link.style.display = 'none';
  document.body.append(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(href);
}

async function exportVault() {
  const status = $('backup-status');
  if (!confirm('Экспорт содержит ВСЕ пароли в расшифрованном виде (обычный JSON).\n\n'
    + 'ОК — продолжить.\nЗатем можно задать пароль для зашифрованного файла (рекомендуется).')) return;
  const password = prompt('Пароль для зашифрованного файла (минимум 8 символов).\n'
    + 'Оставьте пустым для обычного JSON:', '');
  if (password === null) return;
  const length = codePoints(password);
  if (length > 0 && length < MIN_PASSWORD) {
    status.textContent = 'Пароль для файла — минимум 8 символов';
    return;
  }
  const stamp = utcStamp();
  let content;
  let name;
  if (password) {
    const r = await api('/api/export-enc', { token: state.token, password });
    const err = errorOf(r);
    if (err) {
      status.textContent = err;
      return;
    }
    content = r.blob;
    name = 'quelmora-export-' + stamp + '.enc.json';
  } else {
    const r = await api('/api/export', { token: state.token });
    const err = errorOf(r);
    if (err) {
      status.textContent = err;
      return;
    }
    content = r;
    name = 'quelmora-export-' + stamp + '.json';
  }
  download(name, JSON.stringify(content, null, 2), 'application/json');
  status.textContent = password ? 'Зашифрованный экспорт сохранён ✓' : 'Экспорт сохранён (без шифрования)';
}

async function refreshEntries() {
  const epoch = lockEpoch;
  const list = await api('/api/list', { token: state.token });
  if (epoch === lockEpoch && !errorOf(list) && Array.isArray(list.items)) {
    state.items = list.items;
    renderList();
  }
}

export async function importVaultFile(file) {
  const status = $('backup-status');
  let data;
  try {
    data = JSON.parse(await file.text());
  } catch (e) {
    status.textContent = 'Некорректный файл: ' + (e && e.message ? e.message : String(e));
    return;
  }
  let r;
  if (data !== null && typeof data === 'object' && data.format === ENC_FORMAT) {
    const password = prompt('Файл зашифрован. Введите пароль файла:');
    if (!password) {
      status.textContent = 'Импорт отменён';
      return;
    }
    r = await api('/api/import-enc', { token: state.token, password, blob: data });
  } else {
    r = await api('/api/import', { token: state.token, data });
  }
  const err = errorOf(r);
  if (err) {
    status.textContent = err;
    return;
  }
  status.textContent = 'Импортировано: ' + textOf(r.imported) + ', пропущено: ' + textOf(r.skipped);
  await refreshEntries();
}

async function importCsvFile(file) {
  const status = $('backup-status');
  status.textContent = 'Импортируем «' + file.name + '»…';
  const r = await api('/api/import-csv', { token: state.token, content: await file.text() });
  const err = errorOf(r);
  if (err) {
    status.textContent = err;
    return;
  }
  status.textContent = 'CSV (' + textOf(r.format) + '): импортировано ' + textOf(r.imported)
    + ', пропущено ' + textOf(r.skipped) + ' из ' + textOf(r.total);
  await refreshEntries();
}

async function exportCsv() {
  const status = $('backup-status');
  if (!confirm('Экспорт CSV содержит пароли в открытом виде. Продолжить?')) return;
  const r = await api('/api/export-csv', { token: state.token });
  const err = errorOf(r);
  if (err) {
    status.textContent = err;
    return;
  }
  download('quelmora-export-' + utcStamp() + '.csv', textOf(r.csv), 'text/csv');
  status.textContent = 'CSV сохранён (' + textOf(r.count) + ' записей)';
}

// The chooser is reset as soon as a file is taken, so choosing the same file
// again starts another import.
function takeFile(input, action) {
  const file = input.files && input.files[0];
  input.value = '';
  if (file) run(action, file);
}

// ---------------------------------------------------------------- lock

// Nothing that opens or feeds the vault stays on a locked page: the transfer
// code and its picture (salt and wrapped key), the sync key, the typed
// passwords, the device list and the status lines.
onLock(() => {
  lockEpoch += 1;
  hidePairCode();
  for (const id of ['s-server', 's-vault-key', 'old-pass', 'new-pass', 'new-pass-repeat']) $(id).value = '';
  $('device-list').replaceChildren();
  for (const id of ['devices-error', 'sync-status', 'devices-list-status', 'pass-status', 'backup-status']) {
    $(id).textContent = '';
  }
});

// ---------------------------------------------------------------- wiring

on('pair-code-btn', 'click', showPairCode);
on('code-box', 'click', () => copyText($('code-box').textContent));
on('sync-save', 'click', saveSyncSettings);
on('sync-now', 'click', syncNow);
on('change-pass', 'click', changePassword);
on('export-btn', 'click', exportVault);
on('import-btn', 'click', () => $('import-file').click());
on('import-csv-btn', 'click', () => $('import-csv-file').click());
on('export-csv-btn', 'click', exportCsv);
$('import-file').addEventListener('change', () => takeFile($('import-file'), importVaultFile));
$('import-csv-file').addEventListener('change', () => takeFile($('import-csv-file'), importCsvFile));
