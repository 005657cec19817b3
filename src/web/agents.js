// The agents screen, the request banner, the notification sound and the
// notification block of the settings screen (remote notifications, sound,
// VK and Telegram pairing). Its texts are Russian only. Names, secrets, audit
// fields, codes and error texts come from agents, the relay or the server:
// all of them go into the page as text, never as markup.
import {
  $, ApiFailure, api, appSettings, errorOf, on, onLock, run, state, textOf,
} from './core.js';
import { webAddress } from './entries.js';

const POLL_MS = 3000;             // banner poll
const TG_POLL_MS = 4000;          // Telegram status poll
const TG_POLL_LIMIT_MS = 120000;  // a pairing stops polling after this long
const AUDIT_LIMIT_DEFAULT = 50;
const EMPTY_CELL = '—';

const AGENT_RESULT_LABELS = {
  granted: 'разрешено',
  pending_confirmation: 'запрос',
  denied_by_user: 'отказ',
  denied_record_not_shared: 'нет доступа',
  not_found: 'не найдено',
};

const AUDIT_HEADS = ['время', 'агент', 'секрет', 'действие', 'результат'];

let notificationAudio = null;
let warmingUp = false;            // unlockAudio's muted play has not started yet
let agentPollTimer = null;
let agentCurrentRequest = null;   // {id, agent, secret} shown in the banner, or null
let pollSerial = 0;               // the latest poll started; older replies are stale
let pollsWaiting = 0;             // polls whose reply has not arrived yet
let deciding = false;             // a banner decision is on its way

// ---------------------------------------------------------------- sound

function audio() {
  if (!notificationAudio) {
    notificationAudio = new Audio('/notification.wav');
    notificationAudio.preload = 'auto';
  }
  return notificationAudio;
}

// The first pointer press or key press plays the sound once, muted, so that
// later notifications pass the webview's autoplay rule. That muted play may
// take a while to start; a notification in the meantime unmutes the sound and
// is not stopped when the muted play finally starts.
export function unlockAudio() {
  try {
    const sound = audio();
    sound.muted = true;
    warmingUp = true;
    const played = sound.play();
    if (played && typeof played.then === 'function') {
      played.then(() => {
        if (warmingUp) {
          sound.pause();
          sound.currentTime = 0;
        }
        sound.muted = false;
        warmingUp = false;
      }, () => {
        sound.muted = false;
        warmingUp = false;
      });
    } else {
      sound.muted = false;
      warmingUp = false;
    }
  } catch (e) {
    // no sound: nothing to unlock
  }
}

export function playNotificationSound() {
  if (appSettings.sound_notifications === false) return;
  try {
    const sound = audio();
    warmingUp = false;
    sound.muted = false;
    sound.currentTime = 0;
    const played = sound.play();
    if (played && typeof played.catch === 'function') played.catch(() => {});
  } catch (e) {
    // a refused or failed sound is silent
  }
}

function stopSound() {
  if (!notificationAudio) return;
  try {
    notificationAudio.pause();
    notificationAudio.currentTime = 0;
  } catch (e) {
    // nothing is playing
  }
}

// ---------------------------------------------------------------- banner

function hideBanner() {
  agentCurrentRequest = null;
  $('agent-banner').classList.add('hidden');
}

function setBannerBusy(busy) {
  $('agent-allow').disabled = busy;
  $('agent-deny').disabled = busy;
}

// Started after unlock, create and set-up; runs for the life of the page and
// does nothing while the vault is locked. A tick is skipped while an earlier
// poll still waits (a sync round may hold the server for a while), so polls
// do not pile up.
export function startAgentPolling() {
  if (agentPollTimer !== null) clearInterval(agentPollTimer);
  agentPollTimer = setInterval(() => {
    if (pollsWaiting > 0) return;
    run(pollAgentRequests);
  }, POLL_MS);
  run(pollAgentRequests);
}

