// The vault's entry screens: the list with search, filter and sort, the entry
// view, the entry form with the password generator and strength meter, and
// the quick picker that the desktop shell opens with the global shortcut.
import {
  $, api, copySecret, copyText, errorOf, firstLetter, on, onLock, run, screen, setTitle, state, t, textOf,
} from './core.js';

const MASKED_PASSWORD = '••••••••••••';

let editingId = null;       // id of the entry in the form, null for a new one
let quickActive = 0;        // highlighted row of the quick picker

// Whether the session that asked for a reply is still the page's session. A
// lock (or a lock and a new unlock) while a request is on its way makes its
// reply stale: it must not put an entry back into `state` or show a screen
// over the unlock screen.
function stillSession(token) {
  return token !== null && state.token === token;
}

// ---------------------------------------------------------------- entry list

const titleCollator = new Intl.Collator('ru');

export function renderList() {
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

export function reloadItems() {
  renderList();
}

// Reloads the session's entries and redraws the list (the other screens call
// it by this name after imports and sync); on any failure the entries already
// shown stay.
export async function refreshStatusIfPossible() {
  const token = state.token;
  if (!token) return;
  try {
    const reply = await api('/api/list', { token });
    if (stillSession(token) && !errorOf(reply) && Array.isArray(reply.items)) {
      state.items = reply.items;
      renderList();
    }
  } catch (e) {
    // the old entries stay
  }
}

export function showList() {
  screen('screen-list');
  setTitle(t('title.vault'));
}

// ---------------------------------------------------------------- entry view

export async function openItem(id) {
  const token = state.token;
  const reply = await api('/api/item', { token, id });
  if (!stillSession(token)) return;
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

export function togglePassword() {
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
export function webAddress(text) {
  if (!text) return null;
  let url;
  try {
    url = new URL(text);
  } catch (e) {
    return null;
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') ? url.href : null;
}

export function openCurrentUrl() {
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
  const token = state.token;
  const reply = await api('/api/save', { ...saveBody(entry), favorite: entry.favorite !== true });
  if (!stillSession(token)) return;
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
  const token = state.token;
  const reply = await api('/api/save', {
    ...saveBody(entry),
    favorite: entry.favorite === true,
    agent_allow: entry.agent_allow !== true,
  });
  if (!stillSession(token)) return;
  const err = errorOf(reply);
  if (err) {
    alert(err);
    return;
  }
  await openItem(entry.id);
  await refreshStatusIfPossible();
}

export async function deleteCurrent() {
  const entry = state.current;
  if (!entry) return;
  if (!confirm('Удалить запись «' + textOf(entry.title) + '»?')) return;
  const token = state.token;
  const reply = await api('/api/delete', { token, id: entry.id });
  if (!stillSession(token)) return;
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

export function openForm(entry) {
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

export async function saveForm() {
  const btn = $('form-save');
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    const token = state.token;
    const reply = await api('/api/save', {
      token,
      id: editingId || '',
      title: $('i-title').value,
      login: $('i-login').value,
      password: $('i-password').value,
      url: $('i-url').value,
      notes: $('i-notes').value,
      agent_allow: $('i-agent').checked,
    });
    if (!stillSession(token)) return;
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

export function generatePassword(length) {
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

export function passwordStrength(text) {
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

export function updateStrength() {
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

export async function openQuickPicker() {
  const token = state.token;
  if (!token) return;
  await refreshStatusIfPossible();
  if (!stillSession(token)) return;
  quickActive = 0;
  $('quick-search').value = '';
  renderQuickList();
  $('quick').classList.remove('hidden');
  setTimeout(() => $('quick-search').focus(), 50);
}

export function quickFiltered() {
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

export function renderQuickList() {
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

export async function copyQuickPassword(id) {
  const token = state.token;
  let reply;
  try {
    reply = await api('/api/item', { token, id });
  } catch (e) {
    return;
  }
  if (!stillSession(token) || errorOf(reply)) return;
  copySecret(reply.password);
  closeQuickPicker();
}

export function closeQuickPicker() {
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

// ---------------------------------------------------------------- lock

// Nothing of the vault stays in the page once it is locked: not the list rows,
// not the entry view, not a half-filled form, not the quick picker.
function forgetEntryScreens() {
  editingId = null;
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

onLock(forgetEntryScreens);

// ---------------------------------------------------------------- wiring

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