// Shows the first pending request. A reply is used only while the session it
// was asked for is still open and no later poll has been started: a reply
// that arrives after a lock, or one asked for under an older session, is
// dropped.
export async function pollAgentRequests() {
  const token = state.token;
  if (!token) return;
  const serial = ++pollSerial;
  let reply;
  pollsWaiting++;
  try {
    reply = await api('/api/agent-pending', { token });
  } finally {
    pollsWaiting--;
  }
  if (state.token !== token || serial !== pollSerial) return;

  const requests = !errorOf(reply) && reply && Array.isArray(reply.requests) ? reply.requests : [];
  const first = requests[0];
  if (!first || typeof first !== 'object') {
    hideBanner();
    return;
  }
  const request = { id: first.id, agent: textOf(first.agent), secret: textOf(first.secret) };
  const isNew = agentCurrentRequest === null || agentCurrentRequest.id !== request.id;
  agentCurrentRequest = request;
  if (isNew) playNotificationSound();
  $('agent-banner-text').textContent = '🤖 ' + request.agent + ' просит секрет «' + request.secret + '»';
  $('agent-banner').classList.remove('hidden');
}

// Approves or denies the request in the banner, under the session; a locked
// page does not ask. Both buttons stay disabled until the decision and the
// poll after it are done: a double click sends the id once.
export async function agentDecide(allow) {
  if (!state.token || deciding) return;
  const request = agentCurrentRequest;
  if (!request) return;
  deciding = true;
  setBannerBusy(true);
  try {
    const reply = await api(allow ? '/api/agent-approve' : '/api/agent-deny', { token: state.token, id: request.id });
    const err = errorOf(reply);
    if (err) alert(err);
    else playNotificationSound();
    await pollAgentRequests();
  } finally {
    deciding = false;
    setBannerBusy(false);
  }
}

// ---------------------------------------------------------------- helpers

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The policy's lists as the form shows them: a list joined with ", ", and a
// stored value that is not a list (the server shows it back as stored) as
// its own text.
function listText(value) {
  if (value === undefined || value === null) return '';
  if (Array.isArray(value)) return value.map(textOf).join(', ');
  if (typeof value === 'string') return value;
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

function splitList(text) {
  return text.split(',').map((part) => part.trim()).filter((part) => part !== '');
}

function numberField(id, fallback) {
  const raw = $(id).value.trim();
  if (raw === '') return fallback;
  const n = Number(raw);
  return Number.isNaN(n) ? fallback : n;
}

function auditField(entry, key) {
  return entry && typeof entry === 'object' ? textOf(entry[key]) : '';
}

// ---------------------------------------------------------------- agents screen

// Loads grants, audit, statistics, policy and key status in that order, each
// under the session it started with; a refresh still running when the vault
// locks stops filling the screen.
export async function refreshAgentScreen() {
  const token = state.token;
  if (!token) return;
  const steps = [loadAgentGrants, loadAgentAudit, renderAgentStats, loadAgentConfig, loadAgentKeyStatus];
  for (const step of steps) {
    if (state.token !== token) return;
    try {
      await step(token);
    } catch (e) {
      // One list that cannot be loaded keeps its empty state; the rest loads.
      if (!(e instanceof ApiFailure)) throw e;
    }
  }
}

async function loadAgentGrants(token) {
  const reply = await api('/api/agent-grants', { token });
  if (state.token !== token) return;
  const list = $('agent-grants-list');
  const grants = !errorOf(reply) && Array.isArray(reply.grants) ? reply.grants : [];
  const rows = grants.filter((g) => g && typeof g === 'object').map((g) => {
    const secret = textOf(g.secret);
    const agent = textOf(g.agent);
    const minutes = Math.round(Number(g.expires_in) / 60);
    const row = el('div', 'agent-grant-row');
    row.append(
      el('span', 'grant-secret', secret),
      el('span', 'grant-meta', agent + ' · ' + (Number.isFinite(minutes) ? minutes : 0) + ' мин'),
    );
    const revoke = el('button', 'link-btn', 'Отозвать');
    revoke.addEventListener('click', () => run(revokeGrant, secret, agent));
    row.append(revoke);
    return row;
  });
  if (rows.length === 0) list.replaceChildren(el('span', 'dim', 'нет активных аренд'));
  else list.replaceChildren(...rows);
}

async function revokeGrant(secret, agent) {
  const reply = await api('/api/agent-revoke', { token: state.token, secret, agent });
  const err = errorOf(reply);
  if (err) alert(err);
  await refreshAgentScreen();
}

async function loadAgentAudit(token) {
  const reply = await api('/api/agent-audit', { token });
  if (state.token !== token) return;
  state.agentAudit = !errorOf(reply) && reply && Array.isArray(reply.entries) ? reply.entries : [];
  renderAgentAudit();
}

// Newest first, then the result filter, the search and the row limit.
function filteredAudit() {
  const limit = parseInt($('agent-audit-limit').value, 10) || AUDIT_LIMIT_DEFAULT;
  const filter = $('agent-audit-result').value;
  const query = $('agent-audit-search').value.trim().toLowerCase();
  const rows = state.agentAudit.slice().reverse().filter((e) => {
    if (filter && auditField(e, 'result') !== filter) return false;
    if (query && !auditField(e, 'agent').toLowerCase().includes(query)
        && !auditField(e, 'secret').toLowerCase().includes(query)) return false;
    return true;
  });
  return { shown: rows.slice(0, limit), total: rows.length };
}

export function renderAgentAudit() {
  const box = $('agent-audit-list');
  const { shown, total } = filteredAudit();
  if (shown.length === 0) {
    box.replaceChildren(el('div', 'audit-empty', 'записей нет'));
    return;
  }
  const table = el('table', 'agent-audit-table');
  const head = el('tr');
  for (const name of AUDIT_HEADS) head.append(el('th', '', name));
  table.append(el('thead'));
  table.tHead.append(head);
  const body = el('tbody');
  for (const entry of shown) {
    const result = auditField(entry, 'result');
    const cells = [
      ['audit-time', auditField(entry, 'ts').slice(11, 19)],
      ['audit-agent', auditField(entry, 'agent')],
      ['audit-secret', auditField(entry, 'secret')],
      ['audit-tool', auditField(entry, 'tool')],
      ['agent-result', AGENT_RESULT_LABELS[result] || result],
    ];
    const row = el('tr');
    for (const [cls, text] of cells) row.append(el('td', cls, text === '' ? EMPTY_CELL : text));
    // A result is a class name only when it can be one: an agent's log may
    // hold any text there, and a class with a space would throw.
    if (/^[A-Za-z0-9_-]+$/.test(result)) row.lastChild.classList.add('agent-result--' + result);
    body.append(row);
  }
  table.append(body);
  box.replaceChildren(table, el('div', 'audit-count', 'показано ' + shown.length + ' из ' + total));
}

// ---------------------------------------------------------------- audit CSV

// Opening the export in a spreadsheet must not run anything: agents choose
// their own names and the secret names they ask for, so a cell that would
// start a formula gets a leading apostrophe. The lone "-" of list_secrets
// stays as it is.
function csvCell(value) {
  let text = textOf(value);
  if (Array.from(text).length >= 2 && /^[=+\-@\t\r]/.test(text)) text = "'" + text;
  return '"' + text.replace(/"/g, '""') + '"';
}

export function auditCsv(entries) {
  const rows = [AUDIT_HEADS];
  for (const entry of entries.slice().reverse()) {
    rows.push(['ts', 'agent', 'secret', 'tool', 'result'].map((key) => auditField(entry, key)));
  }
  return rows.map((row) => row.map(csvCell).join(';')).join('\n');
}

export function exportAgentAuditCsv() {
  const blob = new Blob([auditCsv(state.agentAudit)], { type: 'text/csv;charset=utf-8' });
  const href = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = href;
  link.download = 'quelmora-agent-audit-' + new Date().toISOString().slice(0, 10) + '.csv';
  document.body.append(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(href);
}

// ---------------------------------------------------------------- statistics

export async function renderAgentStats(token) {
  const reply = await api('/api/agent-stats', { token: token === undefined ? state.token : token });
  if (token !== undefined && state.token !== token) return;
  const box = $('agent-stats');
  const rows = !errorOf(reply) && reply && Array.isArray(reply.agents) ? reply.agents : [];
  box.replaceChildren(...rows.filter((r) => r && typeof r === 'object').map((r) => {
    const card = el('div', 'agent-stat');
    card.append(
      el('b', 'agent-stat-name', textOf(r.agent)),
      el('div', 'agent-stat-counts', 'сегодня: ' + textOf(r.total) + ' запросов · ' + textOf(r.granted)
        + ' выдано · ' + textOf(r.denied) + ' отказов'),
    );
    return card;
  }));
}

// ---------------------------------------------------------------- policy

export async function loadAgentConfig(token) {
  const c = await api('/api/agent-config', { token: token === undefined ? state.token : token });
  if (token !== undefined && state.token !== token) return;
  if (errorOf(c) || !c || typeof c !== 'object') return;
  // A policy file that does not read holds every agent back until it is saved again.
  $('cfg-damaged').classList.toggle('hidden', c.damaged !== true);
  const number = (v) => (v === undefined || v === null ? '' : String(v));
  $('cfg-limit').value = number(c.daily_limit);
  $('cfg-ttl').value = number(c.ttl_secs);
  $('cfg-cooldown').value = number(c.deny_cooldown_secs);
  $('cfg-max-leases').value = number(c.max_leases_per_secret);
  $('cfg-process').value = textOf(c.process_check) || 'off';
  $('cfg-allowed').value = listText(c.allowed_processes);
  $('cfg-auto-allow').value = listText(c.auto_allow);
  $('cfg-allow-keys').checked = c.allow_api_keys !== false;
  $('cfg-allow-sites').checked = c.allow_site_passwords === true;
  $('cfg-allow-notes').checked = c.allow_notes !== false;
  $('cfg-bridge').checked = c.bridge_enabled !== false;
}

export async function saveAgentConfig() {
  const reply = await api('/api/agent-config-save', {
    token: state.token,
    daily_limit: numberField('cfg-limit', 0),
    ttl_secs: numberField('cfg-ttl', 3600),
    deny_cooldown_secs: numberField('cfg-cooldown', 600),
    max_leases_per_secret: numberField('cfg-max-leases', 3),
    process_check: $('cfg-process').value,
    allowed_processes: splitList($('cfg-allowed').value),
    allow_api_keys: $('cfg-allow-keys').checked,
    allow_site_passwords: $('cfg-allow-sites').checked,
    allow_notes: $('cfg-allow-notes').checked,
    auto_allow: splitList($('cfg-auto-allow').value),
    bridge_enabled: $('cfg-bridge').checked,
  });
  const err = errorOf(reply);
  if (err) alert(err);
  else $('cfg-damaged').classList.add('hidden');
}

// ---------------------------------------------------------------- agent key

export async function loadAgentKeyStatus(token) {
  const reply = await api('/api/agent-key-status', { token: token === undefined ? state.token : token });
  if (token !== undefined && state.token !== token) return;
  const status = $('agent-key-status');
  if (errorOf(reply) || !reply || reply.exists !== true) {
    status.textContent = 'ключ не создан';
    status.className = 'key-status dim';
    return;
  }
  const seconds = typeof reply.created_at === 'number' ? reply.created_at : 0;
  status.textContent = 'ключ активен, создан ' + new Date(seconds * 1000).toLocaleString('ru-RU');
  status.className = 'key-status mint';
}

function clearKeyBox() {
  const box = $('agent-key-box');
  box.replaceChildren();
  box.classList.add('hidden');
}

async function createAgentKey() {
  const password = $('agent-key-password').value;
  const token = state.token;
  let reply;
  try {
    reply = await api('/api/agent-key-create', { token, password });
  } finally {
    $('agent-key-password').value = '';
  }
  const err = errorOf(reply);
  if (err) {
    alert(err);
    return;
  }
  // A key that arrives after the vault was locked is not shown.
  if (state.token !== token) return;
  const box = $('agent-key-box');
  box.replaceChildren(
    el('div', 'key-note', 'Ключ агента (сохраните — показывается один раз):'),
    el('code', 'key-text', textOf(reply.agent_key)),
  );
  box.classList.remove('hidden');
  await loadAgentKeyStatus(token);
}

async function revokeAgentKey() {
  if (!confirm('Отозвать ключ агента? MCP-сервер перестанет разблокировать хранилище.')) return;
  const reply = await api('/api/agent-key-revoke', { token: state.token });
  const err = errorOf(reply);
  if (err) {
    alert(err);
    return;
  }
  clearKeyBox();
  await loadAgentKeyStatus();
}

// The reply may carry the new token; the page neither reads nor shows it.
async function rotateBridgeToken() {
  if (!confirm('Пересоздать bridge-токен? Подключённые агенты продолжат работать (токен читается из файла).')) return;
  const err = errorOf(await api('/api/agent-bridge-rotate', { token: state.token }));
  if (err) alert(err);
}

async function revokeAllGrants() {
  if (!confirm('Отозвать все аренды агентов?')) return;
  const err = errorOf(await api('/api/agent-revoke-all', { token: state.token }));
  if (err) alert(err);
  await refreshAgentScreen();
}

// ---------------------------------------------------------------- notifications

// The settings form's two notification boxes: on unless exactly false.
export function applyNotificationSettings() {
  $('set-notify').checked = appSettings.notify_remote !== false;
  $('set-sound').checked = appSettings.sound_notifications !== false;
}

async function pairVk() {
  const reply = await api('/api/vk-pair-code', {});
  const err = errorOf(reply);
  if (err) {
    $('vk-pair-status').textContent = err;
    return;
  }
  const box = $('vk-pair-code');
  box.textContent = 'код: ' + textOf(reply.code) + ' — введите его в мини-приложении QuelMora в VK';
  box.classList.remove('hidden');
  $('vk-pair-status').textContent = 'код действует 15 минут';
}

async function pairTelegram() {
  const status = $('tg-status');
  status.textContent = 'создаём код…';
  const reply = await api('/api/telegram/pair', {});
  const err = errorOf(reply);
  if (err) {
    status.textContent = err;
    return;
  }
  const box = $('tg-code-box');
  box.textContent = 'Код: ' + textOf(reply.code) + ' — отправьте его боту в Telegram';
  box.classList.remove('hidden');

  // The address comes from the relay: only a web address becomes a link.
  const link = $('tg-open-link');
  const href = webAddress(textOf(reply.link));
  if (href !== null) {
    link.href = href;
    link.textContent = 'Открыть @' + textOf(reply.bot);
    link.classList.remove('hidden');
  } else {
    link.removeAttribute('href');
    link.classList.add('hidden');
  }
  status.textContent = 'ждём подтверждения… (обновите через 10 секунд)';
  pollTelegramStatus();
}

// Each pairing polls on its own, every 4 s for at most 120 s.
function pollTelegramStatus() {
  let done = false;
  const stop = () => {
    done = true;
    clearInterval(timer);
    clearTimeout(limit);
  };
  const timer = setInterval(async () => {
    let reply;
    try {
      reply = await api('/api/telegram/status', {});
    } catch (e) {
      return;
    }
    if (done || !reply || reply.linked !== true) return;
    stop();
    $('tg-status').textContent = 'привязано ✓ уведомления будут приходить в Telegram';
    $('tg-code-box').classList.add('hidden');
  }, TG_POLL_MS);
  const limit = setTimeout(stop, TG_POLL_LIMIT_MS);
}

// ---------------------------------------------------------------- lock

// A locked window shows no request and cannot decide one; the agent key and
// the screen's lists go too.
function forgetAgents() {
  hideBanner();
  stopSound();
  clearKeyBox();
  $('agent-key-password').value = '';
  state.agentAudit = [];
  $('agent-audit-list').replaceChildren();
  $('agent-grants-list').textContent = EMPTY_CELL;
  $('agent-stats').replaceChildren();
}

onLock(forgetAgents);

// ---------------------------------------------------------------- wiring

on('agent-allow', 'click', () => agentDecide(true));
on('agent-deny', 'click', () => agentDecide(false));
on('agent-refresh', 'click', refreshAgentScreen);
on('agent-audit-result', 'change', renderAgentAudit);
on('agent-audit-limit', 'change', renderAgentAudit);
on('agent-audit-search', 'input', renderAgentAudit);
on('agent-audit-export', 'click', exportAgentAuditCsv);
on('cfg-save', 'click', saveAgentConfig);
on('agent-key-create', 'click', createAgentKey);
on('agent-key-revoke', 'click', revokeAgentKey);
on('agent-bridge-rotate', 'click', rotateBridgeToken);
on('agent-revoke-all', 'click', revokeAllGrants);
on('vk-pair-btn', 'click', pairVk);
on('tg-pair-btn', 'click', pairTelegram);
